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
#include "harness/port/prompts.h"
#include "harness/port/stores.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// What the experience tools need of the experience service.
using ExperienceStore = port::ExperienceStore;
// The general settings' switch and read limit.
using ExperienceConfig = port::ExperienceSettings;
// What CreateRule needs of the rule service.
using RuleStore = port::RuleStore;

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
