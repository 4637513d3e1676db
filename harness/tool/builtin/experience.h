// The experience and rule tools: InsertExperience adds a note of the user's
// preferences, SearchExperiences looks experiences up by keyword or id, and
// CreateRule adds a rule for later conversations. The experience tools only
// work while the experience library is switched on in the general
// settings. The tools keep no state; they are as thread-safe as the
// services behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "harness/core/tool.h"
#include "harness/persist/experiences.h"
#include "harness/persist/rules.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// What the experience tools need of the experience service.
class ExperienceStore {
 public:
  virtual ~ExperienceStore() = default;
  virtual kit::Result<persist::Experience> Create(const kit::Context& ctx, std::string_view title,
                                                  std::string_view content, bool enabled) = 0;
  virtual kit::Result<persist::Experience> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<persist::ExperienceListResult> Search(const kit::Context& ctx,
                                                            const persist::ExperienceListQuery& q) = 0;
};

// The general settings' switch and read limit.
class ExperienceConfig {
 public:
  virtual ~ExperienceConfig() = default;
  virtual kit::Result<bool> ExperienceEnabled(const kit::Context& ctx) = 0;
  virtual kit::Result<int64_t> ExperienceReadLimit(const kit::Context& ctx) = 0;
};

// What CreateRule needs of the rule service.
class RuleStore {
 public:
  virtual ~RuleStore() = default;
  virtual kit::Result<persist::Rule> Create(const kit::Context& ctx, std::string_view name, std::string_view content,
                                            bool enabled) = 0;
};

// Null collaborators are accepted; a call then fails with "<which> is not
// configured".
class InsertExperience : public core::Tool {
 public:
  InsertExperience(std::shared_ptr<ExperienceStore> store, std::shared_ptr<ExperienceConfig> config)
      : store_(std::move(store)), config_(std::move(config)) {}
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<ExperienceStore> store_;
  std::shared_ptr<ExperienceConfig> config_;
};

class SearchExperiences : public core::Tool {
 public:
  SearchExperiences(std::shared_ptr<ExperienceStore> store, std::shared_ptr<ExperienceConfig> config)
      : store_(std::move(store)), config_(std::move(config)) {}
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<ExperienceStore> store_;
  std::shared_ptr<ExperienceConfig> config_;
};

class CreateRule : public core::Tool {
 public:
  explicit CreateRule(std::shared_ptr<RuleStore> store) : store_(std::move(store)) {}
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<RuleStore> store_;
};

}  // namespace harness::tool::builtin
