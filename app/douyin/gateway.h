// The one door to the account service's Douyin data gateway: the
// pass-through with its method and action checks, the refresh parameter
// that never goes upstream and the one-hour cache of the three hot lists;
// the live lists of agents (user search, hot lists, a work's comments) read
// through it; and the video_info lookups of a work's addresses.
//
// Thread safety: every method may be called from any thread at once. The
// Gateway holds no state of its own; the hot cache is a shared repository.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/douyin/names.h"
#include "app/store/douyin_downloads.h"
#include "internal/shopapi/gateway.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_fwd.h"
#include "kit/timefmt.h"

namespace app::douyin {

using store::DouyinHotCacheRepository;

using internal::shopapi::Query;

// --- The rules of the pass-through that need no gateway (pure) -------------

// ^[a-z0-9_]+$
bool ValidAction(std::string_view action);
// "hot_search_board", "realtime_hot_topics", "creator_hot_video_rank".
bool IsCachedHotAction(std::string_view action);
// The query without "refresh", and whether its first value, trimmed, is "1".
std::pair<Query, bool> stripRefreshQuery(const Query& query);
// An entry below status 300 fetched less than an hour before now.
bool HotCacheFresh(const store::DouyinHotCache& entry, kit::Time now);

class Gateway {
 public:
  // gateway may be null: every call then fails with "NODE_API_BASE is
  // required". hot_cache is required (New checks it).
  Gateway(std::shared_ptr<DouyinHotCacheRepository> hot_cache, std::shared_ptr<internal::shopapi::Gateway> gateway,
          std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Gateway pass-through with the hot-list cache.
  internal::shopapi::Reply Call(const kit::Context& ctx, std::string_view method, std::string_view action,
                                const Query& query, std::string_view body);
  internal::shopapi::Reply Hot(const kit::Context& ctx);

  // Hot lists, user search and video comments. Records come in the payload
  // layouts of payload.h (creators of kSimilar's list, hot items).
  kit::Result<std::vector<kit::OrderedJSON>> SearchUsers(const kit::Context& ctx, std::string_view name);
  kit::Result<std::vector<kit::JSON>> LookupUsers(const kit::Context& ctx, std::string_view name);
  kit::Result<std::pair<std::vector<kit::OrderedJSON>, std::vector<kit::OrderedJSON>>> HotSearchBoard(
      const kit::Context& ctx, bool refresh);
  kit::Result<std::vector<kit::OrderedJSON>> HotItemList(const kit::Context& ctx, std::string_view action,
                                                         bool refresh);
  kit::Result<kit::JSON> HotSearch(const kit::Context& ctx, bool refresh);
  kit::Result<kit::JSON> HotTopics(const kit::Context& ctx, bool refresh);
  kit::Result<kit::JSON> HotCreatorVideos(const kit::Context& ctx, bool refresh);
  kit::Result<kit::JSON> VideoComments(const kit::Context& ctx, std::string_view aweme_id, std::string_view cursor,
                                       int64_t count);

  // Video information of a work through the gateway's video_info action, as
  // Call passes it (a GET, no refresh flag, no cache).
  kit::Result<VideoLinks> VideoInfo(const kit::Context& ctx, std::string_view aweme_id);
  // The work's play address from its video information.
  kit::Result<std::string> PlayURL(const kit::Context& ctx, std::string_view aweme_id);
  // The address of the work's music, through Call.
  kit::Result<std::string> MusicPlayURL(const kit::Context& ctx, std::string_view aweme_id);

 private:
  internal::shopapi::Reply callWithHotCache(const kit::Context& ctx, std::string_view method, std::string_view action,
                                            const Query& query, std::string_view body);
  kit::Result<std::string> callHotAction(const kit::Context& ctx, std::string_view action, bool refresh);

  const std::shared_ptr<DouyinHotCacheRepository> hot_cache_;
  const std::shared_ptr<internal::shopapi::Gateway> gateway_;  // may be null
  const std::shared_ptr<const kit::WallClock> clock_;  // ages the hot-list cache
};

}  // namespace app::douyin
