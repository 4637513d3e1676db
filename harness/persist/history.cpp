// sqliteHistory: instance snapshots (call_sessions), their records
// (call_records) and token usage; the instance categories sit in
// session_categories.cpp. Every read finishes its rows before the next
// statement; the multi-statement writes run in one transaction.
#include "harness/persist/history.h"

#include <utf8proc.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "harness/persist/errors.h"
#include "harness/persist/requests.h"
#include "harness/persist/store.h"
#include "kit/json.h"
#include "kit/snippet.h"

namespace harness::persist {

// Declared here for the tests; not part of the repository interface.
std::string HistorySnippet(std::string_view content, std::string_view query);

namespace {

using internal::sqlite::ErrNoRows;
using internal::sqlite::Rows;

// IN lists are split so that a statement never nears SQLite's limit on
// parameters.
constexpr size_t kInChunk = 500;

// ScanSession reads these as positions 0 to 22, so the order is fixed and a new column shifts the
// derived ones behind it. The "s." prefix means that each query using the list must alias its
// session table or subquery as s.
constexpr const char* kSessionColumns =
    "s.instance_id, s.parent_id, s.title, s.status, s.model_id, s.model, s.workspace, s.depth, s.agent_role, "
    "s.label, s.previous_response_id, s.progress, s.step, s.extra_steps, s.todos_json, s.pending_json, "
    "s.partial_outputs_json, s.model_messages_json, s.last_input_tokens, s.color, s.category_id, s.created_at, "
    "s.updated_at";

// Positions 23 to 26 for ScanSession, computed over the joined records r. A session without
// records joins to one row of NULLs: each CASE then falls to 0, GROUP_CONCAT yields NULL, and
// COALESCE turns that into ''. SQLite allows no custom separator together with DISTINCT, so the
// names come joined by commas, which SplitToolNames relies on.
constexpr const char* kDerivedColumns =
    "COALESCE(SUM(CASE WHEN r.kind = 'message' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN r.kind = 'tool' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN r.kind = 'step' THEN 1 ELSE 0 END), 0), "
    "COALESCE(GROUP_CONCAT(DISTINCT CASE WHEN r.kind = 'tool' AND r.tool_name <> '' THEN r.tool_name END), '')";

// ScanRecord reads these as positions 0 to 22. The brief list below puts '' at positions 20 and
// 22, so the same scan fits both; its empty request_parts also keeps ReadRecords from loading any
// parts.
constexpr const char* kRecordColumns =
    "id, instance_id, kind, role, content, reasoning_content, tool_name, tool_call_id, arguments, output, is_error, "
    "model, step, input_tokens, output_tokens, cached_tokens, duration_ms, stop_reason, status, error, request_json, "
    "created_at, request_parts";
// The same with the requests left on disk.
constexpr const char* kRecordColumnsBrief =
    "id, instance_id, kind, role, content, reasoning_content, tool_name, tool_call_id, arguments, output, is_error, "
    "model, step, input_tokens, output_tokens, cached_tokens, duration_ms, stop_reason, status, error, '', "
    "created_at, ''";

// A new role also needs a decision on its parent in ValidateSession and a place in the error text
// of QuerySessions.
const char* const kRoles[] = {"main", "sub", "scheduled", "onboarding", "app"};
// The kinds ValidateRecord accepts. The SQL in this file spells some of them out: message, tool
// and step are counted per session, and token sums take step records alone.
const char* const kKinds[] = {"step", "tool", "status", "message", "approval"};

// The match is exact and case-sensitive, so "Main" is unknown.
bool KnownRole(std::string_view r) {
  return std::find(std::begin(kRoles), std::end(kRoles), r) != std::end(kRoles);
}
bool KnownKind(std::string_view k) {
  return std::find(std::begin(kKinds), std::end(kKinds), k) != std::end(kKinds);
}

// Parses the whole text and drops the result; only success or failure counts.
bool ValidJSON(std::string_view s) { return kit::ParseJSON(s).has_value(); }

// requireJSONArray
kit::Status RequireJSONArray(std::string_view column, std::string_view value) {
  // Valid JSON that starts with "[" can only be an array, so the first character and a parse
  // settle it: "[]" passes, "{}" and "null" fail. Only this view is trimmed; the caller's value is
  // stored with any space round it.
  std::string_view t = kit::TrimSpace(value);
  if (t.empty()) return kit::Failf("history session {} is required", column);
  if (t.front() != '[' || !ValidJSON(t)) return kit::Failf("history session {} must be a JSON array", column);
  return {};
}

// Stops at the first failure, so the order of the checks decides which message the caller sees.
// Fields not named here, such as label, model_id and color, may be empty.
kit::Status ValidateSession(const HistorySession& s) {
  if (s.instance_id.empty()) return kit::Fail("history session instance id is required");
  if (s.title.empty()) return kit::Fail("history session title is required");
  if (s.status.empty()) return kit::Fail("history session status is required");
  if (s.model.empty()) return kit::Fail("history session model is required");
  if (s.workspace.empty()) return kit::Fail("history session workspace is required");
  if (s.agent_role.empty()) return kit::Fail("history session agent_role is required");
  if (!KnownRole(s.agent_role)) return kit::Failf("unknown history session agent_role: {}", s.agent_role);
  // With the two checks below this settles the parent for each known role: sub must have one, the
  // other four must not. ExpandSessionTree follows parent_id, so these links decide what a delete
  // takes along.
  if (s.agent_role == "main" && !s.parent_id.empty()) {
    return kit::Fail("history session main agent_role requires empty parent_id");
  }
  if ((s.agent_role == "scheduled" || s.agent_role == "onboarding" || s.agent_role == "app") && !s.parent_id.empty()) {
    return kit::Failf("history session {} agent_role requires empty parent_id", s.agent_role);
  }
  if (s.agent_role == "sub" && s.parent_id.empty()) return kit::Fail("history session sub agent_role requires parent_id");
  if (s.created_at.IsZero()) return kit::Fail("history session created_at is required");
  if (s.updated_at.IsZero()) return kit::Fail("history session updated_at is required");
  // Blank is an error for all four arrays here. UpsertSession fills in a blank model_messages_json
  // beforehand, but the other three must come from the caller, at least as "[]".
  if (auto st = RequireJSONArray("todos_json", s.todos_json); !st) return st;
  if (auto st = RequireJSONArray("pending_json", s.pending_json); !st) return st;
  if (auto st = RequireJSONArray("partial_outputs_json", s.partial_outputs_json); !st) return st;
  return RequireJSONArray("model_messages_json", s.model_messages_json);
}

// Checked before anything is written. Role, content, model and the token counts are not checked,
// since not every kind of record has them.
kit::Status ValidateRecord(const HistoryRecord& r) {
  if (r.id.empty()) return kit::Fail("history record id is required");
  if (r.instance_id.empty()) return kit::Fail("history record instance id is required");
  if (r.kind.empty()) return kit::Fail("history record kind is required");
  if (!KnownKind(r.kind)) return kit::Failf("unknown history record kind: {}", r.kind);
  if (r.created_at.IsZero()) return kit::Fail("history record created_at is required");
  // An empty request_json means that the record has no request, which is allowed.
  if (!r.request_json.empty() && !ValidJSON(r.request_json)) {
    return kit::Fail("history record request_json must be JSON");
  }
  return {};
}

// The record's columns; a request stored in parts (layout not empty) leaves
// request_json empty.
Args RecordArgs(const HistoryRecord& r, const std::string& layout) {
  // The values follow the column order of kInsertRecord, 23 in all. A record with a request fills
  // either request_json or request_parts, never both, and GetRecordRequest and ReadRecords depend
  // on that to tell where the text is.
  return {r.id,         r.instance_id, r.kind,          r.role,          r.content,       r.reasoning_content,
          r.tool_name,  r.tool_call_id, r.arguments,    r.output,        r.is_error ? 1 : 0, r.model,
          r.step,       r.input_tokens, r.output_tokens, r.cached_tokens, r.duration_ms,   r.stop_reason,
          r.status,     r.error,       layout.empty() ? r.request_json : std::string(), FormatTime(r.created_at),
          layout};
}

// OR IGNORE turns a repeated record into a no-op that still reports success, so a caller may send
// the same record again and the first stored version stays.
constexpr const char* kInsertRecord =
    "INSERT OR IGNORE INTO call_records (id, instance_id, kind, role, content, reasoning_content, tool_name, "
    "tool_call_id, arguments, output, is_error, model, step, input_tokens, output_tokens, cached_tokens, "
    "duration_ms, stop_reason, status, error, request_json, created_at, request_parts) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The group concatenation of tool names: split on commas, trimmed, empty
// parts and repeats dropped, first occurrence kept.
std::vector<std::string> SplitToolNames(std::string_view joined) {
  // For example, "read, ,edit,read" gives "read" and "edit": the blank part is dropped and the
  // second "read" is already in seen.
  std::vector<std::string> out;
  if (kit::TrimSpace(joined).empty()) return out;
  std::unordered_set<std::string> seen;
  size_t start = 0;
  // The last part has no comma after it, so comma is set to the end and start moves to size + 1,
  // which ends the loop. For "a,b" start runs 0, 2, 4. A trailing comma leaves start equal to
  // size, where substr is still valid and gives an empty part.
  while (start <= joined.size()) {
    size_t comma = joined.find(',', start);
    if (comma == std::string_view::npos) comma = joined.size();
    std::string part(kit::TrimSpace(joined.substr(start, comma - start)));
    if (!part.empty() && seen.insert(part).second) out.push_back(std::move(part));
    start = comma + 1;
  }
  return out;
}

// scanHistorySession: the 23 stored columns, then the derived values.
kit::Result<HistorySession> ScanSession(const Row& row) {
  // Expects 27 columns, so each query must supply something at positions 23 to 26 even when it
  // computes no counts. The snippet isn't a column; AttachMessageSnippets sets it later.
  HistorySession s;
  s.instance_id = row.Text(0);
  s.parent_id = row.Text(1);
  s.title = row.Text(2);
  s.status = row.Text(3);
  s.model_id = row.Text(4);
  s.model = row.Text(5);
  s.workspace = row.Text(6);
  s.depth = row.Int(7);
  s.agent_role = row.Text(8);
  s.label = row.Text(9);
  s.previous_response_id = row.Text(10);
  s.progress = row.Text(11);
  s.step = row.Int(12);
  s.extra_steps = row.Int(13);
  s.todos_json = row.Text(14);
  s.pending_json = row.Text(15);
  s.partial_outputs_json = row.Text(16);
  s.model_messages_json = row.Text(17);
  s.last_input_tokens = row.Int64(18);
  s.color = row.Text(19);
  s.category_id = row.Text(20);
  std::string created = row.Text(21);
  std::string updated = row.Text(22);
  s.message_count = row.Int(23);
  s.tool_count = row.Int(24);
  s.step_count = row.Int(25);
  s.tool_names = SplitToolNames(row.Text(26));
  // An unreadable time fails the session, and the error quotes the stored text so that the bad row
  // can be found.
  auto c = ParseTime(created);
  if (!c) return kit::Fail(Logged(c.error(), "parse history session created_at {}", kit::Quote(created)));
  auto u = ParseTime(updated);
  if (!u) return kit::Fail(Logged(u.error(), "parse history session updated_at {}", kit::Quote(updated)));
  s.created_at = *c;
  s.updated_at = *u;
  return s;
}

// The record of a row of kRecordColumns; layout gets its request_parts.
kit::Result<HistoryRecord> ScanRecord(const Row& row, std::string* layout = nullptr) {
  HistoryRecord r;
  r.id = row.Text(0);
  r.instance_id = row.Text(1);
  r.kind = row.Text(2);
  r.role = row.Text(3);
  r.content = row.Text(4);
  r.reasoning_content = row.Text(5);
  r.tool_name = row.Text(6);
  r.tool_call_id = row.Text(7);
  r.arguments = row.Text(8);
  r.output = row.Text(9);
  r.is_error = row.Int64(10) != 0;
  r.model = row.Text(11);
  r.step = row.Int(12);
  r.input_tokens = row.Int64(13);
  r.output_tokens = row.Int64(14);
  r.cached_tokens = row.Int64(15);
  r.duration_ms = row.Int64(16);
  r.stop_reason = row.Text(17);
  r.status = row.Text(18);
  r.error = row.Text(19);
  r.request_json = row.Text(20);
  // Only the layout is handed out here. Joining the request takes further queries, which must wait
  // until the caller has finished reading its rows.
  if (layout) *layout = row.Text(22);
  std::string created = row.Text(21);
  auto c = ParseTime(created);
  if (!c) return kit::Fail(Logged(c.error(), "parse history record created_at {}", kit::Quote(created)));
  r.created_at = *c;
  return r;
}

// Reads every session row of a session query; messages name the failure.
kit::Result<std::vector<HistorySession>> ReadSessions(Rows& rows, std::string_view iterate_msg) {
  // No rows gives an empty vector. One session that can't be scanned fails the whole list, with
  // the error ScanSession has already logged.
  std::vector<HistorySession> out;
  while (true) {
    auto next = rows.Next();
    if (!next) return kit::Fail(Logged(next.error(), "{}", iterate_msg));
    if (!*next) break;
    auto s = ScanSession(rows.row());
    if (!s) return kit::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Session calls work on conn_ alone, apart from DeleteSessions. Inserts that carry a request also
// go through parts_, in a fixed order: take its write lock, store into a Pending inside the
// transaction, commit the transaction, then commit the Pending. A failed insert makes parts_
// forget the instances concerned.
class sqliteHistory final : public HistoryRepository {
 public:
  explicit sqliteHistory(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // ---- sessions

  kit::Status UpsertSession(const kit::Context& ctx, const HistorySession& in) override {
    // Works on a copy, because the input is const and a blank model_messages_json has to become
    // "[]" to pass validation.
    HistorySession s = in;
    if (kit::TrimSpace(s.model_messages_json).empty()) s.model_messages_json = "[]";
    if (auto st = ValidateSession(s); !st) return st;
    // On conflict each column but the key and created_at is overwritten, so the first created_at
    // stays. That includes color, category_id and progress: the snapshot must carry their current
    // values, or what SetColor and UpdateProgress wrote is replaced.
    auto r = conn_->Exec(
        ctx,
        "INSERT INTO call_sessions (instance_id, parent_id, title, status, model_id, model, workspace, depth, "
        "agent_role, label, previous_response_id, progress, step, extra_steps, todos_json, pending_json, "
        "partial_outputs_json, model_messages_json, last_input_tokens, color, category_id, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(instance_id) DO UPDATE SET parent_id = excluded.parent_id, title = excluded.title, "
        "status = excluded.status, model_id = excluded.model_id, model = excluded.model, "
        "workspace = excluded.workspace, depth = excluded.depth, agent_role = excluded.agent_role, "
        "label = excluded.label, previous_response_id = excluded.previous_response_id, "
        "progress = excluded.progress, step = excluded.step, extra_steps = excluded.extra_steps, "
        "todos_json = excluded.todos_json, pending_json = excluded.pending_json, "
        "partial_outputs_json = excluded.partial_outputs_json, model_messages_json = excluded.model_messages_json, "
        "last_input_tokens = excluded.last_input_tokens, color = excluded.color, "
        "category_id = excluded.category_id, updated_at = excluded.updated_at",
        {s.instance_id, s.parent_id, s.title, s.status, s.model_id, s.model, s.workspace, s.depth, s.agent_role,
         s.label, s.previous_response_id, s.progress, s.step, s.extra_steps, s.todos_json, s.pending_json,
         s.partial_outputs_json, s.model_messages_json, s.last_input_tokens, s.color, s.category_id,
         FormatTime(s.created_at), FormatTime(s.updated_at)});
    if (!r) return kit::Fail(Logged(r.error(), "upsert history session {}", s.instance_id));
    return {};
  }

  // Leaves updated_at alone, so a new colour doesn't move the session in lists ordered by that
  // column. An id without a row changes nothing and still succeeds.
  kit::Status SetColor(const kit::Context& ctx, std::string_view id, std::string_view color) override {
    if (id.empty()) return kit::Fail("instance id is required");
    auto r = conn_->Exec(ctx, "UPDATE call_sessions SET color = ? WHERE instance_id = ?", {color, id});
    if (!r) return kit::Fail(Logged(r.error(), "set history session color {}", id));
    return {};
  }

  // Writes one column without the validation and JSON parsing of a full upsert. As in SetColor,
  // updated_at stays and an unknown id is no error.
  kit::Status UpdateProgress(const kit::Context& ctx, std::string_view id, std::string_view progress) override {
    if (id.empty()) return kit::Fail("instance id is required");
    auto r = conn_->Exec(ctx, "UPDATE call_sessions SET progress = ? WHERE instance_id = ?", {progress, id});
    if (!r) return kit::Fail(Logged(r.error(), "update history session progress {}", id));
    return {};
  }

  kit::Result<HistorySession> GetSession(const kit::Context& ctx, std::string_view id) override {
    if (id.empty()) return kit::Fail("instance id is required");
    HistorySession s;
    // The LEFT JOIN keeps a session that has no records yet. GROUP BY is needed even for one id:
    // without it an aggregate query returns a row when nothing matches, and the ErrNoRows case
    // below would never occur.
    auto st = conn_->QueryRow(
        ctx,
        fmt::format("SELECT {}, {} FROM call_sessions s LEFT JOIN call_records r ON r.instance_id = s.instance_id "
                    "WHERE s.instance_id = ? GROUP BY s.instance_id",
                    kSessionColumns, kDerivedColumns),
        {id}, [&](const Row& row) -> kit::Status {
          auto r = ScanSession(row);
          if (!r) return kit::Fail(r.error());
          s = std::move(*r);
          return {};
        });
    if (!st) {
      if (st.error() == ErrNoRows) return kit::Fail(ErrHistorySessionNotFound);
      return kit::Fail(Logged(st.error(), "get history session {}", id));
    }
    return s;
  }

  // Joins the records of every session to count them, so its cost grows with the whole history.
  // ListAllSessionRows gives the same sessions without the counts.
  kit::Result<std::vector<HistorySession>> ListAllSessions(const kit::Context& ctx) override {
    auto rows = conn_->Query(
        ctx, fmt::format("SELECT {}, {} FROM call_sessions s LEFT JOIN call_records r ON r.instance_id = s.instance_id "
                         "GROUP BY s.instance_id ORDER BY s.updated_at DESC",
                         kSessionColumns, kDerivedColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list history sessions"));
    return ReadSessions(*rows, "iterate history sessions");
  }

  // Works in steps: build the filter, count all matches, read one page with its derived counts,
  // then add snippets if there was a search text. The count and the page use the same where and
  // args.
  kit::Result<HistoryListResult> QuerySessions(const kit::Context& ctx, const HistoryListQuery& q) override {
    if (q.limit < 1) return kit::Fail("limit must be > 0");
    if (q.limit > 100) return kit::Fail("limit must be <= 100");
    if (q.offset < 0) return kit::Fail("offset must be >= 0");
    std::string role(kit::TrimSpace(q.role));
    std::string parent(kit::TrimSpace(q.parent_id));
    std::string text(kit::TrimSpace(q.query));

    std::vector<std::string> conds;
    Args args;
    // A blank role means main sessions, not all roles. As this branch or the next always adds a
    // condition, conds is never empty.
    if (role.empty()) {
      conds.push_back("s.agent_role = 'main'");
    } else if (KnownRole(role)) {
      conds.push_back("s.agent_role = ?");
      args.push_back(role);
    } else {
      return kit::Fail("role must be main, sub, scheduled, onboarding, or app");
    }
    if (!parent.empty()) {
      // ValidateSession keeps main sessions from having a parent, so an explicit request for both
      // is reported as an error and not answered with an empty list.
      if (role == "main") return kit::Fail("parent_id cannot be combined with role=main");
      conds.push_back("s.parent_id = ?");
      args.push_back(parent);
    }
    std::string pattern;
    // Three placeholders, so the pattern is pushed three times. EXISTS is used in place of a join
    // so that a session with many matching messages still counts once in COUNT(*).
    if (!text.empty()) {
      pattern = fmt::format("%{}%", EscapeLike(text));
      conds.push_back(
          "(s.title LIKE ? ESCAPE '\\' OR s.label LIKE ? ESCAPE '\\' OR EXISTS (SELECT 1 FROM call_records m "
          "WHERE m.instance_id = s.instance_id AND m.kind = 'message' AND m.content LIKE ? ESCAPE '\\'))");
      args.push_back(pattern);
      args.push_back(pattern);
      args.push_back(pattern);
    }
    std::string where;
    // Role "sub", parent "p1" and text "fix" give " WHERE s.agent_role = ? AND s.parent_id = ? AND
    // (…)" with the args sub, p1 and three times "%fix%". The order of args must stay the order of
    // conds.
    for (size_t i = 0; i < conds.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + conds[i];

    HistoryListResult out;
    out.limit = q.limit;
    out.offset = q.offset;
    auto st = conn_->QueryRow(ctx, "SELECT COUNT(*) FROM call_sessions s" + where, args,
                              [&](const Row& row) -> kit::Status {
                                out.total = row.Int64(0);
                                return {};
                              });
    if (!st) return kit::Fail(Logged(st.error(), "count history sessions"));

    // The page is chosen first, so that the counts join only its sessions.
    Args page = args;
    // The limit and offset placeholders follow the filter inside the subquery, so their values go
    // last.
    page.push_back(q.limit);
    page.push_back(q.offset);
    // The subquery is named s again so that kSessionColumns fits the outer query. The order is
    // stated twice because the inner one picks the page, while grouping is free to reorder the
    // rows.
    auto rows = conn_->Query(
        ctx, fmt::format("SELECT {}, {} FROM (SELECT * FROM call_sessions s{} ORDER BY s.updated_at DESC "
                         "LIMIT ? OFFSET ?) s LEFT JOIN call_records r ON r.instance_id = s.instance_id "
                         "GROUP BY s.instance_id ORDER BY s.updated_at DESC",
                         kSessionColumns, kDerivedColumns, where),
        page);
    if (!rows) return kit::Fail(Logged(rows.error(), "list history sessions"));
    auto items = ReadSessions(*rows, "iterate history sessions");
    if (!items) return kit::Fail(items.error());
    // The snippet search below is another statement on the same connection, so this one is ended
    // first.
    rows->Close();
    out.items = std::move(*items);
    // An empty page would give that search an empty IN list and has nothing to fill in, so it is
    // skipped.
    if (!text.empty() && !out.items.empty()) {
      if (auto st2 = AttachMessageSnippets(ctx, out.items, pattern, text); !st2) return kit::Fail(st2.error());
    }
    return out;
  }

  kit::Status DeleteSessions(const kit::Context& ctx, const std::vector<std::string>& ids) override {
    if (ids.empty()) return kit::Fail("ids are required");
    // This check matters beyond tidiness: top-level sessions are stored with an empty parent_id,
    // so an empty id would make ExpandSessionTree collect all of them, with their children, for
    // deletion.
    for (const auto& id : ids) {
      if (id.empty()) return kit::Fail("instance id is required");
    }
    // Deleting a session takes all its descendants along. Ids without a session stay in the list
    // and simply match no rows.
    auto all = ExpandSessionTree(ctx, ids);
    if (!all) return kit::Fail(all.error());
    auto tx = conn_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin delete history sessions"));
    // With 1200 ids the chunks are 500, 500 and 200. All chunks run in one transaction, and an
    // early return leaves before Commit.
    for (size_t i = 0; i < all->size(); i += kInChunk) {
      size_t n = std::min(kInChunk, all->size() - i);
      Args chunk(all->begin() + static_cast<ptrdiff_t>(i), all->begin() + static_cast<ptrdiff_t>(i + n));
      auto r = tx->Exec(ctx, fmt::format("DELETE FROM call_records WHERE instance_id IN ({})", SQLInArgs(n)), chunk);
      if (!r) return kit::Fail(Logged(r.error(), "delete history records"));
      // A table name can't be a bound parameter, so it is formatted in, from this fixed pair.
      // These tables hold the requests stored in parts and are keyed by instance, so they take the
      // same chunk.
      for (const char* table : {"call_request_pieces", "call_request_items"}) {
        auto p = tx->Exec(ctx, fmt::format("DELETE FROM {} WHERE instance_id IN ({})", table, SQLInArgs(n)), chunk);
        if (!p) return kit::Fail(Logged(p.error(), "delete history requests"));
      }
    }
    for (size_t i = 0; i < all->size(); i += kInChunk) {
      size_t n = std::min(kInChunk, all->size() - i);
      Args chunk(all->begin() + static_cast<ptrdiff_t>(i), all->begin() + static_cast<ptrdiff_t>(i + n));
      auto r = tx->Exec(ctx, fmt::format("DELETE FROM call_sessions WHERE instance_id IN ({})", SQLInArgs(n)), chunk);
      if (!r) return kit::Fail(Logged(r.error(), "delete history sessions"));
    }
    auto committed = tx->Commit();
    // Comes before the check of the commit, so parts_ drops these instances whichever way the
    // commit went and doesn't go on from rows that may be gone.
    parts_.Forget(*all);
    if (!committed) return kit::Fail(Logged(committed.error(), "commit delete history sessions"));
    return {};
  }

  // ---- records

  kit::Status InsertRecord(const kit::Context& ctx, const HistoryRecord& r) override {
    if (auto st = ValidateRecord(r); !st) return st;
    // Without a request there is one statement and nothing for parts_ to do, so neither the lock
    // nor a transaction is needed.
    if (r.request_json.empty()) {
      auto res = conn_->Exec(ctx, kInsertRecord, RecordArgs(r, ""));
      if (!res) return kit::Fail(Logged(res.error(), "insert history record {}", r.id));
      return {};
    }
    // Held until after parts_.Commit, so that no other insert can work from parts_ between this
    // one's writes and the moment parts_ learns of them.
    kit::MutexLock wl(parts_.WriteLock());
    RequestParts::Pending pending;
    // The record and the parts of its request go into one transaction, so a stored layout never
    // points at parts that failed to be written.
    auto st = InOneTx(Target(conn_), ctx, "insert history record",
                      [&](Target db) {
                        // Runs on this thread, within wl's scope.
                        parts_.WriteLock().AssertHeld();
                        return InsertOne(db, ctx, r, pending);
                      });
    // On failure pending is dropped without a commit, and the instance is forgotten as well.
    if (!st) {
      parts_.Forget({r.instance_id});
      return st;
    }
    parts_.Commit(std::move(pending));
    return {};
  }

  kit::Status InsertRecords(const kit::Context& ctx, const std::vector<HistoryRecord>& records) override {
    // The whole batch is checked before the lock and the transaction, so one invalid record means
    // that none is stored.
    for (const auto& r : records) {
      if (auto st = ValidateRecord(r); !st) return st;
    }
    if (records.empty()) return {};
    // Taken even if no record has a request, because InsertOne requires it, and before Begin, so
    // the transaction isn't open while this thread waits for the lock.
    kit::MutexLock wl(parts_.WriteLock());
    RequestParts::Pending pending;
    // Covers the instances of the whole batch, including records not yet reached, since the
    // transaction fails as a whole. A failed Begin doesn't need it, as nothing has been stored by
    // then.
    auto forget = [&] {
      std::vector<std::string> ids;
      for (const auto& r : records) ids.push_back(r.instance_id);
      parts_.Forget(ids);
    };
    auto tx = conn_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin insert history records"));
    for (const auto& r : records) {
      // All records share the transaction and one Pending, so they are stored in the given order
      // and take effect together.
      if (auto st = InsertOne(Target(*tx), ctx, r, pending); !st) {
        forget();
        return st;
      }
    }
    if (auto st = tx->Commit(); !st) {
      forget();
      return kit::Fail(Logged(st.error(), "commit insert history records"));
    }
    parts_.Commit(std::move(pending));
    return {};
  }

  kit::Result<std::vector<HistoryRecord>> ListRecords(const kit::Context& ctx, std::string_view id) override {
    return ReadRecords(ctx, id, kRecordColumns);
  }

  // Here request_json is empty even for a record that has a request; GetRecordRequest fetches the
  // text of a single record.
  kit::Result<std::vector<HistoryRecord>> ListRecordsBrief(const kit::Context& ctx, std::string_view id) override {
    return ReadRecords(ctx, id, kRecordColumnsBrief);
  }

  kit::Result<std::string> GetRecordRequest(const kit::Context& ctx, std::string_view instance_id,
                                            std::string_view record_id) override {
    if (instance_id.empty()) return kit::Fail("instance id is required");
    std::string text, layout;
    // Both ids must match, so a record of another instance counts as not found.
    auto st = conn_->QueryRow(ctx, "SELECT request_json, request_parts FROM call_records WHERE id = ? AND instance_id = ?",
                              {record_id, instance_id}, [&](const Row& row) -> kit::Status {
                                text = row.Text(0);
                                layout = row.Text(1);
                                return {};
                              });
    if (!st) {
      if (st.error() == ErrNoRows) return kit::Fail(ErrHistoryRecordNotFound);
      return kit::Fail(Logged(st.error(), "get history record {}", record_id));
    }
    // Text kept whole is returned directly. If both columns are empty the record exists but has no
    // request, which has its own error; otherwise the layout tells Load how to join the parts. The
    // row has been read to its end by then, so Load can query the same connection.
    if (!text.empty()) return text;
    if (layout.empty()) return kit::Fail(ErrHistoryRequestNotFound);
    return RequestParts::Load(Target(conn_), ctx, instance_id, layout);
  }

  // The constants fill positions 23 to 26 so that ScanSession can be reused. Zero counts and empty
  // tool names from this method therefore mean "not counted", not "none".
  kit::Result<std::vector<HistorySession>> ListAllSessionRows(const kit::Context& ctx) override {
    auto rows = conn_->Query(
        ctx, fmt::format("SELECT {}, 0, 0, 0, '' FROM call_sessions s ORDER BY s.updated_at DESC", kSessionColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list history sessions"));
    return ReadSessions(*rows, "iterate history sessions");
  }

  // Reads only the columns a message is made of, through the instance's
  // index, leaving step request snapshots and other kinds on disk.
  kit::Result<std::vector<HistoryRecord>> ListMessageRecords(const kit::Context& ctx, std::string_view id) override {
    if (id.empty()) return kit::Fail("instance id is required");
    auto rows = conn_->Query(ctx,
                             "SELECT id, role, content, reasoning_content, tool_name, tool_call_id, arguments, "
                             "output, created_at FROM call_records WHERE instance_id = ? AND kind = 'message' "
                             "ORDER BY created_at, id",
                             {id});
    if (!rows) return kit::Fail(Logged(rows.error(), "list history messages {}", id));
    std::vector<HistoryRecord> out;
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate history messages {}", id));
      if (!*next) break;
      const Row& row = rows->row();
      // The instance and kind are known from the query and filled in without being read. Fields
      // that aren't selected, such as model, step and the token counts, keep their defaults.
      HistoryRecord& r = out.emplace_back();
      r.id = row.Text(0);
      r.instance_id = std::string(id);
      r.kind = "message";
      r.role = row.Text(1);
      r.content = row.Text(2);
      r.reasoning_content = row.Text(3);
      r.tool_name = row.Text(4);
      r.tool_call_id = row.Text(5);
      r.arguments = row.Text(6);
      r.output = row.Text(7);
      std::string created = row.Text(8);
      auto c = ParseTime(created);
      if (!c) return kit::Fail(Logged(c.error(), "parse history record created_at {}", kit::Quote(created)));
      r.created_at = *c;
    }
    // As ListRecords: the stored text misorders fractions within a second.
    std::stable_sort(out.begin(), out.end(), [](const HistoryRecord& a, const HistoryRecord& b) {
      // Ids decide between equal instants, so repeated reads give the same order.
      if (a.created_at != b.created_at) return a.created_at < b.created_at;
      return a.id < b.id;
    });
    return out;
  }

  // The caller chooses the instant at which today starts, and with it the time zone. SQL sums per
  // model and the loop adds the models up; with no step records the result is all zeros and has no
  // models.
  kit::Result<HistoryTokenUsage> TokenUsage(const kit::Context& ctx, const kit::Time& today_start) override {
    if (today_start.IsZero()) return kit::Fail("today start is required");
    // The bound compares by instant (see TimeKey), so a record stamped in the
    // first second of the day with a fraction still counts as today.
    std::string bound = TimeKey(today_start);
    // The key expression is formatted into the query three times through {0}, each time compared
    // with its own placeholder, which is why bound is passed three times.
    std::string key = TimeKeySQL("created_at");
    auto rows = conn_->Query(
        ctx,
        fmt::format("SELECT model, COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
                    "COALESCE(SUM(cached_tokens), 0), "
                    "COALESCE(SUM(CASE WHEN {0} >= ? THEN input_tokens ELSE 0 END), 0), "
                    "COALESCE(SUM(CASE WHEN {0} >= ? THEN output_tokens ELSE 0 END), 0), "
                    "COALESCE(SUM(CASE WHEN {0} >= ? THEN cached_tokens ELSE 0 END), 0) "
                    "FROM call_records WHERE kind = 'step' GROUP BY model "
                    "ORDER BY COALESCE(SUM(input_tokens), 0) + COALESCE(SUM(output_tokens), 0) DESC, model ASC",
                    key),
        {bound, bound, bound});
    if (!rows) return kit::Fail(Logged(rows.error(), "sum history token usage"));
    HistoryTokenUsage out;
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate history token usage"));
      if (!*next) break;
      const Row& row = rows->row();
      HistoryModelTokenUsage m;
      m.model = row.Text(0);
      m.total_input_tokens = row.Int64(1);
      m.total_output_tokens = row.Int64(2);
      m.total_cached_tokens = row.Int64(3);
      m.today_input_tokens = row.Int64(4);
      m.today_output_tokens = row.Int64(5);
      m.today_cached_tokens = row.Int64(6);
      // Cached tokens are reported beside the total and not added to it: 1000 input, 800 cached
      // and 50 output tokens make 1050. The SQL orders the models by this same sum, largest first,
      // then by name.
      m.total_tokens = m.total_input_tokens + m.total_output_tokens;
      m.today_tokens = m.today_input_tokens + m.today_output_tokens;
      out.total_input_tokens += m.total_input_tokens;
      out.total_output_tokens += m.total_output_tokens;
      out.total_cached_tokens += m.total_cached_tokens;
      out.today_input_tokens += m.today_input_tokens;
      out.today_output_tokens += m.today_output_tokens;
      out.today_cached_tokens += m.today_cached_tokens;
      out.models.push_back(std::move(m));
    }
    // Derived from the summed parts after the loop, so the overall totals agree with the sums over
    // models.
    out.total_tokens = out.total_input_tokens + out.total_output_tokens;
    out.today_tokens = out.today_input_tokens + out.today_output_tokens;
    return out;
  }

  kit::Result<HistoryInstanceTokenUsage> TokenUsageForInstance(const kit::Context& ctx,
                                                               std::string_view id) override {
    if (id.empty()) return kit::Fail("instance id is required");
    HistoryInstanceTokenUsage out;
    // An aggregate without GROUP BY always returns one row, so an unknown instance gives zeros and
    // not an error. The id is bound twice, for the subquery and for the outer filter. Steps 1 and
    // 2 with 100 and 150 input tokens give input_tokens 250, last_step 2 and last_input_tokens
    // 150, the input of the latest step alone.
    auto st = conn_->QueryRow(
        ctx,
        "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), COALESCE(SUM(cached_tokens), 0), "
        "COALESCE(MAX(step), 0), COALESCE((SELECT input_tokens FROM call_records WHERE instance_id = ? AND "
        "kind = 'step' ORDER BY step DESC LIMIT 1), 0) FROM call_records WHERE instance_id = ? AND kind = 'step'",
        {id, id}, [&](const Row& row) -> kit::Status {
          out.input_tokens = row.Int64(0);
          out.output_tokens = row.Int64(1);
          out.cached_tokens = row.Int64(2);
          out.last_step = row.Int(3);
          out.last_input_tokens = row.Int64(4);
          return {};
        });
    if (!st) return kit::Fail(Logged(st.error(), "sum history token usage for {}", id));
    out.total_tokens = out.input_tokens + out.output_tokens;
    return out;
  }

 private:
  // expandSessionTree: the given ids (repeats dropped), then their children by
  // parent_id, level by level.
  kit::Result<std::vector<std::string>> ExpandSessionTree(const kit::Context& ctx,
                                                          const std::vector<std::string>& ids) {
    // The list all is the result, frontier the level whose children are looked up next. If a has
    // children b and c, and b has child d, then asking for a gives a, b, c and finally d.
    std::vector<std::string> all;
    std::set<std::string> seen;
    std::vector<std::string> frontier;
    for (const auto& id : ids) {
      if (seen.insert(id).second) {
        all.push_back(id);
        frontier.push_back(id);
      }
    }
    // An id enters a level only when seen didn't have it yet, so the loop ends even if parent
    // links form a circle, and an id given together with its ancestor appears once.
    while (!frontier.empty()) {
      std::vector<std::string> next_level;
      for (size_t i = 0; i < frontier.size(); i += kInChunk) {
        size_t n = std::min(kInChunk, frontier.size() - i);
        Args chunk(frontier.begin() + static_cast<ptrdiff_t>(i), frontier.begin() + static_cast<ptrdiff_t>(i + n));
        auto rows = conn_->Query(
            ctx, fmt::format("SELECT instance_id FROM call_sessions WHERE parent_id IN ({})", SQLInArgs(n)), chunk);
        if (!rows) return kit::Fail(Logged(rows.error(), "expand history session tree"));
        // Reads the chunk's rows to the end before the next chunk is queried.
        while (true) {
          auto next = rows->Next();
          if (!next) return kit::Fail(Logged(next.error(), "iterate history child sessions"));
          if (!*next) break;
          std::string child = rows->row().Text(0);
          if (seen.insert(child).second) {
            all.push_back(child);
            next_level.push_back(std::move(child));
          }
        }
      }
      frontier = std::move(next_level);
    }
    return all;
  }

  // attachMessageSnippets: each session's newest matching message decides
  // its snippet, even when that snippet is "".
  kit::Status AttachMessageSnippets(const kit::Context& ctx, std::vector<HistorySession>& page,
                                    const std::string& pattern, const std::string& text) {
    // The page's ids fill the IN list and the pattern follows as the last placeholder. There is no
    // split into chunks because QuerySessions allows at most 100 sessions per page, so 101
    // parameters at most.
    Args args;
    for (const auto& s : page) args.push_back(s.instance_id);
    args.push_back(pattern);
    auto rows = conn_->Query(ctx,
                             fmt::format("SELECT instance_id, content FROM call_records WHERE kind = 'message' AND "
                                         "instance_id IN ({}) AND content LIKE ? ESCAPE '\\' ORDER BY {} DESC, id DESC",
                                         SQLInArgs(page.size()), TimeKeySQL("created_at")),
                             args);
    if (!rows) return kit::Fail(Logged(rows.error(), "search history message snippets"));
    std::set<std::string> done;
    std::map<std::string, std::string> snippets;
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate history message snippets"));
      if (!*next) break;
      std::string id = rows->row().Text(0);
      // Rows come newest first across all sessions, so the first row of an id is its newest match
      // and later ones are skipped. From the rows a/m9, b/m7, a/m3, session a takes m9.
      if (!done.insert(id).second) continue;
      snippets[id] = HistorySnippet(rows->row().Text(1), text);
    }
    for (auto& s : page) {
      // A session found by its title or label alone has no entry here, and its snippet is left as
      // it was.
      if (auto it = snippets.find(s.instance_id); it != snippets.end()) s.snippet = it->second;
    }
    return {};
  }

  // One record through db; a request is stored in parts where it cuts.
  kit::Status InsertOne(Target db, const kit::Context& ctx, const HistoryRecord& r, RequestParts::Pending& pending)
      REQUIRES(parts_.WriteLock()) {
    std::string layout;
    if (!r.request_json.empty()) {
      // A record already stored stays as it is, and so do the request logs.
      bool stored = false;
      // Asked before Store because the insert's OR IGNORE would come too late: the record would be
      // skipped, but its request parts would already be written. The query runs through db, so it
      // also sees a record with the same id stored earlier in the same batch.
      auto st = db.QueryRow(ctx, "SELECT 1 FROM call_records WHERE id = ?", {r.id}, [&](const Row&) -> kit::Status {
        stored = true;
        return {};
      });
      // ErrNoRows is the normal case of a new record; any other error stops the insert.
      if (!st && st.error() != ErrNoRows) return kit::Fail(Logged(st.error(), "insert history record {}", r.id));
      if (stored) return {};
      // An empty layout means that the request wasn't cut, and RecordArgs then keeps the whole
      // text in request_json.
      auto cut = parts_.Store(db, ctx, r.instance_id, r.request_json, pending);
      if (!cut) return kit::Fail(cut.error());
      layout = std::move(*cut);
    }
    auto res = db.Exec(ctx, kInsertRecord, RecordArgs(r, layout));
    if (!res) return kit::Fail(Logged(res.error(), "insert history record {}", r.id));
    return {};
  }

  // The instance's records in time order through the given column list;
  // requests stored in parts are joined after the rows are read.
  kit::Result<std::vector<HistoryRecord>> ReadRecords(const kit::Context& ctx, std::string_view id,
                                                      const char* columns) {
    if (id.empty()) return kit::Fail("instance id is required");
    auto rows = conn_->Query(
        ctx, fmt::format("SELECT {} FROM call_records WHERE instance_id = ? ORDER BY created_at, id", columns), {id});
    if (!rows) return kit::Fail(Logged(rows.error(), "list history records {}", id));
    std::vector<HistoryRecord> out;
    // Pairs a record's index in out with its layout. An index stays valid while out grows, where a
    // pointer to the record would not.
    std::vector<std::pair<size_t, std::string>> layouts;
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate history records {}", id));
      if (!*next) break;
      std::string layout;
      auto r = ScanRecord(rows->row(), &layout);
      if (!r) return kit::Fail(r.error());
      if (!layout.empty()) layouts.emplace_back(out.size(), std::move(layout));
      out.push_back(std::move(*r));
    }
    // Load queries the same connection, so the record rows are closed first.
    rows->Close();
    // Must come before the sort, because the indexes refer to the order in which the rows were
    // read. With the brief columns the list is empty and nothing is loaded.
    for (auto& [i, layout] : layouts) {
      auto text = RequestParts::Load(Target(conn_), ctx, id, layout);
      if (!text) return kit::Fail(text.error());
      out[i].request_json = std::move(*text);
    }
    // Stored times drop trailing zeros, so their text misorders records of
    // one second ("05.5Z" before "05Z"); the instance is rebuilt from this
    // order, so order by the instant itself, then by id.
    std::stable_sort(out.begin(), out.end(), [](const HistoryRecord& a, const HistoryRecord& b) {
      if (a.created_at != b.created_at) return a.created_at < b.created_at;
      return a.id < b.id;
    });
    return out;
  }

  std::shared_ptr<Conn> conn_;
  // State shared by all inserts through this object; its own write lock guards it, as the REQUIRES
  // on InsertOne states.
  RequestParts parts_;
};

// Tab, line feed and the like are control characters in Unicode, not separators, so the category
// test would miss them and they are listed. Below 0x100 the list is complete; above it the
// separator categories decide, so U+3000 counts as white space and the zero-width U+200B doesn't.
bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  if (r < 0x100) return false;
  auto cat = utf8proc_category(r);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

// historySnippet: the content with white space collapsed, the first hit of
// the query (Unicode lower case on both sides) between 「 and 」, up to 24
// characters on each side, "…" where the content was cut.
std::string HistorySnippet(std::string_view content, std::string_view query) {
  std::string text;
  text.reserve(content.size());
  bool pending_space = false;
  for (size_t i = 0; i < content.size();) {
    // The loop header has no increment: DecodeRune moves i past the character it read. Bytes that
    // don't decode become U+FFFD, so the snippet is valid UTF-8.
    int32_t r = kit::DecodeRune(content, i);
    if (r < 0) r = 0xFFFD;
    if (IsSpaceRune(r)) {
      // A space is only noted here and written before the next visible character, and not at all
      // while text is empty. So leading and trailing space vanish and a run becomes one space: "
      // a \n b " gives "a b".
      pending_space = !text.empty();
      continue;
    }
    if (pending_space) text.push_back(' ');
    pending_space = false;
    kit::AppendRune(text, r);
  }
  return kit::SnippetAround(text, kit::TrimSpace(query));
}

// Fallback for repositories that don't override it: reads every record and filters, keeping the
// order of ListRecords. sqliteHistory overrides this and the two below with narrower queries.
kit::Result<std::vector<HistoryRecord>> HistoryRepository::ListMessageRecords(const kit::Context& ctx,
                                                                              std::string_view instance_id) {
  auto records = ListRecords(ctx, instance_id);
  if (!records) return kit::Fail(records.error());
  std::erase_if(*records, [](const HistoryRecord& r) { return r.kind != "message"; });
  return std::move(*records);
}

kit::Result<std::vector<HistoryRecord>> HistoryRepository::ListRecordsBrief(const kit::Context& ctx,
                                                                            std::string_view instance_id) {
  auto records = ListRecords(ctx, instance_id);
  if (!records) return kit::Fail(records.error());
  // The requests are read and then dropped, so the result has the shape of a brief list but saves
  // no reading.
  for (auto& r : *records) r.request_json.clear();
  return std::move(*records);
}

// Searches the instance's full list and keeps the same two errors apart as the SQLite version: a
// record without a request, and no such record in this instance.
kit::Result<std::string> HistoryRepository::GetRecordRequest(const kit::Context& ctx, std::string_view instance_id,
                                                             std::string_view record_id) {
  auto records = ListRecords(ctx, instance_id);
  if (!records) return kit::Fail(records.error());
  for (auto& r : *records) {
    if (r.id != record_id) continue;
    if (r.request_json.empty()) return kit::Fail(ErrHistoryRequestNotFound);
    return std::move(r.request_json);
  }
  return kit::Fail(ErrHistoryRecordNotFound);
}

// The class is local to this file, so callers get it only through this function and the interface.
// The repository shares ownership of conn and keeps it alive.
std::shared_ptr<HistoryRepository> NewSQLiteHistory(std::shared_ptr<Conn> conn) {
  return std::make_shared<sqliteHistory>(std::move(conn));
}

}  // namespace harness::persist
