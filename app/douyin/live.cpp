// Live Douyin lists for agents: user search, the three hot lists and a
// work's comments, fetched through the gateway and reduced to their
// compact forms.
#include "app/douyin/compact.h"
#include "app/douyin/gateway.h"
#include "app/douyin/payload.h"
#include "kit/json.h"
#include "kit/text.h"

namespace app::douyin {

namespace {

using kit::JSON;
using kit::OrderedJSON;

// A missing key or a value that isn't an array gives an empty list, so callers built on this
// report no items instead of an error. The items are copied, and the result doesn't depend on rec
// staying alive.
std::vector<OrderedJSON> ListOf(const OrderedJSON& rec, std::string_view key) {
  std::vector<OrderedJSON> out;
  auto it = rec.find(std::string(key));
  if (it == rec.end() || !it->is_array()) return out;
  for (const auto& item : *it) out.push_back(item);
  return out;
}

// Keeps order and count, one compact item for each input; no items give an empty array, not null.
JSON CompactItems(const std::vector<OrderedJSON>& items) {
  JSON out = JSON::array();
  for (const auto& item : items) out.push_back(compactHotItem(item));
  return out;
}

// A GET of an action whose failure statuses are errors.
kit::Result<std::string> Fetch(Gateway& g, const kit::Context& ctx, std::string_view action, const Query& query,
                               std::string_view label) {
  internal::shopapi::Reply r = g.Call(ctx, "GET", action, query, "");
  // A call that failed outright carries its own error; a reply with a failure status is handled
  // apart on the next line.
  if (!r.ok()) return kit::Fail(*r.error);
  // Redirects count as failures too: a 302 gives "<label> status 302: " and the trimmed body.
  if (r.status >= 300) return kit::Failf("{} status {}: {}", label, r.status, kit::TrimSpace(r.body));
  return std::move(r.body);
}

}  // namespace

// A name of spaces alone is refused before the gateway is called. The reply is read through the
// kSimilar layout, and a reply without a "list" array yields no users, not an error.
kit::Result<std::vector<OrderedJSON>> Gateway::SearchUsers(const kit::Context& ctx, std::string_view name) {
  std::string_view n = kit::TrimSpace(name);
  if (n.empty()) return kit::Fail(kit::Error::Invalid("user_name is required"));
  auto body = Fetch(*this, ctx, "search_users", Query{{"user_name", {std::string(n)}}}, "search_users");
  if (!body) return kit::Fail(body.error());
  auto list = ReadLayoutText(*body, Layout::kSimilar);
  if (!list) return kit::Fail(kit::Wrap(list.error(), "decode search_users"));
  return ListOf(*list, "list");
}

// Gives the users of SearchUsers in the same order, each reduced to its compact form; errors pass
// through unchanged.
kit::Result<std::vector<JSON>> Gateway::LookupUsers(const kit::Context& ctx, std::string_view name) {
  auto users = SearchUsers(ctx, name);
  if (!users) return kit::Fail(users.error());
  std::vector<JSON> out;
  out.reserve(users->size());
  for (const auto& u : *users) out.push_back(compactSearchUser(u));
  return out;
}

// The action doubles as the label, so a failure reads "hot_search_board status 500: ..." without
// the callers adding anything.
kit::Result<std::string> Gateway::callHotAction(const kit::Context& ctx, std::string_view action, bool refresh) {
  Query q{{"board_type", {"0"}}};
  // Without a refresh the key is left out altogether, not sent as "0".
  if (refresh) q["refresh"] = {"1"};
  return Fetch(*this, ctx, action, q, action);
}

// Order matters in the pair: first holds the trending entries, second the search entries, and
// HotSearch reads them by position.
kit::Result<std::pair<std::vector<OrderedJSON>, std::vector<OrderedJSON>>> Gateway::HotSearchBoard(
    const kit::Context& ctx, bool refresh) {
  auto body = callHotAction(ctx, "hot_search_board", refresh);
  if (!body) return kit::Fail(body.error());
  auto board = ReadLayoutText(*body, Layout::kHotBoard);
  if (!board) return kit::Fail(kit::Wrap(board.error(), "decode hot_search_board"));
  return std::pair{ListOf(*board, "trending"), ListOf(*board, "search")};
}

// Shared by HotTopics and HotCreatorVideos, which differ only in the action they pass; the action
// also names the list in a decode error.
kit::Result<std::vector<OrderedJSON>> Gateway::HotItemList(const kit::Context& ctx, std::string_view action,
                                                           bool refresh) {
  auto body = callHotAction(ctx, action, refresh);
  if (!body) return kit::Fail(body.error());
  auto list = ReadLayoutText(*body, Layout::kHotList);
  if (!list) return kit::Fail(kit::Wrap(list.error(), "decode {}", action));
  return ListOf(*list, "list");
}

// Both keys are present in every successful answer, with an empty array where the board had no
// entries.
kit::Result<JSON> Gateway::HotSearch(const kit::Context& ctx, bool refresh) {
  auto board = HotSearchBoard(ctx, refresh);
  if (!board) return kit::Fail(board.error());
  return JSON{{"trending", CompactItems(board->first)}, {"search", CompactItems(board->second)}};
}

kit::Result<JSON> Gateway::HotTopics(const kit::Context& ctx, bool refresh) {
  auto items = HotItemList(ctx, "realtime_hot_topics", refresh);
  if (!items) return kit::Fail(items.error());
  return JSON{{"items", CompactItems(*items)}};
}

kit::Result<JSON> Gateway::HotCreatorVideos(const kit::Context& ctx, bool refresh) {
  auto items = HotItemList(ctx, "creator_hot_video_rank", refresh);
  if (!items) return kit::Fail(items.error());
  return JSON{{"items", CompactItems(*items)}};
}

// Returns one page of comments. A caller walks the pages by passing the "cursor" of one answer to
// the next call; the answer has no such key when the reply's cursor is blank. Both arguments are
// checked before the gateway is called.
kit::Result<JSON> Gateway::VideoComments(const kit::Context& ctx, std::string_view aweme_id, std::string_view cursor,
                                         int64_t count) {
  std::string_view id = kit::TrimSpace(aweme_id);
  if (id.empty()) return kit::Fail(kit::Error::Invalid("aweme_id is required"));
  // Zero is allowed and means no preference: "count" is then not sent. A count of 20 is sent as
  // "20".
  if (count < 0) return kit::Fail(kit::Error::Invalid("count must be >= 0"));
  Query q{{"aweme_id", {std::string(id)}}};
  // A blank cursor is left out of the query, which is how the first page is asked for.
  if (std::string_view c = kit::TrimSpace(cursor); !c.empty()) q["cursor"] = {std::string(c)};
  if (count > 0) q["count"] = {std::to_string(count)};
  auto body = Fetch(*this, ctx, "video_comments", q, "video_comments");
  if (!body) return kit::Fail(body.error());
  // Parsing and reading the layout are separate steps here, yet both report under the same "decode
  // video_comments".
  auto parsed = kit::ParseJSON(*body);
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "decode video_comments"));
  auto page = ReadLayout(*parsed, Layout::kComments);
  if (!page) return kit::Fail(kit::Wrap(page.error(), "decode video_comments"));
  // A missing key reads as null and fails the array test below. Unlike ListOf, this makes a reply
  // without a list an error, so it can't pass for a work with no comments.
  const auto& list = (*page)["list"];
  if (!list.is_array()) return kit::Fail("decode video_comments: missing list");
  JSON comments = JSON::array();
  for (const auto& c : list) comments.push_back(compactVideoComment(c));
  JSON out{{"list", std::move(comments)},
           {"has_more", BoolOf(*page, "hasMore")},
           {"total", IntOf(*page, "total")}};
  // The reply's cursor, so that the next call moves on to the next page.
  if (std::string next(kit::TrimSpace(Text(*page, "cursor"))); !next.empty()) out["cursor"] = next;
  return out;
}

}  // namespace app::douyin
