// Adapters between the agent capability services (skills, experiences,
// rules, agent profiles) and the interfaces of the turn loop, the agent
// profiles and the settings services that they meet in the composition.
// Each only forwards and is as thread-safe as what it wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/agentprofile/service.h"
#include "harness/experience/service.h"
#include "harness/loop/loop.h"
#include "harness/tool/builtin/experience.h"
#include "harness/tool/builtin/skill.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/text.h"

namespace cmd::server {

// The experience block as a section of the turn loop.
class ExperiencePromptOf : public harness::loop::PromptSource {
 public:
  explicit ExperiencePromptOf(std::shared_ptr<harness::experience::Prompt> p) : p_(std::move(p)) {}
  kit::Result<std::string> Prompt(const kit::Context& ctx) override { return p_->Text(ctx); }

 private:
  std::shared_ptr<harness::experience::Prompt> p_;
};

inline std::shared_ptr<harness::loop::PromptSource> ExperiencePromptFrom(
    std::shared_ptr<harness::experience::Prompt> p) {
  if (!p) return nullptr;
  return std::make_shared<ExperiencePromptOf>(std::move(p));
}

// The experience switch and read limit of the general settings (G has
// ExperienceEnabled and ExperienceReadLimit).
template <typename G>
class ExperienceConfigOf : public harness::experience::PromptConfig {
 public:
  explicit ExperienceConfigOf(std::shared_ptr<G> g) : g_(std::move(g)) {}
  kit::Result<bool> ExperienceEnabled(const kit::Context& ctx) override { return g_->ExperienceEnabled(ctx); }
  kit::Result<int64_t> ExperienceReadLimit(const kit::Context& ctx) override { return g_->ExperienceReadLimit(ctx); }

 private:
  std::shared_ptr<G> g_;
};

// settingsModelLookup: the model settings' lookup for the profiles. The id
// is trimmed; an empty one is refused before the settings are asked.
template <typename S>
class SettingsModelLookup : public harness::agentprofile::ModelLookup {
 public:
  explicit SettingsModelLookup(std::shared_ptr<S> s) : s_(std::move(s)) {}
  kit::Result<harness::persist::LLMModel> Get(const kit::Context& ctx, std::string_view model_id) override {
    std::string_view id = kit::TrimSpace(model_id);
    if (id.empty()) return kit::Fail("model id is required");
    return s_->lookupModel(ctx, id);
  }

 private:
  std::shared_ptr<S> s_;
};

// The tool service as the profiles' tool catalogue (T has Has and
// NamesByGroup).
template <typename T>
class ToolCatalogOf : public harness::agentprofile::ToolCatalog {
 public:
  explicit ToolCatalogOf(std::shared_ptr<T> t) : t_(std::move(t)) {}
  bool Has(std::string_view name) const override { return t_->Has(name); }
  std::vector<std::string> NamesByGroup(std::string_view group) const override { return t_->NamesByGroup(group); }

 private:
  std::shared_ptr<T> t_;
};

// The skill tools' store over the skill service (S has Create, Get and
// GetByName giving skill::Item).
template <typename S>
class SkillStoreOf : public harness::tool::builtin::SkillStore {
 public:
  explicit SkillStoreOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  kit::Result<harness::skill::Item> Create(const kit::Context& ctx, std::string_view name,
                                           std::string_view description, std::string_view content,
                                           std::string_view scope, bool enabled) override {
    return s_->Create(ctx, name, description, content, scope, enabled);
  }
  kit::Result<harness::skill::Item> Get(const kit::Context& ctx, std::string_view id) override {
    return s_->Get(ctx, id);
  }
  kit::Result<harness::skill::Item> GetByName(const kit::Context& ctx, std::string_view name) override {
    return s_->GetByName(ctx, name);
  }

 private:
  std::shared_ptr<S> s_;
};

// The experience tools' store over the experience service.
template <typename S>
class ExperienceStoreOf : public harness::tool::builtin::ExperienceStore {
 public:
  explicit ExperienceStoreOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  kit::Result<harness::persist::Experience> Create(const kit::Context& ctx, std::string_view title,
                                                   std::string_view content, bool enabled) override {
    return s_->Create(ctx, title, content, enabled);
  }
  kit::Result<harness::persist::Experience> Get(const kit::Context& ctx, std::string_view id) override {
    return s_->Get(ctx, id);
  }
  kit::Result<harness::persist::ExperienceListResult> Search(const kit::Context& ctx,
                                                             const harness::persist::ExperienceListQuery& q) override {
    return s_->Search(ctx, q);
  }

 private:
  std::shared_ptr<S> s_;
};

// The experience tools' switch and read limit over the general settings.
template <typename G>
class ExperienceToolConfigOf : public harness::tool::builtin::ExperienceConfig {
 public:
  explicit ExperienceToolConfigOf(std::shared_ptr<G> g) : g_(std::move(g)) {}
  kit::Result<bool> ExperienceEnabled(const kit::Context& ctx) override { return g_->ExperienceEnabled(ctx); }
  kit::Result<int64_t> ExperienceReadLimit(const kit::Context& ctx) override { return g_->ExperienceReadLimit(ctx); }

 private:
  std::shared_ptr<G> g_;
};

// CreateRule's store over the rule service.
template <typename S>
class RuleStoreOf : public harness::tool::builtin::RuleStore {
 public:
  explicit RuleStoreOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  kit::Result<harness::persist::Rule> Create(const kit::Context& ctx, std::string_view name, std::string_view content,
                                             bool enabled) override {
    return s_->Create(ctx, name, content, enabled);
  }

 private:
  std::shared_ptr<S> s_;
};

}  // namespace cmd::server
