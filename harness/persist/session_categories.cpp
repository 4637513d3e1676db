// sqliteSessionCategories: the instance categories (session_categories) and
// the filing of instances (call_sessions.category_id) in them. A deletion
// moves children and instances to the parent in one transaction.
#include "harness/persist/history.h"
#include "harness/persist/store.h"

namespace harness::persist {

namespace {

using internal::sqlite::ErrNoRows;

// Stores a tree of categories, linked through parent_id, and records on each instance's row which
// category it is filed under. Reads of categories pass through ScanCategory, whose column
// positions follow the list below, and edits of a single category column pass through
// SetCategoryColumn. Deletion is the one operation that touches both tables, so it runs in a
// transaction, while the other writes are single statements on the shared connection. A missing
// row is reported as a plain "not found" error, and database failures are logged as they are
// returned.
constexpr const char* kCategoryColumns = "id, parent_id, title, color, created_at, updated_at";

// Reads columns by position, so the indexes must stay in step with kCategoryColumns. A time that
// does not parse fails the whole row. The failure is logged here with the quoted text, so callers
// can pass it on as it is.
kit::Result<SessionCategory> ScanCategory(const Row& row) {
  SessionCategory c;
  c.id = row.Text(0);
  c.parent_id = row.Text(1);
  c.title = row.Text(2);
  c.color = row.Text(3);
  std::string created = row.Text(4);
  std::string updated = row.Text(5);
  auto ct = ParseTime(created);
  if (!ct) return kit::Fail(Logged(ct.error(), "parse session category created_at {}", kit::Quote(created)));
  auto ut = ParseTime(updated);
  if (!ut) return kit::Fail(Logged(ut.error(), "parse session category updated_at {}", kit::Quote(updated)));
  c.created_at = *ct;
  c.updated_at = *ut;
  return c;
}

// Holds nothing but the shared connection, so no category is cached between calls and each read
// goes to the database.
class sqliteSessionCategories final : public SessionCategoryRepository {
 public:
  explicit sqliteSessionCategories(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // Newest first, with id settling equal times so that the order is stable. Sorting by the raw
  // text would put a row of second 05 ahead of a newer one of 05.5, because "05.5Z" sorts below
  // "05Z"; TimeKeySQL pads the fraction to avoid that. One unreadable row fails the whole list,
  // and no partial result is returned.
  kit::Result<std::vector<SessionCategory>> ListSessionCategories(const kit::Context& ctx) override {
    auto rows = conn_->Query(
        ctx, fmt::format("SELECT {} FROM session_categories ORDER BY {} DESC, id DESC", kCategoryColumns,
                         TimeKeySQL("created_at")));
    if (!rows) return kit::Fail(Logged(rows.error(), "list session categories"));
    std::vector<SessionCategory> out;
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate session categories"));
      // A false value marks the end of the rows; a failed step was already handled above, so the
      // two are not confused.
      if (!*next) break;
      auto c = ScanCategory(rows->row());
      if (!c) return kit::Fail(c.error());
      out.push_back(std::move(*c));
    }
    return out;
  }

  kit::Result<SessionCategory> GetSessionCategory(const kit::Context& ctx, std::string_view id) override {
    SessionCategory c;
    auto st = conn_->QueryRow(ctx, fmt::format("SELECT {} FROM session_categories WHERE id = ?", kCategoryColumns),
                              {id}, [&](const Row& row) -> kit::Status {
                                auto r = ScanCategory(row);
                                if (!r) return kit::Fail(r.error());
                                c = std::move(*r);
                                return {};
                              });
    if (!st) {
      // An unknown id is an ordinary answer and is not logged, unlike the database failures below.
      if (st.error() == ErrNoRows) return kit::Failf("session category {} not found", id);
      return kit::Fail(Logged(st.error(), "get session category {}", id));
    }
    return c;
  }

  // The values are bound in the order of kCategoryColumns. A column added there needs one more
  // placeholder and value here, and one more read in ScanCategory.
  kit::Status CreateSessionCategory(const kit::Context& ctx, const SessionCategory& c) override {
    auto r = conn_->Exec(ctx, fmt::format("INSERT INTO session_categories ({}) VALUES (?, ?, ?, ?, ?, ?)",
                                          kCategoryColumns),
                         {c.id, c.parent_id, c.title, c.color, FormatTime(c.created_at), FormatTime(c.updated_at)});
    if (!r) return kit::Fail(Logged(r.error(), "create session category"));
    return {};
  }

  kit::Status UpdateSessionCategoryTitle(const kit::Context& ctx, std::string_view id, std::string_view title,
                                         const kit::Time& at) override {
    return SetCategoryColumn(ctx, "UPDATE session_categories SET title = ?, updated_at = ? WHERE id = ?", id, title,
                             at, "rename session category");
  }

  kit::Status SetSessionCategoryColor(const kit::Context& ctx, std::string_view id, std::string_view color,
                                      const kit::Time& at) override {
    return SetCategoryColumn(ctx, "UPDATE session_categories SET color = ?, updated_at = ? WHERE id = ?", id, color,
                             at, "set session category color");
  }

  kit::Status SetSessionCategoryParent(const kit::Context& ctx, std::string_view id, std::string_view parent,
                                       const kit::Time& at) override {
    return SetCategoryColumn(ctx, "UPDATE session_categories SET parent_id = ?, updated_at = ? WHERE id = ?", id,
                             parent, at, "move session category");
  }

  // Returns where the contents went and which instances moved. For category B under A, with child
  // C and instance s1, C gets parent A, s1 is filed in A, B is deleted, and the result holds
  // parent_id A and session_ids [s1].
  kit::Result<SessionCategoryRemoval> DeleteSessionCategory(const kit::Context& ctx, std::string_view id) override {
    if (id.empty()) return kit::Fail("category id is required");
    // Supplies the parent that inherits the contents, and turns away an unknown id before a
    // transaction is begun.
    auto cat = GetSessionCategory(ctx, id);
    if (!cat) return kit::Fail(cat.error());
    SessionCategoryRemoval out;
    out.parent_id = cat->parent_id;
    auto tx = conn_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin delete session category {}", id));
    // Direct children only: deeper descendants keep their own parents and so move along with them.
    // updated_at is left alone, unlike in SetSessionCategoryParent.
    if (auto r = tx->Exec(ctx, "UPDATE session_categories SET parent_id = ? WHERE parent_id = ?", {out.parent_id, id});
        !r) {
      return kit::Fail(Logged(r.error(), "reparent session categories of {}", id));
    }
    {
      // The ids must be read before the update below. Afterwards these instances could not be told
      // from those already filed in the parent. The enclosing block also destroys rows before the
      // next write runs.
      auto rows =
          tx->Query(ctx, "SELECT instance_id FROM call_sessions WHERE category_id = ? ORDER BY instance_id", {id});
      if (!rows) return kit::Fail(Logged(rows.error(), "list sessions in category {}", id));
      while (true) {
        auto next = rows->Next();
        if (!next) return kit::Fail(Logged(next.error(), "iterate sessions in category {}", id));
        if (!*next) break;
        out.session_ids.push_back(rows->row().Text(0));
      }
    }
    if (auto r = tx->Exec(ctx, "UPDATE call_sessions SET category_id = ? WHERE category_id = ?", {out.parent_id, id});
        !r) {
      return kit::Fail(Logged(r.error(), "reparent sessions of category {}", id));
    }
    auto del = tx->Exec(ctx, "DELETE FROM session_categories WHERE id = ?", {id});
    if (!del) return kit::Fail(Logged(del.error(), "delete session category {}", id));
    // The category was found before the transaction began, so zero changes means it vanished in
    // between. Returning here skips the commit of the moves above.
    if (del->changes == 0) return kit::Failf("session category {} not found", id);
    // The removal is handed out only after a successful commit, so a caller never acts on moves
    // that were not stored.
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit delete session category {}", id));
    return out;
  }

  // Only the instance id is checked; category_id is written as given, the empty string included.
  // No time is stamped on the instance.
  kit::Status SetSessionCategory(const kit::Context& ctx, std::string_view instance_id,
                                 std::string_view category_id) override {
    if (instance_id.empty()) return kit::Fail("instance id is required");
    auto r = conn_->Exec(ctx, "UPDATE call_sessions SET category_id = ? WHERE instance_id = ?",
                         {category_id, instance_id});
    if (!r) return kit::Fail(Logged(r.error(), "set session category {}", instance_id));
    // SQLite counts a matched row as changed even when the value stays the same, so filing an
    // instance again in its current category succeeds.
    if (r->changes == 0) return kit::Failf("session {} not found", instance_id);
    return {};
  }

 private:
  // Every statement passed in must have its three placeholders in the order value, time, id, since
  // they are bound by position. The column name is part of the SQL text because a parameter cannot
  // stand for a column. The what text opens the log line, as in "rename session category" followed
  // by the id.
  kit::Status SetCategoryColumn(const kit::Context& ctx, const char* sql, std::string_view id, std::string_view value,
                                const kit::Time& at, std::string_view what) {
    auto r = conn_->Exec(ctx, sql, {value, FormatTime(at), id});
    if (!r) return kit::Fail(Logged(r.error(), "{} {}", what, id));
    if (r->changes == 0) return kit::Failf("session category {} not found", id);
    return {};
  }

  std::shared_ptr<Conn> conn_;
};

}  // namespace

std::shared_ptr<SessionCategoryRepository> NewSQLiteSessionCategories(std::shared_ptr<Conn> conn) {
  return std::make_shared<sqliteSessionCategories>(std::move(conn));
}

}  // namespace harness::persist
