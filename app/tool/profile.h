// The profile tools: GetUserProfile reads who the user is, SaveUserProfile
// writes what an agent has learned, every fact marked with the source
// "onboarding". Both are builtin tools over port::Profile; safe from any
// thread as far as the Profile behind them is.
#pragma once

#include <memory>
#include <vector>

#include "app/port/profile.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

// GetUserProfile and SaveUserProfile over api (null: "profile service is not
// configured"), in that order, each registered with the source "builtin".
std::vector<std::shared_ptr<harness::core::Tool>> ProfileTools(std::shared_ptr<port::Profile> api);

}  // namespace app::tool
