// sqliteExperiences: the experiences table with its paged text search.
#include "harness/persist/experiences.h"

#include "harness/persist/store.h"

namespace harness::persist {

namespace {

using internal::sqlite::ErrNoRows;

// ScanExperience reads these by position and Create binds its values in the same order, so a
// change here must be made in both places.
constexpr const char* kExperienceColumns = "id, title, content, enabled, created_at, updated_at";

// Create and Update run this before any SQL; the first missing field decides the message. Update
// needs created_at set too, although it doesn't write it.
kit::Status ValidateExperience(const Experience& e) {
  if (e.id.empty()) return kit::Fail("experience id is required");
  if (e.title.empty()) return kit::Fail("experience title is required");
  if (e.content.empty()) return kit::Fail("experience content is required");
  if (e.created_at.IsZero()) return kit::Fail("experience created_at is required");
  if (e.updated_at.IsZero()) return kit::Fail("experience updated_at is required");
  return {};
}

// scanExperience: the six columns in table order.
kit::Result<Experience> ScanExperience(const Row& row) {
  Experience e;
  e.id = row.Text(0);
  e.title = row.Text(1);
  e.content = row.Text(2);
  // Create and Update store the flag as 1 or 0; any value but zero reads back as true.
  e.enabled = row.Int64(3) != 0;
  std::string created = row.Text(4);
  std::string updated = row.Text(5);
  // Times are stored as text. One that doesn't parse fails the whole row, and the error quotes the
  // stored text.
  auto c = ParseTime(created);
  if (!c) return kit::Fail(Logged(c.error(), "parse experience created_at {}", kit::Quote(created)));
  auto u = ParseTime(updated);
  if (!u) return kit::Fail(Logged(u.error(), "parse experience updated_at {}", kit::Quote(updated)));
  e.created_at = *c;
  e.updated_at = *u;
  return e;
}

class sqliteExperiences final : public ExperienceRepository {
 public:
  explicit sqliteExperiences(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  kit::Status Create(const kit::Context& ctx, const Experience& e) override {
    if (auto st = ValidateExperience(e); !st) return st;
    auto r = conn_->Exec(ctx, fmt::format("INSERT INTO experiences ({}) VALUES (?, ?, ?, ?, ?, ?)", kExperienceColumns),
                         {e.id, e.title, e.content, e.enabled ? 1 : 0, FormatTime(e.created_at),
                          FormatTime(e.updated_at)});
    if (!r) return kit::Fail(Logged(r.error(), "create experience"));
    return {};
  }

  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    auto r = conn_->Exec(ctx, "DELETE FROM experiences WHERE id = ?", {id});
    if (!r) return kit::Fail(Logged(r.error(), "delete experience {}", id));
    // No row changed means that no row had this id, so deleting the same id twice gives
    // ErrExperienceNotFound the second time.
    if (r->changes == 0) return kit::Fail(ErrExperienceNotFound);
    return {};
  }

  kit::Result<Experience> Get(const kit::Context& ctx, std::string_view id) override {
    Experience e;
    auto st = conn_->QueryRow(ctx, fmt::format("SELECT {} FROM experiences WHERE id = ?", kExperienceColumns), {id},
                              [&](const Row& row) -> kit::Status {
                                auto r = ScanExperience(row);
                                if (!r) return kit::Fail(r.error());
                                e = std::move(*r);
                                return {};
                              });
    if (!st) {
      // Callers know only the store's own not-found value, so the driver's ErrNoRows is translated
      // here and other errors are logged with the id.
      if (st.error() == ErrNoRows) return kit::Fail(ErrExperienceNotFound);
      return kit::Fail(Logged(st.error(), "get experience {}", id));
    }
    return e;
  }

  kit::Result<std::vector<Experience>> List(const kit::Context& ctx) override {
    auto rows = conn_->Query(ctx, fmt::format("SELECT {} FROM experiences ORDER BY updated_at DESC", kExperienceColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list experiences"));
    return ReadAll(*rows, "iterate experiences");
  }

  kit::Result<ExperienceListResult> Query(const kit::Context& ctx, const ExperienceListQuery& q) override {
    // A default ExperienceListQuery has limit 0 and is rejected here, so callers must set a limit.
    if (q.limit < 1) return kit::Fail("limit must be > 0");
    if (q.limit > 100) return kit::Fail("limit must be <= 100");
    if (q.offset < 0) return kit::Fail("offset must be >= 0");
    // The condition text and args grow together: each "?" added to where needs its value pushed in
    // the same order. With enabled_only and the query " tea ", where becomes "enabled = 1 AND
    // (title LIKE ? … OR content LIKE ? …)" and args holds "%tea%" twice.
    std::string where;
    Args args;
    if (q.enabled_only) where = "enabled = 1";
    std::string text(kit::TrimSpace(q.query));
    if (!text.empty()) {
      // The ESCAPE clauses below name the backslash as the escape character, so the user's text
      // has to pass through EscapeLike before the wildcards are put round it.
      std::string pattern = fmt::format("%{}%", EscapeLike(text));
      if (!where.empty()) where += " AND ";
      where += "(title LIKE ? ESCAPE '\\' OR content LIKE ? ESCAPE '\\')";
      args.push_back(pattern);
      args.push_back(pattern);
    }
    // The count and the page share this filter, so total covers every match and not just the
    // returned page.
    std::string filter = where.empty() ? "" : " WHERE " + where;

    ExperienceListResult out;
    out.limit = q.limit;
    out.offset = q.offset;
    auto st = conn_->QueryRow(ctx, "SELECT COUNT(*) FROM experiences" + filter, args,
                              [&](const Row& row) -> kit::Status {
                                out.total = row.Int64(0);
                                return {};
                              });
    if (!st) return kit::Fail(Logged(st.error(), "count experiences"));

    // LIMIT and OFFSET are the last placeholders, so their values follow the filter's. Limit 20
    // with offset 40 gives matches 41 to 60.
    Args page = args;
    page.push_back(q.limit);
    page.push_back(q.offset);
    auto rows = conn_->Query(
        ctx, fmt::format("SELECT {} FROM experiences{} ORDER BY updated_at DESC LIMIT ? OFFSET ?", kExperienceColumns, filter),
        page);
    if (!rows) return kit::Fail(Logged(rows.error(), "query experiences"));
    auto items = ReadAll(*rows, "iterate experience query");
    if (!items) return kit::Fail(items.error());
    out.items = std::move(*items);
    return out;
  }

  kit::Status Update(const kit::Context& ctx, const Experience& e) override {
    if (auto st = ValidateExperience(e); !st) return st;
    // created_at is left out, so the row keeps the one it was created with. The id is bound last,
    // for the WHERE clause.
    auto r = conn_->Exec(ctx, "UPDATE experiences SET title = ?, content = ?, enabled = ?, updated_at = ? WHERE id = ?",
                         {e.title, e.content, e.enabled ? 1 : 0, FormatTime(e.updated_at), e.id});
    if (!r) return kit::Fail(Logged(r.error(), "update experience {}", e.id));
    // SQLite counts a matched row as changed even when the new values equal the old ones, so zero
    // means the id doesn't exist.
    if (r->changes == 0) return kit::Fail(ErrExperienceNotFound);
    return {};
  }

 private:
  // Shared by List and Query. No rows gives an empty vector, while one unreadable row fails the
  // whole read.
  static kit::Result<std::vector<Experience>> ReadAll(internal::sqlite::Rows& rows, std::string_view iterate_msg) {
    std::vector<Experience> out;
    while (true) {
      auto next = rows.Next();
      if (!next) return kit::Fail(Logged(next.error(), "{}", iterate_msg));
      if (!*next) break;
      auto e = ScanExperience(rows.row());
      // ScanExperience has already logged this error, so it is passed on as it is.
      if (!e) return kit::Fail(e.error());
      out.push_back(std::move(*e));
    }
    return out;
  }

  std::shared_ptr<Conn> conn_;
};

}  // namespace

std::shared_ptr<ExperienceRepository> NewSQLiteExperiences(std::shared_ptr<Conn> conn) {
  return std::make_shared<sqliteExperiences>(std::move(conn));
}

}  // namespace harness::persist
