// The instance manager as the workspace HTTP handler's onboarding sessions:
// the one adapter of the workspace step that converts (the instance
// summaries go out as JSON). It holds only the manager and is as thread-safe
// as that is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/handler/handler.h"
#include "harness/core/codec.h"
#include "harness/runtime/runtime.h"
#include "kit/context.h"
#include "kit/error.h"

namespace cmd::server {

// ---- The instance manager as the profile onboarding route's sessions ----

// The instance summaries go out in their JSON form.
class OnboardingOf : public app::handler::OnboardingSessions {
 public:
  explicit OnboardingOf(std::shared_ptr<harness::runtime::Runtime> rt) : rt_(std::move(rt)) {}
  std::pair<kit::OrderedJSON, bool> ActiveOnboarding() override {
    auto [snap, found] = rt_->ActiveOnboarding();
    if (!found) return {kit::OrderedJSON(), false};
    return {harness::core::ToJSON(snap), true};
  }
  kit::Result<kit::OrderedJSON> StartOnboarding(std::string_view workspace, std::string_view model_id,
                                                std::string_view title, std::string_view kickoff) override {
    auto snap = rt_->StartOnboarding(workspace, model_id, title, kickoff);
    if (!snap) return kit::Fail(snap.error());
    return harness::core::ToJSON(*snap);
  }

 private:
  std::shared_ptr<harness::runtime::Runtime> rt_;
};

}  // namespace cmd::server
