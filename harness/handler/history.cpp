// History routes: paging and searching stored instances, one instance with
// all its records, the request of one step, token usage, renaming and
// deleting stored instances.
#include "harness/handler/history.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/handler/route.h"
#include "harness/history/service.h"
#include "harness/persist/history.h"
#include "harness/runtime/runtime.h"
#include "harness/view/view.h"
#include "kit/strconv.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// The query value parsed as a number; def when the key is absent.
kit::Result<int64_t> queryInt(const internal::httpx::Request& req, std::string_view key, std::string_view def) {
  // An absent key and an empty value differ: without page the default is parsed, while "page="
  // parses the empty text and fails. The key is put before the parser's message, as in: page:
  // strconv.Atoi: parsing "abc": invalid syntax. The view given to Atoi points into v, so v must
  // live until the parse is done.
  std::optional<std::string> v = req.Query(key);
  auto n = kit::Atoi(v ? std::string_view(*v) : def);
  if (!n) return kit::Fail(kit::Wrap(n.error(), "{}", key));
  return n;
}

// A template because the overall sums and the sums of one model come in different types with the
// same field names. HistoryTokenUsage uses it for both, which keeps their keys alike.
template <typename U>
void putUsageSums(kit::OrderedJSON& j, const U& u) {
  j["total_input_tokens"] = u.total_input_tokens;
  j["total_output_tokens"] = u.total_output_tokens;
  j["total_cached_tokens"] = u.total_cached_tokens;
  j["total_tokens"] = u.total_tokens;
  j["today_input_tokens"] = u.today_input_tokens;
  j["today_output_tokens"] = u.today_output_tokens;
  j["today_cached_tokens"] = u.today_cached_tokens;
  j["today_tokens"] = u.today_tokens;
}

}  // namespace

// The checks run in order and the first failure answers, so page=0 with page_size=101 reports only
// the page. The role is not checked here: List refuses an unknown one, and that error is answered
// as kFailed, not kRefused.
void History::ListHistory(Exchange& ex) {
  auto page = queryInt(ex.req, "page", "1");
  if (!page) return fail(ex, page.error(), kRefused);
  if (*page < 1) return fail(ex, kit::Error::Invalid("page must be > 0"));
  auto page_size = queryInt(ex.req, "page_size", "20");
  if (!page_size) return fail(ex, page_size.error(), kRefused);
  if (*page_size < 1 || *page_size > 100) return fail(ex, kit::Error::Invalid("page_size must be between 1 and 100"));

  persist::HistoryListQuery q;
  q.role = std::string(kit::TrimSpace(ex.req.Query("role").value_or("")));
  q.parent_id = std::string(kit::TrimSpace(ex.req.Query("parent_id").value_or("")));
  // A parent id alone asks for its sub-instances. A given role is left as it is, so role=main with
  // a parent id reaches List and is refused there.
  if (q.role.empty() && !q.parent_id.empty()) q.role = "sub";
  // Passed on untrimmed, unlike role and parent_id.
  q.query = ex.req.Query("q").value_or("");
  q.limit = static_cast<int>(*page_size);
  // A page far past the end must not overflow the offset: any offset beyond
  // the largest one gives an empty page with the right total.
  constexpr int64_t kMaxOffset = std::numeric_limits<int>::max();
  // The division comes first because the product itself could overflow 64 bits. With page_size 100
  // the limit is 2147483647 / 100 = 21474836: page 21474837 gives offset 2147483600, and any later
  // page gets the largest offset. The range checks above keep the divisor at 1 or more and page -
  // 1 from going below 0.
  int64_t offset = (*page - 1) > kMaxOffset / *page_size ? kMaxOffset : (*page - 1) * *page_size;
  q.offset = static_cast<int>(offset > kMaxOffset ? kMaxOffset : offset);

  auto res = history_->List(ex.req.ctx, q);
  if (!res) return fail(ex, res.error(), kFailed);
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& s : res->items) items.push_back(view::HistorySession(s));
  kit::OrderedJSON out = kit::OrderedJSON::object();
  out["items"] = std::move(items);
  out["total"] = res->total;
  // The page goes back as it was asked for, even when the offset was capped.
  out["page"] = *page;
  out["page_size"] = *page_size;
  reply(ex, out);
}

// An error can be answered only up to the first SetStatus; from there on the JSON object is put
// together by hand, piece by piece.
void History::GetHistory(Exchange& ex) {
  auto got = history_->Get(ex.req.ctx, ex.req.Param("id"));
  if (!got) return fail(ex, got.error(), kRecord);
  // Written a record at a time in chunks, so that the answer of a long chat
  // is never held whole; the records come without their requests, which
  // the request route gives one step at a time.
  constexpr size_t kChunk = 256 * 1024;
  std::string chunk = R"({"session":)";
  chunk += kit::Dump(view::HistorySession(got->session));
  chunk += R"(,"records":[)";
  ex.SetStatus(internal::httpx::Code::kOk);
  ex.SetHeader("Content-Type", std::string(internal::httpx::kJSONContentType));
  bool first = true;
  // Not const, because each record is emptied once it is written.
  for (auto& r : got->records) {
    if (!first) chunk += ',';
    first = false;
    chunk += kit::Dump(view::HistoryRecord(r));
    // Frees the record's text as soon as it is in the chunk, so memory in use shrinks while the
    // answer goes out.
    r = {};
    // Tested after a whole record, so a chunk can exceed 256 KiB by up to the length of its last
    // record.
    if (chunk.size() >= kChunk) {
      // When the flush fails the rest is dropped without another answer, since the status has
      // already been chosen.
      if (!ex.FlushOwned(std::move(chunk))) return;
      // The string was moved from; clear brings it back to a known empty state before more is
      // added.
      chunk.clear();
    }
  }
  // Also reached with no records, where the answer ends in "records":[]}. What is left is sent
  // whatever its size.
  chunk += "]}";
  ex.FlushOwned(std::move(chunk));
}

// The request goes out just as GetRequest returns it. A failed lookup of either id is answered as
// kRecord, like a missing session in GetHistory.
void History::GetHistoryRequest(Exchange& ex) {
  auto text = history_->GetRequest(ex.req.ctx, ex.req.Param("id"), ex.req.Param("record_id"));
  if (!text) return fail(ex, text.error(), kRecord);
  ex.JSON(internal::httpx::Code::kOk, *text);
}

void History::HistoryTokenUsage(Exchange& ex) {
  auto u = history_->TokenUsage(ex.req.ctx);
  if (!u) return fail(ex, u.error(), kFailed);
  kit::OrderedJSON models = kit::OrderedJSON::array();
  for (const auto& m : u->models) {
    kit::OrderedJSON mj = kit::OrderedJSON::object();
    mj["model"] = m.model;
    putUsageSums(mj, m);
    models.push_back(std::move(mj));
  }
  kit::OrderedJSON out = kit::OrderedJSON::object();
  putUsageSums(out, *u);
  out["models"] = std::move(models);
  reply(ex, out);
}

// No check that the instance exists: an unknown id answers 200 with zeros. Cached tokens are
// reported beside the total and not added to it, so 100 in, 50 out and 30 cached give a total of
// 150.
void History::HistoryInstanceTokenUsage(Exchange& ex) {
  auto u = history_->SessionTokenUsage(ex.req.ctx, ex.req.Param("id"));
  if (!u) return fail(ex, u.error(), kRefused);
  kit::OrderedJSON out = kit::OrderedJSON::object();
  out["input_tokens"] = u->input_tokens;
  out["output_tokens"] = u->output_tokens;
  out["cached_tokens"] = u->cached_tokens;
  out["total_tokens"] = u->total_tokens;
  out["last_step"] = u->last_step;
  out["last_input_tokens"] = u->last_input_tokens;
  reply(ex, out);
}

void History::DeleteHistory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"ids", Field::kStrings}});
  if (!body) return fail(ex, body.error(), kRefused);
  // A missing, null or empty ids list, and an empty body too, all end up as an empty vector here
  // and get the same refusal.
  std::vector<std::string> ids = Strs(*body, "ids");
  if (ids.empty()) return fail(ex, kit::Error::Invalid("ids are required"));
  // The runs stop and leave memory before their rows go, so no run writes a
  // deleted instance back.
  if (auto st = runtime_->Forget(ids); !st) return fail(ex, st.error(), kRefused);
  // Reached only after Forget has accepted the whole list. A list it refuses, such as one with an
  // empty id in it, leaves the rows in place.
  if (auto st = history_->Delete(ex.req.ctx, ids); !st) return fail(ex, st.error(), kFailed);
  ok(ex);
}

void History::RenameHistory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"title", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  const std::string id = ex.req.Param("id");
  const std::string title = Str(*body, "title");
  // The stored row is read first because its role decides the path below. An instance that lives
  // only in memory therefore answers not found here and is not renamed.
  auto got = history_->Get(ex.req.ctx, id);
  if (!got) return fail(ex, got.error(), kRecord);

  kit::OrderedJSON out = kit::OrderedJSON::object();
  if (got->session.agent_role == "app") {
    // App calls have no live instance: only the stored row changes.
    auto row = history_->Rename(ex.req.ctx, id, title);
    if (!row) return fail(ex, row.error(), kRefused);
    out["instance_id"] = row->instance_id;
    out["title"] = row->title;
    out["updated_at"] = kit::FormatStored(row->updated_at);
    return reply(ex, out);
  }
  // The runtime does this rename, so a row without a live instance is refused with "instance not
  // found". The title is passed on as sent: trimming it and refusing a blank one happen behind
  // both rename calls.
  auto inst = runtime_->Details().Rename(id, title);
  if (!inst) return fail(ex, inst.error(), kRefused);
  out["instance_id"] = inst->ID;
  out["title"] = inst->Title;
  out["updated_at"] = kit::FormatRFC3339Nano(inst->UpdatedAt);
  reply(ex, out);
}

// The paths are relative to /api. The names after the colons are what the handlers look up with
// Param, so the two must change together.
internal::httpx::Routes History::Routes(std::shared_ptr<History> h) {
  using internal::httpx::Bind;
  return {
      {"GET", "/history", Bind(h, &History::ListHistory)},
      {"DELETE", "/history", Bind(h, &History::DeleteHistory)},
      {"GET", "/history/usage", Bind(h, &History::HistoryTokenUsage)},
      {"GET", "/history/:id", Bind(h, &History::GetHistory)},
      {"PATCH", "/history/:id", Bind(h, &History::RenameHistory)},
      {"GET", "/history/:id/usage", Bind(h, &History::HistoryInstanceTokenUsage)},
      {"GET", "/history/:id/records/:record_id/request", Bind(h, &History::GetHistoryRequest)},
  };
}

}  // namespace harness::handler
