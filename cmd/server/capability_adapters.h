// The adapter left between the agent capability services and their
// consumers in the composition: the model settings' lookup for the agent
// profiles, which checks the id before it asks. As thread-safe as the
// settings it wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/agentprofile/service.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/text.h"

namespace cmd::server {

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
