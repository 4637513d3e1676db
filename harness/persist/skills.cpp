// sqliteSkills: the skills table.
#include "harness/persist/skills.h"

#include "harness/persist/store.h"

namespace harness::persist {

namespace {

using internal::sqlite::ErrNoRows;

// Stores skills through a Target, so the same code runs on the shared connection or inside a
// transaction that a caller holds open. Create and Update first pass the skill through
// ValidateSkill, and reads rebuild it with ScanSkill, which takes the columns in the order listed
// here. Batch creation reuses Create for each row within one transaction. Update, Delete and Get
// report an unknown id as ErrSkillNotFound, without logging it.
constexpr const char* kSkillColumns =
    "id, name, description, content, path, scope, enabled, source, created_at, updated_at";

// Stops at the first failing rule, and runs before any SQL. path is not checked and may be empty.
kit::Status ValidateSkill(const Skill& s) {
  if (s.id.empty()) return kit::Fail("skill id is required");
  if (s.name.empty()) return kit::Fail("skill name is required");
  if (s.description.empty()) return kit::Fail("skill description is required");
  if (s.content.empty()) return kit::Fail("skill content is required");
  // An empty scope counts as global for this check only. The skill is not altered, so Create
  // stores the empty text and ScanSkill turns it into "global" on reading.
  std::string_view scope = s.scope.empty() ? std::string_view("global") : std::string_view(s.scope);
  if (scope != "global" && scope != "subagent") {
    return kit::Failf("skill scope must be {} or {}", kit::Quote("global"), kit::Quote("subagent"));
  }
  if (s.source != "app" && s.source != "system") return kit::Failf("skill source must be {} or {}", "app", "system");
  if (s.created_at.IsZero()) return kit::Fail("skill created_at is required");
  if (s.updated_at.IsZero()) return kit::Fail("skill updated_at is required");
  return {};
}

// Positions follow kSkillColumns. A time that does not parse fails the row and is logged here, so
// List returns the error without logging it again.
kit::Result<Skill> ScanSkill(const Row& row) {
  Skill s;
  s.id = row.Text(0);
  s.name = row.Text(1);
  s.description = row.Text(2);
  s.content = row.Text(3);
  s.path = row.Text(4);
  s.scope = row.Text(5);
  if (s.scope.empty()) s.scope = "global";
  // The flag is stored as an integer, written as 1 or 0; any non-zero value reads as enabled.
  s.enabled = row.Int64(6) != 0;
  s.source = row.Text(7);
  std::string created = row.Text(8);
  std::string updated = row.Text(9);
  auto c = ParseTime(created);
  if (!c) return kit::Fail(Logged(c.error(), "parse skill created_at {}", kit::Quote(created)));
  auto u = ParseTime(updated);
  if (!u) return kit::Fail(Logged(u.error(), "parse skill updated_at {}", kit::Quote(updated)));
  s.created_at = *c;
  s.updated_at = *u;
  return s;
}

class sqliteSkills final : public SkillRepository {
 public:
  explicit sqliteSkills(Target db) : db_(std::move(db)) {}

  // Writes through db_ alone, which lets CreateAllInOneTx run it on a repository built around a
  // transaction. The ten values follow the order of kSkillColumns.
  kit::Status Create(const kit::Context& ctx, const Skill& s) override {
    if (auto st = ValidateSkill(s); !st) return st;
    auto r = db_.Exec(ctx, fmt::format("INSERT INTO skills ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kSkillColumns),
                      {s.id, s.name, s.description, s.content, s.path, s.scope, s.enabled ? 1 : 0, s.source,
                       FormatTime(s.created_at), FormatTime(s.updated_at)});
    if (!r) return kit::Fail(Logged(r.error(), "create skill"));
    return {};
  }

  // With three skills of which the second is invalid, failed_row becomes 1 and the first insert is
  // rolled back. If only the commit fails, it becomes 3. On success it is left untouched. When db_
  // is already a transaction, nothing is rolled back here: the error goes to the caller, who
  // decides the fate of that transaction.
  kit::Status CreateAll(const kit::Context& ctx, const std::vector<Skill>& skills, size_t* failed_row) override {
    return CreateAllInOneTx<sqliteSkills>(db_, ctx, "create skills", skills, failed_row);
  }

  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    auto r = db_.Exec(ctx, "DELETE FROM skills WHERE id = ?", {id});
    if (!r) return kit::Fail(Logged(r.error(), "delete skill {}", id));
    if (r->changes == 0) return kit::Fail(ErrSkillNotFound);
    return {};
  }

  kit::Result<Skill> Get(const kit::Context& ctx, std::string_view id) override {
    Skill skill;
    auto st = db_.QueryRow(ctx, fmt::format("SELECT {} FROM skills WHERE id = ?", kSkillColumns), {id},
                           [&](const Row& row) -> kit::Status {
                             auto r = ScanSkill(row);
                             if (!r) return kit::Fail(r.error());
                             skill = std::move(*r);
                             return {};
                           });
    if (!st) {
      if (st.error() == ErrNoRows) return kit::Fail(ErrSkillNotFound);
      return kit::Fail(Logged(st.error(), "get skill {}", id));
    }
    return skill;
  }

  // Most recently updated first. A single unreadable row fails the call, so a caller gets either
  // the full list or an error.
  kit::Result<std::vector<Skill>> List(const kit::Context& ctx) override {
    auto rows = db_.Query(ctx, fmt::format("SELECT {} FROM skills ORDER BY updated_at DESC", kSkillColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list skills"));
    std::vector<Skill> out;
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate skills"));
      if (!*next) break;
      auto s = ScanSkill(rows->row());
      if (!s) return kit::Fail(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }

  // Replaces every column but id and created_at. ValidateSkill still demands a created_at, so the
  // caller has to pass a complete skill, usually one read earlier, and not just the changed
  // fields. The id is bound last, for the WHERE clause.
  kit::Status Update(const kit::Context& ctx, const Skill& s) override {
    if (auto st = ValidateSkill(s); !st) return st;
    auto r = db_.Exec(ctx,
                      "UPDATE skills SET name = ?, description = ?, content = ?, path = ?, scope = ?, enabled = ?, "
                      "source = ?, updated_at = ? WHERE id = ?",
                      {s.name, s.description, s.content, s.path, s.scope, s.enabled ? 1 : 0, s.source,
                       FormatTime(s.updated_at), s.id});
    if (!r) return kit::Fail(Logged(r.error(), "update skill {}", s.id));
    // No row matched the id; an update with unchanged values still counts its row and succeeds.
    if (r->changes == 0) return kit::Fail(ErrSkillNotFound);
    return {};
  }

 private:
  // When this wraps a transaction it holds a plain pointer to it, so the repository must not be
  // used after that transaction ends.
  Target db_;
};

}  // namespace

// A shared connection converts to Target implicitly, so callers can pass one directly; a
// transaction has to be wrapped explicitly.
std::shared_ptr<SkillRepository> NewSQLiteSkills(Target db) {
  return std::make_shared<sqliteSkills>(std::move(db));
}

}  // namespace harness::persist
