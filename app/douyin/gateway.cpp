// The gateway pass-through with its checks and the hot-list cache, and the
// video_info lookups of a work's addresses.
#include "app/douyin/gateway.h"

#include <array>
#include <chrono>

#include "app/douyin/payload.h"
#include "kit/text.h"

namespace app::douyin {

using internal::shopapi::Reply;

namespace {

// Douyin's name among the account service's platforms.
constexpr std::string_view kPlatform = "douyin";

// Matched exactly by IsCachedHotAction. An action outside this list goes straight to the gateway,
// and its reply is not stored.
constexpr std::array<std::string_view, 3> kCachedHotActions = {"hot_search_board", "realtime_hot_topics",
                                                               "creator_hot_video_rank"};

}  // namespace

bool ValidAction(std::string_view action) {
  if (action.empty()) return false;
  for (char c : action) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool IsCachedHotAction(std::string_view action) {
  for (auto a : kCachedHotActions) {
    if (a == action) return true;
  }
  return false;
}

std::pair<Query, bool> stripRefreshQuery(const Query& query) {
  Query out;
  bool refresh = false;
  for (const auto& [key, values] : query) {
    if (key == "refresh") {
      // Only the first value counts: {" 1 ", "0"} asks for a refresh, while {"0", "1"} and an
      // empty list do not. The key is dropped in each case.
      refresh = !values.empty() && kit::TrimSpace(values.front()) == "1";
      continue;
    }
    out.emplace(key, values);
  }
  return {std::move(out), refresh};
}

// Both bounds are strict: an entry with status 299 fetched 59 minutes ago is fresh, one fetched
// exactly 60 minutes ago is not.
bool HotCacheFresh(const store::DouyinHotCache& entry, kit::Time now) {
  return entry.HTTPStatus < 300 && now.Instant() - entry.FetchedAt.Instant() < std::chrono::hours(1);
}

Gateway::Gateway(std::shared_ptr<store::DouyinHotCacheRepository> hot_cache,
                 std::shared_ptr<internal::shopapi::Gateway> gateway, std::shared_ptr<const kit::WallClock> clock)
    : hot_cache_(std::move(hot_cache)), gateway_(std::move(gateway)), clock_(std::move(clock)) {}

Reply Gateway::Call(const kit::Context& ctx, std::string_view method, std::string_view action, const Query& query,
                    std::string_view body) {
  if (!gateway_) return Reply::Failed(kit::Error::Unavailable("NODE_API_BASE is required"));
  std::string m(kit::TrimSpace(method));
  // Uppercases ASCII letters only, so " post " is accepted as "POST" once trimmed. The normalized
  // method is what callWithHotCache compares and what goes upstream.
  for (char& c : m) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (m != "GET" && m != "POST") return Reply::Failed(kit::Error::Invalid("method must be GET or POST"));
  std::string_view a = kit::TrimSpace(action);
  if (!ValidAction(a)) return Reply::Failed(kit::Error::Invalid("unknown action"));
  return callWithHotCache(ctx, m, a, query, body);
}

Reply Gateway::callWithHotCache(const kit::Context& ctx, std::string_view method, std::string_view action,
                                const Query& query, std::string_view body) {
  // The flag is split off before the cache decision, so uncached actions lose "refresh" as well.
  auto [stripped, refresh] = stripRefreshQuery(query);
  if (method != "GET" || !IsCachedHotAction(action)) {
    return gateway_->Platform(ctx, method, kPlatform, action, stripped, body);
  }
  // A refresh skips only the read. The fetched reply is still stored below, so later calls without
  // the flag get the new list.
  if (!refresh) {
    auto entry = hot_cache_->Get(ctx, action);
    if (entry) {
      // A stale entry falls through to the fetch, just as a missing one does.
      if (HotCacheFresh(*entry, clock_->Now())) {
        Reply r;
        r.body = entry->ResponseJSON;
        r.status = entry->HTTPStatus;
        return r;
      }
    } else if (!kit::Is(entry.error(), store::ErrDouyinHotCacheNotFound)) {
      // A cache read that fails for another reason ends the call instead of being treated as a
      // miss.
      return Reply::Failed(entry.error());
    }
  }
  Reply r = gateway_->Platform(ctx, method, kPlatform, action, stripped, body);
  if (!r.ok()) {
    // A failed reply carries its error alone; whatever body came with it is dropped.
    r.body.clear();
    return r;
  }
  // A reply of status 300 or above is handed to the caller but not stored, so it can't replace a
  // good entry. If storing fails, the caller gets that error instead of the reply.
  if (r.status < 300) {
    store::DouyinHotCache entry{std::string(action), r.body, r.status, clock_->Now()};
    if (auto st = hot_cache_->Upsert(ctx, entry); !st) return Reply::Failed(st.error());
  }
  return r;
}

Reply Gateway::Hot(const kit::Context& ctx) {
  if (!gateway_) return Reply::Failed(kit::Error::Unavailable("NODE_API_BASE is required"));
  Reply r = gateway_->DouyinHot(ctx);
  if (!r.ok()) r.body.clear();
  return r;
}

// The id is checked before the gateway, so a blank id is reported as invalid even when no gateway
// is set. A reply of status 300 or above becomes an error that quotes its trimmed body; OpenPlay
// passes that text on when a retry's lookup fails.
kit::Result<VideoLinks> Gateway::VideoInfo(const kit::Context& ctx, std::string_view aweme_id) {
  std::string id(kit::TrimSpace(aweme_id));
  if (id.empty()) return kit::Failf(kit::ErrorKind::kInvalid, "aweme_id is required");
  // The gateway's video_info action as Call passes it: a GET with a valid
  // action, no refresh flag and no cache.
  if (!gateway_) return kit::Fail(kit::Error::Unavailable("NODE_API_BASE is required"));
  Reply r = gateway_->Platform(ctx, "GET", kPlatform, "video_info", Query{{"aweme_id", {id}}}, "");
  if (!r.ok()) return kit::Fail(*r.error);
  if (r.status >= 300) return kit::Failf("video_info status {}: {}", r.status, kit::TrimSpace(r.body));
  return decodeVideoLinks(r.body);
}

kit::Result<std::string> Gateway::PlayURL(const kit::Context& ctx, std::string_view aweme_id) {
  auto info = VideoInfo(ctx, aweme_id);
  if (!info) return kit::Fail(info.error());
  std::string url(kit::TrimSpace(info->PlayURL));
  // A successful lookup can still lack an address. Making that an error means a caller that gets a
  // value has a non-empty, trimmed one.
  if (url.empty()) return kit::Fail("video_info missing playUrl");
  return url;
}

kit::Result<std::string> Gateway::MusicPlayURL(const kit::Context& ctx, std::string_view aweme_id) {
  std::string_view id = kit::TrimSpace(aweme_id);
  if (id.empty()) return kit::Fail(kit::Error::Invalid("aweme_id is required"));
  // Going through Call adds no caching here, because "video_info" is not one of the cached
  // actions.
  Reply r = Call(ctx, "GET", "video_info", Query{{"aweme_id", {std::string(id)}}}, "");
  if (!r.ok()) return kit::Fail(*r.error);
  if (r.status < 300) return MusicPlayURLFromVideoInfo(r.body);
  return kit::Failf("video_info status {}: {}", r.status, kit::TrimSpace(r.body));
}

}  // namespace app::douyin
