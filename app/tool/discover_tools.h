// Inside the discover family: its marker and the makers of the feed tools,
// which live in discover_feed.cpp. Not for use outside app/tool.
#pragma once

#include <memory>
#include <vector>

#include "app/tool/discover.h"
#include "app/tool/util.h"

namespace app::tool {

struct DiscoverFamily {
  static constexpr char kMissing[] = "discover service is not configured";
};

// The ten feed tools, in their order.
std::vector<std::shared_ptr<harness::core::Tool>> discoverFeedTools(const std::shared_ptr<port::Discover>& api);

}  // namespace app::tool
