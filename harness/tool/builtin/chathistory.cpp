/*
 * Searches past chats by keyword and answers one page of them as compact JSON. A call is decoded
 * and checked first, so the lister sees only a trimmed, non-empty query and a limit from 1 to 10.
 * Each stored instance is then cut down to a few fields in a fixed order, and the reply repeats
 * the paging values next to the total. Failures of the lister pass on unchanged.
 */
#include "harness/tool/builtin/chathistory.h"

#include <algorithm>
#include <climits>
#include <string>

#include "harness/tool/builtin/args.h"
#include "kit/json.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::tool::builtin {

namespace {

struct SearchChatHistoryArgs {
  std::string query;
  int64_t limit = 0;
  int64_t offset = 0;
  void Fields(ArgFields& f) {
    f("query", query);
    f("limit", limit);
    f("offset", offset);
  }
};

// One found instance as the model sees it; the search snippet and every
// other stored field stay out.
kit::OrderedJSON ModelViewSession(const persist::HistorySession& s) {
  // OrderedJSON keeps insertion order, so the order of these lines is the order in the reply.
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["instance_id"] = s.instance_id;
  v["title"] = s.title;
  v["status"] = s.status;
  v["model"] = s.model;
  v["message_count"] = s.message_count;
  v["tool_count"] = s.tool_count;
  v["updated_at"] = kit::FormatStored(s.updated_at);
  v["created_at"] = kit::FormatStored(s.created_at);
  return v;
}

}  // namespace

kit::JSON SearchChatHistory::Schema() {
  return ObjectSchema(
      {
          {"query", "string", "模糊搜索关键词，匹配会话标题或消息 content"},
          {"limit", "integer", "每页条数，默认 10，最大 10"},
          {"offset", "integer", "跳过的条数，默认 0"},
      },
      {"query"});
}

kit::Result<core::ToolResult> SearchChatHistory::Run(const kit::Context& ctx, std::string_view args) {
  if (!lister_) return kit::Fail("chat history lister is not configured");
  SearchChatHistoryArgs a;
  if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
  std::string query(kit::TrimSpace(a.query));
  if (query.empty()) return kit::Fail("query is required");
  if (a.limit < 0) return kit::Fail("limit must be >= 0");
  // A missing limit, null and 0 all arrive as 0 and mean the full page of 10.
  if (a.limit == 0) a.limit = kChatHistoryMaxLimit;
  if (a.limit > kChatHistoryMaxLimit) return kit::Failf("limit must be <= {}", kChatHistoryMaxLimit);
  if (a.offset < 0) return kit::Fail("offset must be >= 0");

  persist::HistoryListQuery q;
  q.query = query;
  // The checks above leave 1 to 10 here, so the narrowing loses nothing.
  q.limit = static_cast<int>(a.limit);
  // No store holds this many instances: a larger offset gives the same
  // empty page, without overflowing the query's field.
  q.offset = static_cast<int>(std::min<int64_t>(a.offset, INT_MAX));
  auto res = lister_->List(ctx, q);
  if (!res) return kit::Fail(res.error());

  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& s : res->items) items.push_back(ModelViewSession(s));
  kit::OrderedJSON out = kit::OrderedJSON::object();
  out["items"] = std::move(items);
  out["limit"] = a.limit;
  // The offset as asked, not as clamped: 9999999999 comes back as itself, though the query carried
  // INT_MAX.
  out["offset"] = a.offset;
  out["query"] = query;
  out["total"] = res->total;
  core::ToolResult r;
  r.Output = kit::Dump(out);
  return r;
}

std::shared_ptr<SearchChatHistory> NewSearchChatHistory(std::shared_ptr<ChatHistoryLister> lister) {
  return std::make_shared<SearchChatHistory>(std::move(lister));
}

}  // namespace harness::tool::builtin
