// The Douyin tools: 28 read-only tools over the user's saved analyses (an
// account's profile, operations, KPIs, works, benchmark accounts, eighteen
// fan-portrait charts and a work's details) and 5 live ones (a user search,
// a work's comments and three hot lists), each a thin adapter over one
// operation of the DouyinAccount port. The tools keep no state and may be
// called from several agent instances at once.
#pragma once

#include <memory>
#include <vector>

#include "app/port/douyin_account.h"
#include "harness/core/tool.h"

namespace app::tool {

inline constexpr char kDouyinGroup[] = "douyin";

// The 33 Douyin tools, in their fixed order, all over account (null: every
// call fails with "douyin account service is not configured"). They are
// registered as app tools of kDouyinGroup.
std::vector<std::shared_ptr<harness::core::Tool>> DouyinAccountTools(std::shared_ptr<app::port::DouyinAccount> account);

}  // namespace app::tool
