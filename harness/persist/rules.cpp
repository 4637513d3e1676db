// sqliteRules: named instruction texts.
#include "harness/persist/rules.h"

#include "harness/persist/store.h"

namespace harness::persist {

namespace {

using internal::sqlite::ErrNoRows;

// The SELECT statements and the INSERT share this list, so its order is a contract: ScanRule reads
// the columns by position and Create binds its values in the same order. Adding a column means
// changing both, and the placeholder count in Create.
constexpr const char* kRuleColumns = "id, name, content, enabled, source, created_at, updated_at";

// Runs before any SQL in Create and Update, and the first failed check decides the message.
// Uniqueness of the name is left to the table's UNIQUE constraint. Update needs created_at set
// too, although its statement does not write it.
kit::Status ValidateRule(const Rule& r) {
  if (r.id.empty()) return kit::Fail("rule id is required");
  if (r.name.empty()) return kit::Fail("rule name is required");
  if (r.content.empty()) return kit::Fail("rule content is required");
  if (r.source != "app" && r.source != "system") return kit::Failf("rule source must be {} or {}", "app", "system");
  if (r.created_at.IsZero()) return kit::Fail("rule created_at is required");
  if (r.updated_at.IsZero()) return kit::Fail("rule updated_at is required");
  return {};
}

// Turns a row selected with kRuleColumns into a Rule. A timestamp that does not parse fails the
// whole row, and since List returns that error, one bad row gives the caller an error and not a
// shorter list.
kit::Result<Rule> ScanRule(const Row& row) {
  Rule r;
  r.id = row.Text(0);
  r.name = row.Text(1);
  r.content = row.Text(2);
  r.enabled = row.Int64(3) != 0;
  r.source = row.Text(4);
  std::string created = row.Text(5);
  std::string updated = row.Text(6);
  auto c = ParseTime(created);
  if (!c) return kit::Fail(Logged(c.error(), "parse rule created_at {}", kit::Quote(created)));
  auto u = ParseTime(updated);
  if (!u) return kit::Fail(Logged(u.error(), "parse rule updated_at {}", kit::Quote(updated)));
  r.created_at = *c;
  r.updated_at = *u;
  return r;
}

// Works through a Target, the type by which Store in requests.h takes a transaction, so the same
// statements can run inside one.
class sqliteRules final : public RuleRepository {
 public:
  explicit sqliteRules(Target db) : db_(std::move(db)) {}

  kit::Result<std::vector<Rule>> List(const kit::Context& ctx) override {
    // The sort compares the stored text, so newest first holds as long as what FormatTime writes
    // sorts in time order.
    auto rows = db_.Query(ctx, fmt::format("SELECT {} FROM rules ORDER BY updated_at DESC", kRuleColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list rules"));
    std::vector<Rule> out;
    while (true) {
      // Next has three outcomes: an error, false once the rows are used up, and true with a row to
      // read.
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate rules"));
      if (!*next) break;
      auto r = ScanRule(rows->row());
      if (!r) return kit::Fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }

  kit::Result<Rule> Get(const kit::Context& ctx, std::string_view id) override {
    Rule rule;
    // The callback fills rule through its reference, and does so after the scan has succeeded.
    auto st = db_.QueryRow(ctx, fmt::format("SELECT {} FROM rules WHERE id = ?", kRuleColumns), {id},
                              [&](const Row& row) -> kit::Status {
                                auto r = ScanRule(row);
                                if (!r) return kit::Fail(r.error());
                                rule = std::move(*r);
                                return {};
                              });
    if (!st) {
      // A missing row becomes the repository's own error, so callers need not know SQLite's.
      if (st.error() == ErrNoRows) return kit::Fail(ErrRuleNotFound);
      return kit::Fail(Logged(st.error(), "get rule {}", id));
    }
    return rule;
  }

  kit::Status Create(const kit::Context& ctx, const Rule& r) override {
    if (auto st = ValidateRule(r); !st) return st;
    auto res = db_.Exec(ctx, fmt::format("INSERT INTO rules ({}) VALUES (?, ?, ?, ?, ?, ?, ?)", kRuleColumns),
                           {r.id, r.name, r.content, r.enabled ? 1 : 0, r.source, FormatTime(r.created_at),
                            FormatTime(r.updated_at)});
    if (!res) return kit::Fail(Logged(res.error(), "create rule"));
    return {};
  }

  kit::Status CreateAll(const kit::Context& ctx, const std::vector<Rule>& rules, size_t* failed_row) override {
    return CreateAllInOneTx<sqliteRules>(db_, ctx, "create rules", rules, failed_row);
  }

  kit::Status Update(const kit::Context& ctx, const Rule& r) override {
    if (auto st = ValidateRule(r); !st) return st;
    // Writes the columns other than id and created_at from r, so a caller changing one field must
    // pass the current values of the rest.
    auto res = db_.Exec(ctx,
                           "UPDATE rules SET name = ?, content = ?, enabled = ?, source = ?, updated_at = ? WHERE id = ?",
                           {r.name, r.content, r.enabled ? 1 : 0, r.source, FormatTime(r.updated_at), r.id});
    if (!res) return kit::Fail(Logged(res.error(), "update rule {}", r.id));
    // SQLite counts a matched row as changed even when the new values equal the old, so 0 means
    // that no row has this id.
    if (res->changes == 0) return kit::Fail(ErrRuleNotFound);
    return {};
  }

  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    auto res = db_.Exec(ctx, "DELETE FROM rules WHERE id = ?", {id});
    if (!res) return kit::Fail(Logged(res.error(), "delete rule {}", id));
    // Deleting the same id twice therefore gives ErrRuleNotFound the second time.
    if (res->changes == 0) return kit::Fail(ErrRuleNotFound);
    return {};
  }

 private:
  Target db_;
};

}  // namespace

std::shared_ptr<RuleRepository> NewSQLiteRules(Target db) {
  return std::make_shared<sqliteRules>(std::move(db));
}

}  // namespace harness::persist
