// sqliteCategories and sqliteDatasources: the datasource catalogue's two
// tables, their seeds, and one statement per method.
#include <optional>

#include <fmt/format.h>

#include "app/store/datasource.h"
#include "app/store/errors.h"
#include "app/store/search.h"
#include "app/store/sqlite_support.h"

namespace app::store {

namespace {

// Keeps the catalogue of datasources and their categories in SQLite, and creates and seeds the
// tables it needs. migrateDatasourceCatalog has to run on a database before either repository can
// work on it. Reads pass through DatasourceList, DatasourceOne or DatasourceCount, and rows become
// records by column position in scanCategory and scanDatasource. Writes are single Exec calls, and
// the count of changed rows is how an update or delete learns that the id does not exist. A
// datasource names its category by a plain text id with no foreign key, so neither table guards
// the other.
struct DatasourceSeed {
  const char* id;
  const char* name;
};

// Position in this array decides the sort_order a seed is inserted with: short_video gets 1 and
// hub gets 6. Reordering affects new databases only, since rows already present are left as they
// are.
constexpr DatasourceSeed kDatasourceSeeds[] = {
    {"short_video", "短视频"}, {"video", "视频"}, {"social", "社交"},
    {"community", "社区"},     {"news", "资讯"},  {"hub", "聚合"},
};

// scanCategory reads these by position, 0 to 4, so a change of order here needs the same change
// there.
constexpr const char* kCategoryColumns = "id, name, sort_order, created_at, updated_at";
// The LEFT JOIN keeps a datasource whose category_id matches no category, and COALESCE turns its
// NULL name into an empty text. Callers append WHERE or ORDER BY to the end, so nothing may follow
// the join, and they must use the aliases d and c. scanDatasource depends on the column order.
constexpr const char* kDatasourceSelect =
    "SELECT d.id, d.code, d.name, d.name_zh, d.description, d.category_id, COALESCE(c.name, ''), d.mcp_url, "
    "d.mcp_server_id, d.featured, d.sort_order, d.enabled, d.created_at, d.updated_at "
    "FROM datasources d LEFT JOIN datasource_categories c ON c.id = d.category_id";

// Both times must parse, or the row yields an error instead of a half-filled record. In a list
// that one row fails the whole call.
kit::Result<DatasourceCategory> scanCategory(const Row& row) {
  DatasourceCategory c;
  c.ID = row.Text(0);
  c.Name = row.Text(1);
  c.SortOrder = row.Int64(2);
  auto created = parseRequiredTime(row.Text(3), "datasource category created_at");
  if (!created) return kit::Fail(created.error());
  auto updated = parseRequiredTime(row.Text(4), "datasource category updated_at");
  if (!updated) return kit::Fail(updated.error());
  c.CreatedAt = *created;
  c.UpdatedAt = *updated;
  return c;
}

// Indexes 0 to 13 follow kDatasourceSelect. CategoryName, at 6, comes from the join and belongs to
// the category row; Create and Update do not write it.
kit::Result<Datasource> scanDatasource(const Row& row) {
  Datasource d;
  d.ID = row.Text(0);
  d.Code = row.Text(1);
  d.Name = row.Text(2);
  d.NameZH = row.Text(3);
  d.Description = row.Text(4);
  d.CategoryID = row.Text(5);
  d.CategoryName = row.Text(6);
  d.MCPURL = row.Text(7);
  d.MCPServerID = row.Text(8);
  // Flags are integer columns: 0 reads as false and anything else as true, while the writers store
  // just 0 or 1.
  d.Featured = row.Int64(9) != 0;
  d.SortOrder = row.Int64(10);
  d.Enabled = row.Int64(11) != 0;
  auto created = parseRequiredTime(row.Text(12), "datasource created_at");
  if (!created) return kit::Fail(created.error());
  auto updated = parseRequiredTime(row.Text(13), "datasource updated_at");
  if (!updated) return kit::Fail(updated.error());
  d.CreatedAt = *created;
  d.UpdatedAt = *updated;
  return d;
}

// Every row of the query read with scan; the first failing row ends it.
template <typename T, typename Scan>
kit::Result<std::vector<T>> DatasourceList(Conn& db, const kit::Context& ctx, const std::string& sql, Scan scan,
                                           const char* list_words, const char* iterate_words) {
  auto rows = db.Query(ctx, sql);
  // The words go in as an argument to "{}" and not as the format itself, so braces in them stay
  // plain text.
  if (!rows) return kit::Fail(Logged(rows.error(), "{}", list_words));
  std::vector<T> out;
  while (true) {
    // There are three outcomes to tell apart: an error, a false value at the end of the rows, and
    // a true value with a row ready. The error test has to come first, because *next is valid only
    // on success.
    auto next = rows->Next();
    if (!next) return kit::Fail(Logged(next.error(), "{}", iterate_words));
    if (!*next) break;
    auto v = scan(rows->row());
    // A scan error is passed on without Logged, and the records gathered so far are dropped, so a
    // caller never gets a partial list.
    if (!v) return kit::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// One row read with scan: not_found when there is none, a read failure as
// it is, any other failure logged under words.
template <typename T, typename Scan>
kit::Result<T> DatasourceOne(Conn& db, const kit::Context& ctx, const std::string& sql, std::string_view key,
                             Scan scan, const kit::Error& not_found, const std::string& words) {
  // key is the single bound argument, so sql must hold exactly one placeholder. words often
  // contains the caller's id or name, which is why it too is passed through "{}".
  return queryRecord<T>(db, ctx, sql, {key}, scan, not_found, "{}", words);
}

// Reads column 0 of one row as an integer, which serves MAX as well as COUNT. The queries given to
// it are aggregates without GROUP BY, and those return one row even over an empty table.
kit::Result<int64_t> DatasourceCount(Conn& db, const kit::Context& ctx, std::string_view sql, const Args& args,
                                     const std::string& words) {
  int64_t n = 0;
  auto st = db.QueryRow(ctx, sql, args, [&](const Row& row) -> kit::Status {
    n = row.Int64(0);
    return {};
  });
  if (!st) return kit::Fail(Logged(st.error(), "{}", words));
  return n;
}

// Ids, sort orders and times all come from the caller; nothing in this class generates an id or
// reads a clock.
class sqliteCategories final : public CategoryRepository {
 public:
  explicit sqliteCategories(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  // Equal sort_order values fall back to name, which is UNIQUE in this table, so the order is
  // fully determined.
  kit::Result<std::vector<DatasourceCategory>> List(const kit::Context& ctx) override {
    return DatasourceList<DatasourceCategory>(
        *db_, ctx, fmt::format("SELECT {} FROM datasource_categories ORDER BY sort_order ASC, name ASC", kCategoryColumns),
        scanCategory, "list datasource categories", "iterate datasource categories");
  }

  kit::Result<DatasourceCategory> Get(const kit::Context& ctx, std::string_view id) override {
    return DatasourceOne<DatasourceCategory>(
        *db_, ctx, fmt::format("SELECT {} FROM datasource_categories WHERE id = ?", kCategoryColumns), id,
        scanCategory, ErrDatasourceCategoryNotFound, fmt::format("get datasource category {}", id));
  }

  // The UNIQUE constraint on name means at most one row can match. The comparison is SQLite's
  // default, so it is case-sensitive.
  kit::Result<DatasourceCategory> GetByName(const kit::Context& ctx, std::string_view name) override {
    return DatasourceOne<DatasourceCategory>(
        *db_, ctx, fmt::format("SELECT {} FROM datasource_categories WHERE name = ?", kCategoryColumns), name,
        scanCategory, ErrDatasourceCategoryNotFound, fmt::format("get datasource category by name {}", name));
  }

  // An id or name already in use breaks a table constraint and is reported like any other insert
  // failure, with no separate conflict error.
  kit::Status Create(const kit::Context& ctx, const DatasourceCategory& c) override {
    auto res = db_->Exec(ctx,
                         "INSERT INTO datasource_categories (id, name, sort_order, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?)",
                         {c.ID, c.Name, c.SortOrder, kit::FormatStored(c.CreatedAt), kit::FormatStored(c.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "create datasource category"));
    return {};
  }

  // created_at is left out of the SET list, so c.CreatedAt is ignored and the stored creation time
  // stays.
  kit::Status Update(const kit::Context& ctx, const DatasourceCategory& c) override {
    auto res = db_->Exec(ctx, "UPDATE datasource_categories SET name = ?, sort_order = ?, updated_at = ? WHERE id = ?",
                         {c.Name, c.SortOrder, kit::FormatStored(c.UpdatedAt), c.ID});
    if (!res) return kit::Fail(Logged(res.error(), "update datasource category {}", c.ID));
    // SQLite counts a matched row as changed even when the new values equal the old, so zero means
    // that no row has this id.
    if (res->changes == 0) return kit::Fail(ErrDatasourceCategoryNotFound);
    return {};
  }

  // Datasources in the category are not touched. They keep their category_id and read back with an
  // empty CategoryName; CountByCategory tells how many there are.
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    auto res = db_->Exec(ctx, "DELETE FROM datasource_categories WHERE id = ?", {id});
    if (!res) return kit::Fail(Logged(res.error(), "delete datasource category {}", id));
    if (res->changes == 0) return kit::Fail(ErrDatasourceCategoryNotFound);
    return {};
  }

  // One past the highest value in use: after the six seeds it gives 7, and on an empty table
  // COALESCE makes it 0 + 1 = 1. Nothing is reserved, so two calls with no insert between them
  // return the same number.
  kit::Result<int64_t> NextSortOrder(const kit::Context& ctx) override {
    auto n = DatasourceCount(*db_, ctx, "SELECT COALESCE(MAX(sort_order), 0) FROM datasource_categories", {},
                             "max datasource category sort_order");
    if (!n) return n;
    return *n + 1;
  }

 private:
  std::shared_ptr<Conn> db_;
};

// Create and Update store the times found in the record; the clock serves SetMCPServerID, which
// receives no record.
class sqliteDatasources final : public DatasourceRepository {
 public:
  sqliteDatasources(std::shared_ptr<Conn> db, std::shared_ptr<const kit::WallClock> clock)
      : db_(std::move(db)), clock_(std::move(clock)) {}

  // There is no filter on enabled, so disabled datasources are listed too and callers must check
  // Enabled themselves.
  kit::Result<std::vector<Datasource>> List(const kit::Context& ctx) override {
    return DatasourceList<Datasource>(*db_, ctx,
                                      fmt::format("{} ORDER BY d.sort_order ASC, d.name ASC", kDatasourceSelect),
                                      scanDatasource, "list datasources", "iterate datasources");
  }

  kit::Result<Datasource> Get(const kit::Context& ctx, std::string_view id) override {
    return DatasourceOne<Datasource>(*db_, ctx, fmt::format("{} WHERE d.id = ?", kDatasourceSelect), id,
                                     scanDatasource, ErrDatasourceNotFound, fmt::format("get datasource {}", id));
  }

  kit::Result<Datasource> GetByCode(const kit::Context& ctx, std::string_view code) override {
    return DatasourceOne<Datasource>(*db_, ctx, fmt::format("{} WHERE d.code = ?", kDatasourceSelect), code,
                                     scanDatasource, ErrDatasourceNotFound,
                                     fmt::format("get datasource by code {}", code));
  }

  // category_id is stored without checking that the category exists, and CategoryName is ignored.
  // The thirteen values must stay in the order of the thirteen columns.
  kit::Status Create(const kit::Context& ctx, const Datasource& d) override {
    auto res = db_->Exec(ctx,
                         "INSERT INTO datasources (id, code, name, name_zh, description, category_id, mcp_url, "
                         "mcp_server_id, featured, sort_order, enabled, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         {d.ID, d.Code, d.Name, d.NameZH, d.Description, d.CategoryID, d.MCPURL, d.MCPServerID,
                          d.Featured ? 1 : 0, d.SortOrder, d.Enabled ? 1 : 0, kit::FormatStored(d.CreatedAt),
                          kit::FormatStored(d.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "create datasource"));
    return {};
  }

  // mcp_server_id is not in the SET list, so d.MCPServerID is ignored and a record read earlier
  // cannot overwrite a newer link. That column changes through SetMCPServerID. created_at is kept
  // as well.
  kit::Status Update(const kit::Context& ctx, const Datasource& d) override {
    auto res = db_->Exec(ctx,
                         "UPDATE datasources SET code = ?, name = ?, name_zh = ?, description = ?, category_id = ?, "
                         "mcp_url = ?, featured = ?, sort_order = ?, enabled = ?, updated_at = ? WHERE id = ?",
                         {d.Code, d.Name, d.NameZH, d.Description, d.CategoryID, d.MCPURL, d.Featured ? 1 : 0,
                          d.SortOrder, d.Enabled ? 1 : 0, kit::FormatStored(d.UpdatedAt), d.ID});
    if (!res) return kit::Fail(Logged(res.error(), "update datasource {}", d.ID));
    if (res->changes == 0) return kit::Fail(ErrDatasourceNotFound);
    return {};
  }

  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    auto res = db_->Exec(ctx, "DELETE FROM datasources WHERE id = ?", {id});
    if (!res) return kit::Fail(Logged(res.error(), "delete datasource {}", id));
    if (res->changes == 0) return kit::Fail(ErrDatasourceNotFound);
    return {};
  }

  // Works as in the categories: a highest value of 12 gives 13, and an empty table gives 1.
  kit::Result<int64_t> NextSortOrder(const kit::Context& ctx) override {
    auto n = DatasourceCount(*db_, ctx, "SELECT COALESCE(MAX(sort_order), 0) FROM datasources", {},
                             "max datasource sort_order");
    if (!n) return n;
    return *n + 1;
  }

  // An empty id is refused before the database is touched. An empty mcp_server_id is accepted and
  // puts the column back to its default, which clears the link.
  kit::Status SetMCPServerID(const kit::Context& ctx, std::string_view id, std::string_view mcp_server_id) override {
    if (id.empty()) return kit::Fail("datasource id is required");
    auto res = db_->Exec(ctx, "UPDATE datasources SET mcp_server_id = ?, updated_at = ? WHERE id = ?",
                         {mcp_server_id, kit::FormatStored(clock_->Now()), id});
    if (!res) return kit::Fail(Logged(res.error(), "set datasource mcp_server_id {}", id));
    if (res->changes == 0) return kit::Fail(ErrDatasourceNotFound);
    return {};
  }

  kit::Result<int64_t> CountByMCPServerID(const kit::Context& ctx, std::string_view mcp_server_id) override {
    // Unlinked datasources all hold the default '', so an empty argument would count those instead
    // of the users of one server.
    if (mcp_server_id.empty()) return kit::Fail("mcp_server_id is required");
    return DatasourceCount(*db_, ctx, "SELECT COUNT(*) FROM datasources WHERE mcp_server_id = ?", {mcp_server_id},
                           fmt::format("count datasources by mcp_server_id {}", mcp_server_id));
  }

  // A category id that does not exist gives 0 rather than a not-found error.
  kit::Result<int64_t> CountByCategory(const kit::Context& ctx, std::string_view category_id) override {
    return DatasourceCount(*db_, ctx, "SELECT COUNT(*) FROM datasources WHERE category_id = ?", {category_id},
                           fmt::format("count datasources by category {}", category_id));
  }

 private:
  std::shared_ptr<Conn> db_;
  // SetMCPServerID dereferences this without a test, so it must not be null; NewSQLiteDatasources
  // replaces a null clock.
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the rows
};

}  // namespace

// Can be run again on the same database: existing tables and seeds are skipped. There is no
// surrounding transaction, so a failure leaves the earlier steps done and a later run carries on
// from them. A seed category that was deleted is inserted again, because its id is free.
kit::Status migrateDatasourceCatalog(const std::shared_ptr<Conn>& db, const kit::Time& at) {
  kit::Context bg = kit::Context::Background();
  if (auto st = db->ExecScript(bg, R"sql(CREATE TABLE IF NOT EXISTS datasource_categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  sort_order INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql");
      !st) {
    return kit::Fail(Logged(st.error(), "migrate datasource_categories table"));
  }
  // Without a conflict target: a seed whose id exists, or whose name another
  // category has taken since, is skipped rather than failing every start.
  std::string now = formatTime(at);
  int64_t order = 0;
  for (const auto& seed : kDatasourceSeeds) {
    // Counts skipped seeds too, so a seed's number depends on its place in the array alone: video
    // is 2 whether or not short_video was inserted.
    ++order;
    if (auto res = db->Exec(bg,
                            "INSERT INTO datasource_categories (id, name, sort_order, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                            {seed.id, seed.name, order, now, now});
        !res) {
      return kit::Fail(Logged(res.error(), "seed datasource category {}", seed.id));
    }
  }
  // IF NOT EXISTS leaves an existing table exactly as it is, so a column added to this text would
  // reach new databases only.
  if (auto st = db->ExecScript(bg, R"sql(CREATE TABLE IF NOT EXISTS datasources (
  id TEXT PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  name_zh TEXT NOT NULL,
  description TEXT NOT NULL,
  category_id TEXT NOT NULL,
  mcp_url TEXT NOT NULL DEFAULT '',
  mcp_server_id TEXT NOT NULL DEFAULT '',
  featured INTEGER NOT NULL,
  sort_order INTEGER NOT NULL,
  enabled INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql");
      !st) {
    return kit::Fail(Logged(st.error(), "create datasources table"));
  }
  return {};
}

std::shared_ptr<CategoryRepository> NewSQLiteCategories(std::shared_ptr<Conn> db) {
  return std::make_shared<sqliteCategories>(std::move(db));
}

std::shared_ptr<DatasourceRepository> NewSQLiteDatasources(std::shared_ptr<Conn> db,
                                                           std::shared_ptr<const kit::WallClock> clock) {
  // The condition is evaluated before either branch, so clock is tested first and moved from
  // afterwards.
  return std::make_shared<sqliteDatasources>(std::move(db), clock ? std::move(clock) : kit::RealClock());
}

}  // namespace app::store
