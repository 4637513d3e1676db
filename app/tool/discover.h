// The discover tools: five over the followed accounts (ListDiscoverFollows,
// GetDiscoverFollow, CreateDiscoverFollow, UpdateDiscoverFollow,
// DeleteDiscoverFollow) and ten over the day feeds (ListDiscoverDays, and
// a List, a Get and a Replace tool for hots, news and follow posts), all
// over port::Discover. Agents fill the feeds a whole day's list at a time.
// Safe from any thread as far as the Discover behind them is.
#pragma once

#include <memory>
#include <vector>

#include "app/port/discover.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

// The fifteen tools in the order above over api (null: "discover service
// is not configured"), registered as app tools of kDiscoverGroup.
std::vector<std::shared_ptr<harness::core::Tool>> DiscoverTools(std::shared_ptr<port::Discover> api);
inline constexpr char kDiscoverGroup[] = "discover";

}  // namespace app::tool
