// The rules of the gateway pass-through that need no gateway: the action
// names it accepts, the hot lists it caches for an hour, and the refresh
// parameter that bypasses the cache and never goes upstream. Pure
// functions, safe from any thread.
#pragma once

#include <string_view>
#include <utility>

#include "app/douyin/service.h"
#include "app/store/douyin_downloads.h"
#include "kit/timefmt.h"

namespace app::douyin {

// ^[a-z0-9_]+$
bool ValidAction(std::string_view action);
// "hot_search_board", "realtime_hot_topics", "creator_hot_video_rank".
bool IsCachedHotAction(std::string_view action);
// The query without "refresh", and whether its first value, trimmed, is "1".
std::pair<Query, bool> stripRefreshQuery(const Query& query);
// An entry below status 300 fetched less than an hour before now.
bool HotCacheFresh(const store::DouyinHotCache& entry, kit::Time now);

}  // namespace app::douyin
