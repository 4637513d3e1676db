// sqliteNotes: notebooks and notebook pages in app.db, with the page count of
// each notebook computed by a LEFT JOIN on every read.
#include <fmt/format.h>

#include "app/store/content_support.h"
#include "app/store/notes.h"
#include "kit/snippet.h"

namespace app::store {

// Stores notebooks and their pages in SQLite and reports missing rows through two not-found
// errors. migrateNotes has to run before a repository from NewSQLiteNotes is used, since its
// methods expect both tables. Reads join a shared column list with their own filter and order,
// then pass rows to a scan function that picks values by position. Updates and deletes tell a
// missing id by the count of changed rows. Deleting a notebook takes two statements, so it runs in
// a transaction.
const kit::Error ErrNotebookNotFound(kit::ErrorKind::kNotFound, "notebook not found");
const kit::Error ErrNoteNotFound(kit::ErrorKind::kNotFound, "note not found");

namespace {

// The tables stand before the indexes that name them. Some defaults matter to the inserts below:
// CreateNotebook leaves out mark_color and CreatePage leaves out accessed_at, so both start as ''.
constexpr const char* kNotesSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS notebooks (
  id TEXT PRIMARY KEY,
  parent_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  color TEXT NOT NULL,
  mark_color TEXT NOT NULL DEFAULT '',
  pinned INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS notebook_pages (
  id TEXT PRIMARY KEY,
  notebook_id TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT 'yellow',
  sort_order INTEGER NOT NULL,
  accessed_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS notebook_pages_notebook ON notebook_pages (notebook_id, sort_order)",
    "CREATE INDEX IF NOT EXISTS notebook_pages_accessed ON notebook_pages (accessed_at)",
};

// The notebook columns with the page count; a WHERE clause goes between the
// join and the grouping.
constexpr const char* kNotebookSelect =
    "SELECT n.id, n.parent_id, n.title, n.description, n.color, n.mark_color, n.pinned, n.created_at, "
    "n.updated_at, COUNT(p.id) FROM notebooks n LEFT JOIN notebook_pages p ON p.notebook_id = n.id";
// The p. prefix means a query using this list must alias notebook_pages as p. It also keeps id,
// title and color unambiguous when notebooks is joined in.
constexpr const char* kNotebookPageColumns =
    "p.id, p.notebook_id, p.title, p.body, p.color, p.sort_order, p.accessed_at, p.created_at, p.updated_at";

// Reads by position, so the indexes here must follow the column order of kNotebookSelect. A column
// inserted in the middle there shifts the later ones, the page count at 9 included.
kit::Result<Notebook> scanNotebook(const Row& row) {
  Notebook nb;
  nb.ID = row.Text(0);
  nb.ParentID = row.Text(1);
  nb.Title = row.Text(2);
  nb.Description = row.Text(3);
  nb.Color = row.Text(4);
  nb.MarkColor = row.Text(5);
  nb.Pinned = row.Int64(6) != 0;
  // A timestamp that does not parse fails the row instead of yielding a notebook with an unset
  // time.
  auto c = parseContentTime(row.Text(7), "notebook created_at");
  if (!c) return kit::Fail(c.error());
  auto u = parseContentTime(row.Text(8), "notebook updated_at");
  if (!u) return kit::Fail(u.error());
  nb.CreatedAt = *c;
  nb.UpdatedAt = *u;
  // COUNT(p.id) skips NULLs. A notebook without pages still gets one row from the LEFT JOIN, with
  // p.id NULL, and so counts 0, where COUNT(*) would give 1.
  nb.PageCount = row.Int64(9);
  return nb;
}

// Shared by both page scanners. Columns 0 to 8 follow kNotebookPageColumns; 9 and 10 exist just in
// the queries that append n.title and n.color, so joined must match the query that was run.
kit::Result<NotebookPage> scanPageFields(const Row& row, bool joined) {
  NotebookPage p;
  p.ID = row.Text(0);
  p.NotebookID = row.Text(1);
  p.Title = row.Text(2);
  p.Body = row.Text(3);
  p.Color = row.Text(4);
  p.SortOrder = row.Int64(5);
  // accessed_at is '' until TouchPage first writes it, hence the optional parser; the other two
  // times are required.
  auto a = parseOptionalContentTime(row.Text(6), "notebook page accessed_at");
  if (!a) return kit::Fail(a.error());
  auto c = parseContentTime(row.Text(7), "notebook page created_at");
  if (!c) return kit::Fail(c.error());
  auto u = parseContentTime(row.Text(8), "notebook page updated_at");
  if (!u) return kit::Fail(u.error());
  p.AccessedAt = *a;
  p.CreatedAt = *c;
  p.UpdatedAt = *u;
  if (joined) {
    p.NotebookTitle = row.Text(9);
    p.NotebookColor = row.Text(10);
  }
  return p;
}

kit::Result<NotebookPage> scanJoinedPage(const Row& row) { return scanPageFields(row, true); }
kit::Result<NotebookPage> scanPlainPage(const Row& row) { return scanPageFields(row, false); }

// Holds no state besides the shared connection, so each call reads the database afresh. Sharing
// ownership keeps the connection alive as long as the repository.
class sqliteNotes final : public NoteRepository {
 public:
  explicit sqliteNotes(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<std::vector<Notebook>> ListNotebooks(const kit::Context& ctx) override {
    // Grouping by the primary key folds the joined page rows back into one row per notebook. The
    // id settles the order of notebooks created at the same time.
    auto rows = db_->Query(ctx, fmt::format("{} GROUP BY n.id ORDER BY n.created_at DESC, n.id DESC", kNotebookSelect));
    if (!rows) return kit::Fail(Logged(rows.error(), "list notebooks"));
    return collectContentRows<Notebook>(std::move(*rows), scanNotebook, "iterate notebooks");
  }

  kit::Result<Notebook> GetNotebook(const kit::Context& ctx, std::string_view id) override {
    bool scan_failed = false;
    // GROUP BY is needed even for a single id: an aggregate without it returns one row of NULLs
    // when nothing matches, and the missing notebook would then not show up as ErrNoRows.
    auto nb = queryContentRow<Notebook>(*db_, ctx, fmt::format("{} WHERE n.id = ? GROUP BY n.id", kNotebookSelect),
                                        {id}, scanNotebook, &scan_failed);
    if (nb) return nb;
    if (nb.error() == ErrNoRows) return kit::Fail(ErrNotebookNotFound);
    // With scan_failed set, the error goes on without the "scan notebook" step; both kinds then
    // get the "get notebook" message with the id.
    kit::Error cause = scan_failed ? nb.error() : Logged(nb.error(), "scan notebook");
    return kit::Fail(Logged(cause, "get notebook {}", id));
  }

  kit::Status CreateNotebook(const kit::Context& ctx, const Notebook& nb) override {
    // Neither mark_color nor PageCount is written: the first takes its column default and is set
    // through SetMarkColor, the second is computed on read.
    auto res = db_->Exec(ctx,
                         "INSERT INTO notebooks (id, parent_id, title, description, color, pinned, created_at, "
                         "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         {nb.ID, nb.ParentID, nb.Title, nb.Description, nb.Color, nb.Pinned ? 1 : 0,
                          contentTime(nb.CreatedAt), contentTime(nb.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "create notebook"));
    return {};
  }

  kit::Status UpdateNotebook(const kit::Context& ctx, const Notebook& nb) override {
    // Leaves parent_id, mark_color and created_at as stored, even if nb holds other values;
    // SetParent and SetMarkColor change the first two.
    auto res = db_->Exec(ctx,
                         "UPDATE notebooks SET title = ?, description = ?, color = ?, pinned = ?, updated_at = ? "
                         "WHERE id = ?",
                         {nb.Title, nb.Description, nb.Color, nb.Pinned ? 1 : 0, contentTime(nb.UpdatedAt), nb.ID});
    if (!res) return kit::Fail(Logged(res.error(), "update notebook {}", nb.ID));
    // SQLite counts a matched row as changed even when the new values equal the old ones, so 0
    // means that no notebook has this id.
    if (res->changes == 0) return kit::Fail(ErrNotebookNotFound);
    return {};
  }

  // Does not move updated_at, so recolouring the mark leaves the notebook's place in the
  // SearchNotebooks order unchanged.
  kit::Status SetMarkColor(const kit::Context& ctx, std::string_view id, std::string_view color) override {
    auto res = db_->Exec(ctx, "UPDATE notebooks SET mark_color = ? WHERE id = ?", {color, id});
    if (!res) return kit::Fail(Logged(res.error(), "set notebook mark color {}", id));
    if (res->changes == 0) return kit::Fail(ErrNotebookNotFound);
    return {};
  }

  // Moves the notebook and stamps updated_at in one statement. The parent id is stored as given.
  kit::Status SetParent(const kit::Context& ctx, std::string_view id, std::string_view parent_id,
                        const kit::Time& at) override {
    auto res = db_->Exec(ctx, "UPDATE notebooks SET parent_id = ?, updated_at = ? WHERE id = ?",
                         {parent_id, contentTime(at), id});
    if (!res) return kit::Fail(Logged(res.error(), "set notebook parent {}", id));
    if (res->changes == 0) return kit::Fail(ErrNotebookNotFound);
    return {};
  }

  kit::Status TouchNotebook(const kit::Context& ctx, std::string_view id, const kit::Time& at) override {
    auto res = db_->Exec(ctx, "UPDATE notebooks SET updated_at = ? WHERE id = ?", {contentTime(at), id});
    if (!res) return kit::Fail(Logged(res.error(), "touch notebook {}", id));
    if (res->changes == 0) return kit::Fail(ErrNotebookNotFound);
    return {};
  }

  kit::Status DeleteNotebook(const kit::Context& ctx, std::string_view id) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin delete notebook {}", id));
    // Exit for failures after Begin: it rolls back first, then returns the error it was handed, so
    // the caller sees the cause and not the outcome of the rollback.
    auto fail = [&](kit::Error err) -> kit::Status {
      RollbackLogged(*tx, "rollback delete notebook {}", id);
      return kit::Fail(std::move(err));
    };
    // No foreign key removes the pages along with the notebook, so they are deleted explicitly.
    // Both deletes take effect together at Commit.
    auto pages = tx->Exec(ctx, "DELETE FROM notebook_pages WHERE notebook_id = ?", {id});
    if (!pages) return fail(Logged(pages.error(), "delete notebook pages {}", id));
    auto nb = tx->Exec(ctx, "DELETE FROM notebooks WHERE id = ?", {id});
    if (!nb) return fail(Logged(nb.error(), "delete notebook {}", id));
    // An unknown id is noticed after the page delete has run; rolling back undoes that delete as
    // well.
    if (nb->changes == 0) return fail(ErrNotebookNotFound);
    if (auto st = tx->Commit(); !st) return fail(Logged(st.error(), "commit delete notebook {}", id));
    return {};
  }

  kit::Result<std::vector<Notebook>> SearchNotebooks(const kit::Context& ctx, std::string_view query,
                                                     int64_t limit) override {
    std::string_view q = kit::TrimSpace(query);
    // A blank query returns an empty list without touching the database.
    if (q.empty()) return std::vector<Notebook>{};
    std::string like = kit::LikeContains(q);
    // One pattern is bound twice, for title and description. ESCAPE names the backslash, so \% in
    // the pattern matches a literal percent sign. Sorting by updated_at before LIMIT keeps the
    // most recently changed matches.
    auto rows = db_->Query(ctx,
                           fmt::format("{} WHERE n.title LIKE ? ESCAPE '\\' OR n.description LIKE ? ESCAPE '\\' "
                                       "GROUP BY n.id ORDER BY n.updated_at DESC, n.id DESC LIMIT ?",
                                       kNotebookSelect),
                           {like, like, contentSearchLimit(limit)});
    if (!rows) return kit::Fail(Logged(rows.error(), "search notebooks"));
    return collectContentRows<Notebook>(std::move(*rows), scanNotebook, "iterate search notebooks");
  }

  // ---- pages

  kit::Result<std::vector<NotebookPage>> ListPages(const kit::Context& ctx, std::string_view notebook_id) override {
    // Newest pages come first; sort_order is returned with each page but does not affect this
    // order.
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {} FROM notebook_pages p WHERE p.notebook_id = ? "
                                       "ORDER BY p.created_at DESC, p.id DESC",
                                       kNotebookPageColumns),
                           {notebook_id});
    if (!rows) return kit::Fail(Logged(rows.error(), "list notebook pages {}", notebook_id));
    return collectContentRows<NotebookPage>(std::move(*rows), scanPlainPage,
                                            fmt::format("iterate notebook pages {}", notebook_id));
  }

  kit::Result<std::vector<NotebookPage>> ListRecentPages(const kit::Context& ctx, int64_t limit) override {
    // SQLite reads a negative LIMIT as no limit at all, so such a value must be stopped here.
    if (limit <= 0) return kit::Fail("limit must be > 0");
    // Pages whose accessed_at is still '' are left out, so a new page appears after its first
    // TouchPage. The inner join supplies the notebook title and color, and drops pages whose
    // notebook row does not exist.
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {}, n.title, n.color FROM notebook_pages p JOIN notebooks n "
                                       "ON n.id = p.notebook_id WHERE p.accessed_at != '' "
                                       "ORDER BY p.accessed_at DESC, p.id DESC LIMIT ?",
                                       kNotebookPageColumns),
                           {limit});
    if (!rows) return kit::Fail(Logged(rows.error(), "list recent notebook pages"));
    return collectContentRows<NotebookPage>(std::move(*rows), scanJoinedPage, "iterate recent notebook pages");
  }

  kit::Result<std::vector<NotebookPage>> SearchPages(const kit::Context& ctx, std::string_view query,
                                                     int64_t limit) override {
    std::string_view q = kit::TrimSpace(query);
    if (q.empty()) return std::vector<NotebookPage>{};
    std::string like = kit::LikeContains(q);
    // The two appended columns are why this query goes with scanJoinedPage. A match in either
    // title or body is enough.
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {}, n.title, n.color FROM notebook_pages p JOIN notebooks n "
                                       "ON n.id = p.notebook_id WHERE p.title LIKE ? ESCAPE '\\' "
                                       "OR p.body LIKE ? ESCAPE '\\' ORDER BY p.updated_at DESC, p.id DESC LIMIT ?",
                                       kNotebookPageColumns),
                           {like, like, contentSearchLimit(limit)});
    if (!rows) return kit::Fail(Logged(rows.error(), "search notebook pages"));
    return collectContentRows<NotebookPage>(std::move(*rows), scanJoinedPage, "iterate search notebook pages");
  }

  kit::Result<NotebookPage> GetPage(const kit::Context& ctx, std::string_view id) override {
    bool scan_failed = false;
    // Uses the plain scanner, so NotebookTitle and NotebookColor are not filled in for a page
    // fetched by id.
    auto p = queryContentRow<NotebookPage>(
        *db_, ctx, fmt::format("SELECT {} FROM notebook_pages p WHERE p.id = ?", kNotebookPageColumns), {id},
        scanPlainPage, &scan_failed);
    if (p) return p;
    if (p.error() == ErrNoRows) return kit::Fail(ErrNoteNotFound);
    kit::Error cause = scan_failed ? p.error() : Logged(p.error(), "scan notebook page");
    return kit::Fail(Logged(cause, "get notebook page {}", id));
  }

  kit::Status CreatePage(const kit::Context& ctx, const NotebookPage& page) override {
    // accessed_at is not inserted, so an AccessedAt set by the caller is not stored.
    auto res = db_->Exec(ctx,
                         "INSERT INTO notebook_pages (id, notebook_id, title, body, color, sort_order, created_at, "
                         "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         {page.ID, page.NotebookID, page.Title, page.Body, page.Color, page.SortOrder,
                          contentTime(page.CreatedAt), contentTime(page.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "create notebook page"));
    return {};
  }

  kit::Status UpdatePage(const kit::Context& ctx, const NotebookPage& page) override {
    // Does not write notebook_id or accessed_at: MovePage changes the first, TouchPage the second.
    auto res = db_->Exec(ctx,
                         "UPDATE notebook_pages SET title = ?, body = ?, color = ?, sort_order = ?, updated_at = ? "
                         "WHERE id = ?",
                         {page.Title, page.Body, page.Color, page.SortOrder, contentTime(page.UpdatedAt), page.ID});
    if (!res) return kit::Fail(Logged(res.error(), "update notebook page {}", page.ID));
    if (res->changes == 0) return kit::Fail(ErrNoteNotFound);
    return {};
  }

  kit::Status MovePage(const kit::Context& ctx, std::string_view id, std::string_view notebook_id,
                       std::string_view body, int64_t sort_order, const kit::Time& at) override {
    // Notebook, body and position change in a single statement, so no reader sees the page in its
    // new notebook with its old body or order. The caller chooses sort_order, for which
    // NextPageSortOrder can give a value.
    auto res = db_->Exec(ctx,
                         "UPDATE notebook_pages SET notebook_id = ?, body = ?, sort_order = ?, updated_at = ? "
                         "WHERE id = ?",
                         {notebook_id, body, sort_order, contentTime(at), id});
    if (!res) return kit::Fail(Logged(res.error(), "move notebook page {}", id));
    if (res->changes == 0) return kit::Fail(ErrNoteNotFound);
    return {};
  }

  kit::Status DeletePage(const kit::Context& ctx, std::string_view id) override {
    auto res = db_->Exec(ctx, "DELETE FROM notebook_pages WHERE id = ?", {id});
    if (!res) return kit::Fail(Logged(res.error(), "delete notebook page {}", id));
    if (res->changes == 0) return kit::Fail(ErrNoteNotFound);
    return {};
  }

  kit::Result<int64_t> NextPageSortOrder(const kit::Context& ctx, std::string_view notebook_id) override {
    // The result for a notebook without pages.
    int64_t next = 1;
    auto st = db_->QueryRow(ctx, "SELECT MAX(sort_order) FROM notebook_pages WHERE notebook_id = ?", {notebook_id},
                            [&](const Row& row) -> kit::Status {
                              // MAX over no rows still yields one row, holding NULL, so the empty
                              // case is found by IsNull and not by ErrNoRows. With orders 1, 2 and
                              // 5 the result is 6: gaps are not filled.
                              if (!row.IsNull(0)) next = row.Int64(0) + 1;
                              return {};
                            });
    if (!st) return kit::Fail(Logged(st.error(), "max notebook page sort_order {}", notebook_id));
    return next;
  }

  kit::Status TouchPage(const kit::Context& ctx, std::string_view id, const kit::Time& at) override {
    // Refused before the update, because an accessed_at of '' is what ListRecentPages takes for a
    // page never opened.
    if (at.IsZero()) return kit::Fail("notebook page accessed_at is required");
    // updated_at is left alone, so opening a page does not count as editing it and does not move
    // it in SearchPages.
    auto res = db_->Exec(ctx, "UPDATE notebook_pages SET accessed_at = ? WHERE id = ?", {formatTime(at), id});
    if (!res) return kit::Fail(Logged(res.error(), "touch notebook page {}", id));
    if (res->changes == 0) return kit::Fail(ErrNoteNotFound);
    return {};
  }

 private:
  std::shared_ptr<Conn> db_;
};

}  // namespace

kit::Status migrateNotes(const std::shared_ptr<Conn>& db) {
  return runContentSchema(db, kNotesSchema, "migrate notebooks");
}

// Runs no schema step itself. The class is local to this file, so callers reach it through the
// NoteRepository interface.
std::shared_ptr<NoteRepository> NewSQLiteNotes(std::shared_ptr<Conn> db) {
  return std::make_shared<sqliteNotes>(std::move(db));
}

}  // namespace app::store
