// sqliteAgentProfiles: sub-agent profiles with their four JSON list columns.
#include "harness/persist/agent_profiles.h"

#include "harness/persist/mcp.h"
#include "harness/persist/rules.h"
#include "harness/persist/skills.h"
#include "harness/persist/store.h"
#include "kit/json.h"

namespace harness::persist {

namespace {

using internal::sqlite::ErrNoRows;

// The order is a contract: ScanAgentProfile reads these 13 columns by index 0 to 12, and Create
// binds its 13 values in the same sequence. A column that is added or moved must change in all
// three places.
constexpr const char* kProfileColumns =
    "id, name, description, capabilities_json, model_id, system_prompt, enabled, source, tool_names_json, "
    "skill_ids_json, mcp_ids_json, created_at, updated_at";

// Runs before any SQL in Create and Update and reports the first rule that fails. An empty
// model_id or system_prompt is accepted.
kit::Status ValidateAgentProfile(const AgentProfile& p) {
  if (p.id.empty()) return kit::Fail("agent profile id is required");
  if (p.name.empty()) return kit::Fail("agent profile name is required");
  if (p.description.empty()) return kit::Fail("agent profile description is required");
  if (p.source != "app" && p.source != "system") {
    return kit::Failf("agent profile source must be {} or {}", "app", "system");
  }
  // The four list checks ask whether the list is present, not whether it has entries: an empty
  // list passes, an absent one is refused.
  if (!p.capabilities) return kit::Fail("agent profile capabilities is required");
  if (!p.tool_names) return kit::Fail("agent profile tool_names is required");
  if (!p.skill_ids) return kit::Fail("agent profile skill_ids is required");
  if (!p.mcp_ids) return kit::Fail("agent profile mcp_ids is required");
  if (p.created_at.IsZero()) return kit::Fail("agent profile created_at is required");
  if (p.updated_at.IsZero()) return kit::Fail("agent profile updated_at is required");
  return {};
}

// encodeStringSlice: an absent list is written as "[]".
std::string EncodeStringSlice(const StringList& list) {
  // Starts as an explicit array, because a default JSON value would be written as null, which
  // DecodeStringSlice refuses. Create and Update validate first, so from them the list is present.
  kit::JSON arr = kit::JSON::array();
  if (list) {
    for (const auto& s : *list) arr.push_back(s);
  }
  return kit::Dump(arr);
}

// Strict counterpart of EncodeStringSlice: blank text, null, a non-array and an array with any
// non-text element are all errors that name the column. "[]" gives an empty list, while ["a", 1]
// fails as a whole and does not return "a".
kit::Result<std::vector<std::string>> DecodeStringSlice(std::string_view column, const std::string& text) {
  std::string_view t = kit::TrimSpace(text);
  if (t.empty()) return kit::Failf("{} is required", column);
  // Checked before parsing so that null gets its own message; it is valid JSON and would otherwise
  // end in the general "cannot decode" error.
  if (t == "null") return kit::Failf("{} must be a JSON array, not null", column);
  auto v = kit::ParseJSON(t);
  // Filled in by whichever branch fails. A good array returns inside the last branch, so the final
  // line is reached only with a real cause.
  kit::Error cause("");
  if (!v) {
    cause = v.error();
  } else if (!v->is_array()) {
    cause = kit::Errorf("cannot decode {} into a list of texts", kit::JSONTypeName(*v));
  } else {
    std::vector<std::string> out;
    for (const auto& el : *v) {
      if (!el.is_string()) {
        cause = kit::Errorf("cannot decode {} into a text", kit::JSONTypeName(el));
        return kit::Fail(Logged(cause, "unmarshal {}", column));
      }
      out.push_back(el.get<std::string>());
    }
    return out;
  }
  return kit::Fail(Logged(cause, "unmarshal {}", column));
}

// Turns one row, selected with kProfileColumns, into a profile. The first list or time that can't
// be read fails the whole row, so callers don't get a half-filled profile.
kit::Result<AgentProfile> ScanAgentProfile(const Row& row) {
  AgentProfile p;
  p.id = row.Text(0);
  p.name = row.Text(1);
  p.description = row.Text(2);
  std::string caps = row.Text(3);
  p.model_id = row.Text(4);
  p.system_prompt = row.Text(5);
  int64_t enabled = row.Int64(6);
  p.source = row.Text(7);
  std::string tools = row.Text(8);
  std::string skills = row.Text(9);
  std::string mcps = row.Text(10);
  std::string created = row.Text(11);
  std::string updated = row.Text(12);
  auto c = DecodeStringSlice("capabilities_json", caps);
  if (!c) return kit::Fail(c.error());
  auto t = DecodeStringSlice("tool_names_json", tools);
  if (!t) return kit::Fail(t.error());
  auto s = DecodeStringSlice("skill_ids_json", skills);
  if (!s) return kit::Fail(s.error());
  auto m = DecodeStringSlice("mcp_ids_json", mcps);
  if (!m) return kit::Fail(m.error());
  p.capabilities = std::move(*c);
  p.tool_names = std::move(*t);
  p.skill_ids = std::move(*s);
  p.mcp_ids = std::move(*m);
  // Writes store 1 or 0; on reading, any nonzero number counts as enabled.
  p.enabled = enabled != 0;
  auto ct = ParseTime(created);
  if (!ct) return kit::Fail(Logged(ct.error(), "parse agent profile created_at {}", kit::Quote(created)));
  auto ut = ParseTime(updated);
  if (!ut) return kit::Fail(Logged(ut.error(), "parse agent profile updated_at {}", kit::Quote(updated)));
  p.created_at = *ct;
  p.updated_at = *ut;
  return p;
}

bool IsUniqueConstraint(const kit::Error& err) { return kit::Is(err, internal::sqlite::ErrUnique); }

// Runs its statements on a Target, which is either the store or an open transaction, so the same
// code serves both. The box is not used for profile data; it is kept to build the MCP repository
// in RunOn.
class sqliteAgentProfiles final : public AgentProfileRepository {
 public:
  sqliteAgentProfiles(Target db, std::shared_ptr<internal::secret::Box> box)
      : db_(std::move(db)), box_(std::move(box)) {}

  kit::Result<std::vector<AgentProfile>> List(const kit::Context& ctx) override {
    // Times are stored as text, so newest first depends on FormatTime writing texts that sort in
    // time order. Only the constant column list is formatted into the SQL.
    auto rows = db_.Query(ctx, fmt::format("SELECT {} FROM agent_profiles ORDER BY updated_at DESC", kProfileColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list agent profiles"));
    std::vector<AgentProfile> out;
    while (true) {
      // Next has three outcomes: an error, false at the end of the rows, and true with a row
      // ready. An error midway discards the profiles gathered so far.
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate agent profiles"));
      if (!*next) break;
      auto p = ScanAgentProfile(rows->row());
      // One unreadable row fails the whole list; it is not skipped.
      if (!p) return kit::Fail(p.error());
      out.push_back(std::move(*p));
    }
    return out;
  }

  kit::Result<AgentProfile> Get(const kit::Context& ctx, std::string_view id) override {
    AgentProfile p;
    // The callback fills p only when the row scans well, and p is returned only when the query
    // succeeded. A missing row is turned into ErrAgentProfileNotFound, which callers can tell
    // apart from a database error.
    auto st = db_.QueryRow(ctx, fmt::format("SELECT {} FROM agent_profiles WHERE id = ?", kProfileColumns), {id},
                           [&](const Row& row) -> kit::Status {
                             auto r = ScanAgentProfile(row);
                             if (!r) return kit::Fail(r.error());
                             p = std::move(*r);
                             return {};
                           });
    if (!st) {
      if (st.error() == ErrNoRows) return kit::Fail(ErrAgentProfileNotFound);
      return kit::Fail(Logged(st.error(), "get agent profile {}", id));
    }
    return p;
  }

  kit::Result<std::optional<std::string>> IDByName(const kit::Context& ctx, std::string_view name) override {
    std::optional<std::string> id;
    auto st = db_.QueryRow(ctx, "SELECT id FROM agent_profiles WHERE name = ?", {name},
                           [&](const Row& row) -> kit::Status {
                             id = row.Text(0);
                             return {};
                           });
    // No matching row is a normal answer here, unlike in Get: id stays unset and the call
    // succeeds.
    if (!st && st.error() != ErrNoRows) return kit::Fail(Logged(st.error(), "find agent profile {}", kit::Quote(name)));
    return id;
  }

  kit::Status Create(const kit::Context& ctx, const AgentProfile& p) override {
    if (auto st = ValidateAgentProfile(p); !st) return st;
    // The values must follow the order of kProfileColumns, since the placeholders carry no names.
    auto r = db_.Exec(
        ctx, fmt::format("INSERT INTO agent_profiles ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kProfileColumns),
        {p.id, p.name, p.description, EncodeStringSlice(p.capabilities), p.model_id, p.system_prompt,
         p.enabled ? 1 : 0, p.source, EncodeStringSlice(p.tool_names), EncodeStringSlice(p.skill_ids),
         EncodeStringSlice(p.mcp_ids), FormatTime(p.created_at), FormatTime(p.updated_at)});
    if (!r) {
      kit::Error err = Logged(r.error(), "create agent profile");
      // The check uses the raw database error, which is also kept as the cause of the new one, so
      // callers get a readable message without losing the origin.
      if (IsUniqueConstraint(r.error())) {
        return kit::Fail(kit::Error(fmt::format("agent profile name {} already exists", kit::Quote(p.name)),
                                    {r.error()}));
      }
      return kit::Fail(err);
    }
    return {};
  }

  kit::Status Update(const kit::Context& ctx, const AgentProfile& p) override {
    if (auto st = ValidateAgentProfile(p); !st) return st;
    // created_at is not among the columns set, so the stored creation time survives whatever p
    // holds, though validation still wants it filled. The id is bound last, for the WHERE.
    auto r = db_.Exec(ctx,
                      "UPDATE agent_profiles SET name = ?, description = ?, capabilities_json = ?, model_id = ?, "
                      "system_prompt = ?, enabled = ?, source = ?, tool_names_json = ?, skill_ids_json = ?, "
                      "mcp_ids_json = ?, updated_at = ? WHERE id = ?",
                      {p.name, p.description, EncodeStringSlice(p.capabilities), p.model_id, p.system_prompt,
                       p.enabled ? 1 : 0, p.source, EncodeStringSlice(p.tool_names), EncodeStringSlice(p.skill_ids),
                       EncodeStringSlice(p.mcp_ids), FormatTime(p.updated_at), p.id});
    if (!r) {
      kit::Error err = Logged(r.error(), "update agent profile {}", p.id);
      if (IsUniqueConstraint(r.error())) {
        return kit::Fail(kit::Error(fmt::format("agent profile name {} already exists", kit::Quote(p.name)),
                                    {r.error()}));
      }
      return kit::Fail(err);
    }
    // SQLite counts the rows matched by the WHERE, even if their values stay the same, so 0 means
    // that no profile has this id.
    if (r->changes == 0) return kit::Fail(ErrAgentProfileNotFound);
    return {};
  }

  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    auto r = db_.Exec(ctx, "DELETE FROM agent_profiles WHERE id = ?", {id});
    if (!r) return kit::Fail(Logged(r.error(), "delete agent profile {}", id));
    // Deleting is not silent about a missing row: a second delete of the same id returns not
    // found.
    if (r->changes == 0) return kit::Fail(ErrAgentProfileNotFound);
    return {};
  }

  kit::Status Atomically(const kit::Context& ctx,
                         const std::function<kit::Status(const AgentProfileTx&)>& fn) override {
    // RunOn has to use the Target passed to the lambda, which belongs to the transaction. With db_
    // the writes of fn would go through the Target this repository was made with.
    return InOneTx(db_, ctx, "agent profile", [&](const Target& db) { return RunOn(db, fn); });
  }

 private:
  // Builds a fresh set of repositories over one Target, so that what fn writes through any of them
  // shares a transaction.
  kit::Status RunOn(const Target& db, const std::function<kit::Status(const AgentProfileTx&)>& fn) {
    // These four live only until fn returns, and AgentProfileTx holds just references and a
    // pointer to them, so fn must not keep them. The nested repository carries the transaction's
    // Target, so an Atomically called on it starts from there.
    sqliteAgentProfiles profiles(db, box_);
    auto skills = NewSQLiteSkills(db);
    auto mcp = NewSQLiteMCP(db, box_);
    auto rules = NewSQLiteRules(db);
    return fn(AgentProfileTx{profiles, *skills, *mcp, rules.get()});
  }

  Target db_;
  std::shared_ptr<internal::secret::Box> box_;
};

}  // namespace

// The class is local to this source file, so other code obtains it here and sees only the
// AgentProfileRepository interface.
std::shared_ptr<AgentProfileRepository> NewSQLiteAgentProfiles(Target db, std::shared_ptr<internal::secret::Box> box) {
  return std::make_shared<sqliteAgentProfiles>(std::move(db), std::move(box));
}

}  // namespace harness::persist
