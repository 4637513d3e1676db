// Discover: the trending entries, news and follow posts of one calendar day
// (the day named, or the newest day that holds data of the kind), and the
// followed accounts.
#include <vector>

#include "app/discover/service.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/view/view.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

// Serves three daily feeds and the list of followed accounts through one shared discover::Service.
// Each feed takes the same path: resolveDiscoverDay settles the day, the service lists the entries
// of that day with the route's own filters, and feedJSON wraps them with the day, so a client that
// named none learns which one it got. An empty day means that the kind has no data; the list call
// is then skipped and the answer has no items. The follow routes involve no day and answer plain
// views or ok.
kit::OrderedJSON feedJSON(const std::string& day, kit::OrderedJSON items) {
  kit::OrderedJSON j;
  j["day"] = day;
  j["items"] = std::move(items);
  return j;
}

// Keeps only the service between requests; the day is resolved anew for each feed request.
class DiscoverHandler {
 public:
  explicit DiscoverHandler(std::shared_ptr<discover::Service> discovers) : discovers_(std::move(discovers)) {}

  void ListDiscoverHots(Exchange& ex);         // GET /discover/hots
  void ListDiscoverNews(Exchange& ex);         // GET /discover/news
  void ListDiscoverFollows(Exchange& ex);      // GET /discover/follows
  void CreateDiscoverFollow(Exchange& ex);     // POST /discover/follows
  void DeleteDiscoverFollow(Exchange& ex);     // DELETE /discover/follows/:id
  void ListDiscoverFollowPosts(Exchange& ex);  // GET /discover/follow-posts

 private:
  // The day of a discover feed: the one named, else the newest with data of
  // the kind, else "".
  kit::Result<std::string> resolveDiscoverDay(const internal::httpx::Request& req, std::string_view kind);

  // Must not be null: the handlers call through it without a check.
  std::shared_ptr<discover::Service> discovers_;
};

}  // namespace

kit::Result<std::string> DiscoverHandler::resolveDiscoverDay(const internal::httpx::Request& req,
                                                             std::string_view kind) {
  // Trimming makes a blank day count as absent. The result is an owned string because it outlives
  // the query value it was cut from.
  std::string day(kit::TrimSpace(req.Query("day").value_or("")));
  // A named day is returned without a check of its form or of whether it holds data, so a day
  // without entries does not fall back to the newest one.
  if (!day.empty()) return day;
  auto days = discovers_->ListDays(req.ctx, kind);
  if (!days) return kit::Fail(days.error());
  // front() is the newest day only as long as ListDays returns the newest first. The empty test
  // has to come before it, since front() on an empty list is undefined; "" then tells the caller
  // to skip its query.
  return days->empty() ? std::string() : days->front();
}

// The kind "hot" affects only the choice of the default day; when the caller names a day, it is
// not used.
void DiscoverHandler::ListDiscoverHots(Exchange& ex) {
  auto day = resolveDiscoverDay(ex.req, "hot");
  if (!day) {
    fail(ex, day.error(), kAppStatuses);
    return;
  }
  // Created outside the condition so that the answer has the same shape without data: {"day": "",
  // "items": []}.
  kit::OrderedJSON items = kit::OrderedJSON::array();
  if (!day->empty()) {
    // The braces fill the filter by position, day first and then platform. Both are strings, so
    // swapping them would compile and query the wrong thing. An absent platform is passed as "".
    auto list = discovers_->ListHots(ex.req.ctx, {*day, ex.req.Query("platform").value_or("")});
    if (!list) {
      fail(ex, list.error(), kAppStatuses);
      return;
    }
    for (const auto& h : *list) items.push_back(view::ForRoute<view::DiscoverHot>(h));
  }
  reply(ex, feedJSON(*day, std::move(items)));
}

// Works like ListDiscoverHots, but takes its default day from the "news" kind and filters by
// region instead of platform.
void DiscoverHandler::ListDiscoverNews(Exchange& ex) {
  auto day = resolveDiscoverDay(ex.req, "news");
  if (!day) {
    fail(ex, day.error(), kAppStatuses);
    return;
  }
  kit::OrderedJSON items = kit::OrderedJSON::array();
  if (!day->empty()) {
    auto list = discovers_->ListNews(ex.req.ctx, {*day, ex.req.Query("region").value_or("")});
    if (!list) {
      fail(ex, list.error(), kAppStatuses);
      return;
    }
    for (const auto& n : *list) items.push_back(view::ForRoute<view::DiscoverNews>(n));
  }
  reply(ex, feedJSON(*day, std::move(items)));
}

// The kind for the default day is "follow", although the route speaks of follow posts; the value
// must match what ListDays knows.
void DiscoverHandler::ListDiscoverFollowPosts(Exchange& ex) {
  auto day = resolveDiscoverDay(ex.req, "follow");
  if (!day) {
    fail(ex, day.error(), kAppStatuses);
    return;
  }
  kit::OrderedJSON items = kit::OrderedJSON::array();
  if (!day->empty()) {
    // Three strings by position: day, follow_id, platform. A change to the order of the filter's
    // fields must be repeated here, because the compiler would not notice a mix-up.
    auto list = discovers_->ListFollowPosts(
        ex.req.ctx, {*day, ex.req.Query("follow_id").value_or(""), ex.req.Query("platform").value_or("")});
    if (!list) {
      fail(ex, list.error(), kAppStatuses);
      return;
    }
    for (const auto& p : *list) items.push_back(view::ForRoute<view::DiscoverFollowPost>(p));
  }
  reply(ex, feedJSON(*day, std::move(items)));
}

// Answers a bare array and no day, since accounts do not belong to a day, and uses kFailed because
// the request has no input to refuse.
void DiscoverHandler::ListDiscoverFollows(Exchange& ex) {
  auto list = discovers_->ListFollows(ex.req.ctx);
  if (!list) {
    fail(ex, list.error(), kFailed);
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& f : *list) out.push_back(view::ForRoute<view::DiscoverFollow>(f));
  reply(ex, out);
}

void DiscoverHandler::CreateDiscoverFollow(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"platform", Field::kString},
                                  {"handle", Field::kString},
                                  {"display_name", Field::kString},
                                  {"avatar", Field::kString},
                                  {"url", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The fields are copied as sent, without trimming or a check for empty ones; refusals come from
  // CreateFollow through kAppStatuses.
  discover::FollowInput in;
  in.Platform = Str(*body, "platform");
  in.Handle = Str(*body, "handle");
  in.DisplayName = Str(*body, "display_name");
  in.Avatar = Str(*body, "avatar");
  in.URL = Str(*body, "url");
  auto f = discovers_->CreateFollow(ex.req.ctx, in);
  if (!f) {
    fail(ex, f.error(), kAppStatuses);
    return;
  }
  // Answers what the service returned and not the input, in the same view as an entry of
  // ListDiscoverFollows, so a client can add it to its list.
  reply(ex, view::ForRoute<view::DiscoverFollow>(*f));
}

// The id is passed on unchecked, and an error for it comes from the service.
void DiscoverHandler::DeleteDiscoverFollow(Exchange& ex) {
  if (auto st = discovers_->DeleteFollow(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

internal::httpx::Routes DiscoverRoutes(std::shared_ptr<discover::Service> discovers) {
  using internal::httpx::Bind;
  // All rows bind this one handler. GET and POST share the path /discover/follows and differ by
  // method alone.
  auto h = std::make_shared<DiscoverHandler>(discovers);
  return {
      {"GET", "/discover/hots", Bind(h, &DiscoverHandler::ListDiscoverHots)},
      {"GET", "/discover/news", Bind(h, &DiscoverHandler::ListDiscoverNews)},
      {"GET", "/discover/follows", Bind(h, &DiscoverHandler::ListDiscoverFollows)},
      {"POST", "/discover/follows", Bind(h, &DiscoverHandler::CreateDiscoverFollow)},
      {"DELETE", "/discover/follows/:id", Bind(h, &DiscoverHandler::DeleteDiscoverFollow)},
      {"GET", "/discover/follow-posts", Bind(h, &DiscoverHandler::ListDiscoverFollowPosts)},
  };
}

}  // namespace app::handler
