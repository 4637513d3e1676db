// The one door to the account service's Douyin data gateway: the method and
// action checks, the refresh parameter that never goes upstream, and the
// one-hour cache of the three hot lists.
#include <array>
#include <chrono>

#include "app/douyin/gateway.h"
#include "app/douyin/service.h"
#include "kit/text.h"

namespace app::douyin {

namespace {

constexpr std::array<std::string_view, 3> kCachedHotActions = {"hot_search_board", "realtime_hot_topics",
                                                               "creator_hot_video_rank"};

GatewayReply Failed(kit::Error err, int64_t status = 0) {
  GatewayReply r;
  r.status = status;
  r.error = std::move(err);
  return r;
}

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
      refresh = !values.empty() && kit::TrimSpace(values.front()) == "1";
      continue;
    }
    out.emplace(key, values);
  }
  return {std::move(out), refresh};
}

bool HotCacheFresh(const store::DouyinHotCache& entry, kit::Time now) {
  return entry.HTTPStatus < 300 && now.Instant() - entry.FetchedAt.Instant() < std::chrono::hours(1);
}

GatewayReply Service::Call(const kit::Context& ctx, std::string_view method, std::string_view action,
                           const Query& query, std::string_view body) {
  if (!gateway_) return Failed(kit::Error("NODE_API_BASE is required"));
  std::string m(kit::TrimSpace(method));
  for (char& c : m) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (m != "GET" && m != "POST") return Failed(kit::Error::Invalid("method must be GET or POST"));
  std::string_view a = kit::TrimSpace(action);
  if (!ValidAction(a)) return Failed(kit::Error::Invalid("unknown action"));
  return callWithHotCache(ctx, m, a, query, body);
}

GatewayReply Service::callWithHotCache(const kit::Context& ctx, std::string_view method, std::string_view action,
                                       const Query& query, std::string_view body) {
  auto [stripped, refresh] = stripRefreshQuery(query);
  if (method != "GET" || !IsCachedHotAction(action)) return gateway_->Douyin(ctx, method, action, stripped, body);
  if (!refresh) {
    auto entry = hot_cache_->Get(ctx, action);
    if (entry) {
      if (HotCacheFresh(*entry, kit::Now())) {
        GatewayReply r;
        r.body = entry->ResponseJSON;
        r.status = entry->HTTPStatus;
        return r;
      }
    } else if (!kit::Is(entry.error(), store::ErrDouyinHotCacheNotFound)) {
      return Failed(entry.error());
    }
  }
  GatewayReply r = gateway_->Douyin(ctx, method, action, stripped, body);
  if (!r.ok()) {
    r.body.clear();
    return r;
  }
  if (r.status < 300) {
    store::DouyinHotCache entry{std::string(action), r.body, r.status, kit::Now()};
    if (auto st = hot_cache_->Upsert(ctx, entry); !st) return Failed(st.error());
  }
  return r;
}

GatewayReply Service::Hot(const kit::Context& ctx) {
  if (!gateway_) return Failed(kit::Error("NODE_API_BASE is required"));
  GatewayReply r = gateway_->DouyinHot(ctx);
  if (!r.ok()) r.body.clear();
  return r;
}

}  // namespace app::douyin
