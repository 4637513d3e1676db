// The two adapters left between the agent capability services and their
// consumers in the composition: the experience block as a prompt section of
// the turn loop, and the model settings' lookup for the agent profiles.
// Each is as thread-safe as what it wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/agentprofile/service.h"
#include "harness/experience/service.h"
#include "harness/loop/loop.h"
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

}  // namespace cmd::server
