// The SQLite kanban repositories, one per table over one connection: boards,
// columns, cards and board categories, their searches and the all-or-nothing
// deletes and content replacement.
#include <fmt/format.h>

#include "app/store/content_support.h"
#include "app/store/kanban.h"
#include "kit/snippet.h"

namespace app::store {

// Keeps boards, their columns, the cards in them and the board categories in four SQLite tables,
// each behind its own repository class, all sharing one connection. Rows are turned into objects
// by scan functions that read by position, so the column lists, the scans and the argument
// builders must change together. The schema declares no foreign keys; deleting a board or a column
// therefore removes its children by hand, inside a transaction. Single-row changes go through
// updateOne, which turns "no row matched" into the proper not-found error. migrateKanban has to
// run before the repositories are used.
const kit::Error ErrKanbanBoardNotFound(kit::ErrorKind::kNotFound, "kanban board not found");
const kit::Error ErrKanbanColumnNotFound(kit::ErrorKind::kNotFound, "kanban column not found");
const kit::Error ErrKanbanItemNotFound(kit::ErrorKind::kNotFound, "kanban item not found");

namespace {

// Each statement can run again on an existing database, but a column added to a CREATE TABLE here
// won't reach a table that already exists. The two indexes begin with the parent's id and go on
// with sort_index and id, the order in which ListColumns and ListItems read. Flags are stored as
// integers.
constexpr const char* kKanbanSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS kanban_boards (
  id TEXT PRIMARY KEY,
  category_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '',
  viewport_x REAL NOT NULL,
  viewport_y REAL NOT NULL,
  viewport_zoom REAL NOT NULL,
  arrange_mode TEXT NOT NULL DEFAULT 'natural',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS kanban_columns (
  id TEXT PRIMARY KEY,
  board_id TEXT NOT NULL,
  title TEXT NOT NULL,
  color TEXT NOT NULL,
  x REAL NOT NULL,
  y REAL NOT NULL,
  width REAL NOT NULL DEFAULT 300,
  height REAL NOT NULL DEFAULT 0,
  sort_index INTEGER NOT NULL,
  show_numbers INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS kanban_items (
  id TEXT PRIMARY KEY,
  column_id TEXT NOT NULL,
  title TEXT NOT NULL,
  done INTEGER NOT NULL,
  color TEXT NOT NULL DEFAULT 'white',
  show_numbers INTEGER NOT NULL DEFAULT 0,
  sort_index INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS kanban_columns_board ON kanban_columns (board_id, sort_index, id)",
    "CREATE INDEX IF NOT EXISTS kanban_items_column ON kanban_items (column_id, sort_index, id)",
    R"sql(CREATE TABLE IF NOT EXISTS kanban_categories (
  id TEXT PRIMARY KEY,
  parent_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
};

// Board columns with the category, then the column count.
constexpr const char* kKanbanBoardListColumns =
    "b.id, b.category_id, b.title, b.color, b.viewport_x, b.viewport_y, b.viewport_zoom, b.arrange_mode, "
    "b.created_at, b.updated_at, (SELECT COUNT(*) FROM kanban_columns c WHERE c.board_id = b.id)";
// Twelve columns, positions 0 to 11, under the alias c that the queries must use. SearchColumns
// adds the board's title after them as column 12, so a column added here moves it and
// scanKanbanColumnMatch must follow.
constexpr const char* kKanbanColumnColumns =
    "c.id, c.board_id, c.title, c.color, c.x, c.y, c.width, c.height, c.sort_index, c.show_numbers, c.created_at, "
    "c.updated_at";
// Nine columns, positions 0 to 8; SearchItems puts three more behind them, which
// scanKanbanItemMatch reads at 9, 10 and 11.
constexpr const char* kKanbanItemColumns =
    "i.id, i.column_id, i.title, i.done, i.color, i.show_numbers, i.sort_index, i.created_at, i.updated_at";
// Without an alias, because CreateCategory uses the same text as its INSERT column list, where a
// prefix would be a syntax error.
constexpr const char* kKanbanCategoryColumns = "id, parent_id, title, color, created_at, updated_at";
// The values come from itemArgs in this order; CreateItem and ReplaceBoardContent share both.
constexpr const char* kKanbanItemInsert =
    "INSERT INTO kanban_items (id, column_id, title, done, color, show_numbers, sort_index, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The values come from columnArgs in this order. Adding a column means changing the list, the
// placeholders and columnArgs together.
constexpr const char* kKanbanColumnInsert =
    "INSERT INTO kanban_columns (id, board_id, title, color, x, y, width, height, sort_index, show_numbers, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Reads two neighbouring stamps, created at first and updated at first + 1. Both are parsed before
// either output is written, so a failure leaves the caller's values untouched; table just names
// the source in the error.
kit::Status kanbanTimes(const Row& row, int first, std::string_view table, kit::Time* created, kit::Time* updated) {
  auto c = parseContentTime(row.Text(first), fmt::format("{}.created_at", table));
  if (!c) return kit::Fail(c.error());
  auto u = parseContentTime(row.Text(first + 1), fmt::format("{}.updated_at", table));
  if (!u) return kit::Fail(u.error());
  *created = *c;
  *updated = *u;
  return {};
}

// Reads kKanbanBoardListColumns by position; the stamps are columns 8 and 9.
kit::Result<KanbanBoard> scanKanbanBoardList(const Row& row) {
  KanbanBoard b;
  b.ID = row.Text(0);
  b.CategoryID = row.Text(1);
  b.Title = row.Text(2);
  b.Color = row.Text(3);
  b.ViewportX = row.Double(4);
  b.ViewportY = row.Double(5);
  b.ViewportZoom = row.Double(6);
  b.ArrangeMode = row.Text(7);
  if (auto st = kanbanTimes(row, 8, "kanban_boards", &b.CreatedAt, &b.UpdatedAt); !st) return kit::Fail(st.error());
  // The count is the subquery at the end of the list, so it comes after the stamps.
  b.ColumnCount = row.Int64(10);
  return b;
}

kit::Result<KanbanColumn> scanKanbanColumn(const Row& row) {
  KanbanColumn c;
  c.ID = row.Text(0);
  c.BoardID = row.Text(1);
  c.Title = row.Text(2);
  c.Color = row.Text(3);
  c.X = row.Double(4);
  c.Y = row.Double(5);
  c.Width = row.Double(6);
  c.Height = row.Double(7);
  c.SortIndex = row.Int64(8);
  // SQLite has no boolean type; any value but zero reads as true, and columnArgs writes 1 or 0.
  c.ShowNumbers = row.Int64(9) != 0;
  if (auto st = kanbanTimes(row, 10, "kanban_columns", &c.CreatedAt, &c.UpdatedAt); !st) return kit::Fail(st.error());
  return c;
}

kit::Result<KanbanColumnMatch> scanKanbanColumnMatch(const Row& row) {
  auto c = scanKanbanColumn(row);
  if (!c) return kit::Fail(c.error());
  // The column scan has used 0 to 11, so 12 is the board's title that SearchColumns selects last.
  return KanbanColumnMatch{std::move(*c), row.Text(12)};
}

// Reads kKanbanItemColumns by position, with the stamps at 7 and 8. A bad stamp fails the card,
// and with it the list being read.
kit::Result<KanbanItem> scanKanbanItem(const Row& row) {
  KanbanItem i;
  i.ID = row.Text(0);
  i.ColumnID = row.Text(1);
  i.Title = row.Text(2);
  i.Done = row.Int64(3) != 0;
  i.Color = row.Text(4);
  i.ShowNumbers = row.Int64(5) != 0;
  i.SortIndex = row.Int64(6);
  if (auto st = kanbanTimes(row, 7, "kanban_items", &i.CreatedAt, &i.UpdatedAt); !st) return kit::Fail(st.error());
  return i;
}

kit::Result<KanbanItemMatch> scanKanbanItemMatch(const Row& row) {
  auto i = scanKanbanItem(row);
  if (!i) return kit::Fail(i.error());
  // In SearchItems' order: the board's id, the board's title, the column's title. All three are
  // texts, so a changed order would go unnoticed by the compiler.
  return KanbanItemMatch{std::move(*i), row.Text(9), row.Text(10), row.Text(11)};
}

kit::Result<KanbanCategory> scanKanbanCategory(const Row& row) {
  KanbanCategory c;
  c.ID = row.Text(0);
  c.ParentID = row.Text(1);
  c.Title = row.Text(2);
  c.Color = row.Text(3);
  // Four plain columns come first, so the stamps are at 4 and 5.
  if (auto st = kanbanTimes(row, 4, "kanban_categories", &c.CreatedAt, &c.UpdatedAt); !st) {
    return kit::Fail(st.error());
  }
  return c;
}

// Built for each call because the message names the id. Unlike boards, columns and cards,
// categories have no constant error that a caller could compare with.
kit::Error kanbanCategoryNotFound(std::string_view id) { return kit::Errorf("kanban category {} not found", id); }

// Reads one board with the same column list as the board lists, so one scan function serves both.
// DB can be any type that queryContentRow accepts.
template <typename DB>
kit::Result<KanbanBoard> getBoard(DB& db, const kit::Context& ctx, std::string_view id) {
  bool scan_failed = false;
  auto b = queryContentRow<KanbanBoard>(
      db, ctx, fmt::format("SELECT {} FROM kanban_boards b WHERE b.id = ?", kKanbanBoardListColumns), {id},
      [](const Row& row) -> kit::Result<KanbanBoard> {
        auto b = scanKanbanBoardList(row);
        if (b) b->ColumnCount = 0;  // the board JSON carries no count
        return b;
      },
      &scan_failed);
  if (b) return b;
  // A missing board is an expected answer and isn't logged; other failures are logged with the id.
  if (b.error() == ErrNoRows) return kit::Fail(ErrKanbanBoardNotFound);
  return kit::Fail(Logged(b.error(), "get kanban board {}", id));
}

// The board's id is passed separately so that ReplaceBoardContent can put the columns into the
// board being replaced, whatever c.BoardID says. CreateColumn passes the column's own.
Args columnArgs(const KanbanColumn& c, std::string_view board_id) {
  return {c.ID, board_id, c.Title, c.Color, c.X, c.Y, c.Width, c.Height, c.SortIndex, c.ShowNumbers ? 1 : 0,
          contentTime(c.CreatedAt), contentTime(c.UpdatedAt)};
}
// The card's column is taken from i.ColumnID, with no override like the one in columnArgs.
Args itemArgs(const KanbanItem& i) {
  return {i.ID, i.ColumnID, i.Title, i.Done ? 1 : 0, i.Color, i.ShowNumbers ? 1 : 0, i.SortIndex,
          contentTime(i.CreatedAt), contentTime(i.UpdatedAt)};
}

// Sets column_id too, so the same statement moves a card to another column. created_at is left out
// and keeps its first value.
constexpr const char* kKanbanItemUpdate =
    "UPDATE kanban_items SET column_id = ?, title = ?, done = ?, color = ?, show_numbers = ?, "
    "sort_index = ?, updated_at = ? WHERE id = ?";
// The order differs from itemArgs: the id goes last, for the WHERE clause, and the creation stamp
// is missing.
Args itemUpdateArgs(const KanbanItem& i) {
  return {i.ColumnID, i.Title, i.Done ? 1 : 0, i.Color, i.ShowNumbers ? 1 : 0, i.SortIndex,
          contentTime(i.UpdatedAt), i.ID};
}

// One statement addressing one row: its failure is logged with words, no
// matched row is not_found.
kit::Status updateOne(Conn& db, const kit::Context& ctx, std::string_view sql, const Args& args,
                    const std::string& words, const kit::Error& not_found) {
  auto res = db.Exec(ctx, sql, args);
  // words goes in as an argument, not as the format, so braces in an id are printed as they are.
  if (!res) return kit::Fail(Logged(res.error(), "{}", words));
  // SQLite counts matched rows, even those whose values didn't change; saving the same title twice
  // is thus no error. Deletes by id use this function as well, where zero means that there was
  // nothing to delete.
  if (res->changes == 0) return kit::Fail(not_found);
  return {};
}

// Board rows, plus the two operations that reach down into a board's columns and cards,
// DeleteBoard and ReplaceBoardContent.
class sqliteKanbanBoards final : public KanbanBoards {
 public:
  explicit sqliteKanbanBoards(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<std::vector<KanbanBoard>> ListBoards(const kit::Context& ctx) override {
    // Newest boards first, with the id settling equal stamps. The column count is worked out by a
    // subquery for each board, so there is no stored number to keep up to date.
    auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM kanban_boards b ORDER BY b.created_at DESC, b.id DESC",
                                            kKanbanBoardListColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list kanban boards"));
    return collectContentRows<KanbanBoard>(std::move(*rows), scanKanbanBoardList, "iterate kanban boards");
  }

  // Here ColumnCount is always 0, even for a board with columns; ListBoards and SearchBoards give
  // the real number.
  kit::Result<KanbanBoard> GetBoard(const kit::Context& ctx, std::string_view id) override {
    return getBoard(*db_, ctx, id);
  }

  kit::Status CreateBoard(const kit::Context& ctx, const KanbanBoard& b) override {
    // b.ColumnCount isn't written, as the table has no such column. The stamps are the caller's,
    // and so is the id, which must be new because it is the primary key.
    auto res = db_->Exec(ctx,
                         "INSERT INTO kanban_boards (id, category_id, title, color, viewport_x, viewport_y, "
                         "viewport_zoom, arrange_mode, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         {b.ID, b.CategoryID, b.Title, b.Color, b.ViewportX, b.ViewportY, b.ViewportZoom,
                          b.ArrangeMode, contentTime(b.CreatedAt), contentTime(b.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "create kanban board"));
    return {};
  }

  kit::Status UpdateTitle(const kit::Context& ctx, std::string_view id, std::string_view title,
                          const kit::Time& now) override {
    // Also moves updated_at, by which SearchBoards sorts, so a renamed board rises in the results.
    return updateOne(*db_, ctx, "UPDATE kanban_boards SET title = ?, updated_at = ? WHERE id = ?",
                     {title, contentTime(now), id}, fmt::format("update kanban title {}", id), ErrKanbanBoardNotFound);
  }

  kit::Status SetColor(const kit::Context& ctx, std::string_view id, std::string_view color) override {
    // Takes no time and leaves updated_at alone, so a new colour doesn't change the board's place
    // in search results.
    return updateOne(*db_, ctx, "UPDATE kanban_boards SET color = ? WHERE id = ?", {color, id},
                     fmt::format("set kanban color {}", id), ErrKanbanBoardNotFound);
  }

  kit::Status UpdateViewport(const kit::Context& ctx, std::string_view id, double x, double y, double zoom,
                             const kit::Time& now) override {
    // Position and zoom are written together with the stamp, so moving the view counts as a change
    // of the board.
    return updateOne(*db_, ctx,
                     "UPDATE kanban_boards SET viewport_x = ?, viewport_y = ?, viewport_zoom = ?, updated_at = ? "
                     "WHERE id = ?",
                     {x, y, zoom, contentTime(now), id}, fmt::format("update kanban viewport {}", id),
                     ErrKanbanBoardNotFound);
  }

  kit::Status UpdateArrangeMode(const kit::Context& ctx, std::string_view id, std::string_view mode,
                                const kit::Time& now) override {
    // Stores the mode alone; the columns' positions stay as they are. ReplaceBoardContent is the
    // call that changes mode and columns in one step.
    return updateOne(*db_, ctx, "UPDATE kanban_boards SET arrange_mode = ?, updated_at = ? WHERE id = ?",
                     {mode, contentTime(now), id}, fmt::format("update kanban arrange {}", id),
                     ErrKanbanBoardNotFound);
  }

  kit::Status SetBoardCategory(const kit::Context& ctx, std::string_view board_id, std::string_view category_id,
                               const kit::Time& now) override {
    // category_id is stored as given and not looked up in kanban_categories; a not-found error
    // here is about the board.
    return updateOne(*db_, ctx, "UPDATE kanban_boards SET category_id = ?, updated_at = ? WHERE id = ?",
                     {category_id, contentTime(now), board_id}, fmt::format("set kanban board category {}", board_id),
                     ErrKanbanBoardNotFound);
  }

  kit::Status DeleteBoard(const kit::Context& ctx, std::string_view id) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin delete kanban board {}", id));
    // Undoes the steps so far and returns the error that stopped them. A rollback error is
    // dropped, so the caller sees the first cause.
    auto fail = [&](kit::Error err) -> kit::Status {
      (void)tx->Rollback();
      return kit::Fail(std::move(err));
    };
    // Cards know their column but not their board, so they are found through kanban_columns. This
    // must run before the columns are deleted, or the subquery would find none and the cards would
    // stay behind.
    auto items = tx->Exec(ctx, "DELETE FROM kanban_items WHERE column_id IN (SELECT id FROM kanban_columns WHERE "
                               "board_id = ?)",
                          {id});
    if (!items) return fail(Logged(items.error(), "delete kanban items for board {}", id));
    auto cols = tx->Exec(ctx, "DELETE FROM kanban_columns WHERE board_id = ?", {id});
    if (!cols) return fail(Logged(cols.error(), "delete kanban columns for board {}", id));
    auto board = tx->Exec(ctx, "DELETE FROM kanban_boards WHERE id = ?", {id});
    if (!board) return fail(Logged(board.error(), "delete kanban board {}", id));
    // Checked last, but still inside the transaction, so an id without a board leaves the tables
    // as they were.
    if (board->changes == 0) return fail(ErrKanbanBoardNotFound);
    if (auto st = tx->Commit(); !st) return fail(Logged(st.error(), "commit delete kanban board {}", id));
    return {};
  }

  kit::Status ReplaceBoardContent(const kit::Context& ctx, std::string_view board_id, std::string_view arrange_mode,
                                  const std::vector<KanbanColumn>& columns, const kit::Time& now) override {
    // Lets a missing board fail before a transaction is opened. This read is outside the
    // transaction, so it can't replace the check at the end.
    if (auto b = getBoard(*db_, ctx, board_id); !b) return kit::Fail(b.error());
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin replace kanban board {}", board_id));
    auto fail = [&](kit::Error err) -> kit::Status {
      (void)tx->Rollback();
      return kit::Fail(std::move(err));
    };
    // Cards before columns, for the same reason as in DeleteBoard.
    auto items = tx->Exec(ctx, "DELETE FROM kanban_items WHERE column_id IN (SELECT id FROM kanban_columns WHERE "
                               "board_id = ?)",
                          {board_id});
    if (!items) return fail(Logged(items.error(), "replace kanban delete items {}", board_id));
    auto cols = tx->Exec(ctx, "DELETE FROM kanban_columns WHERE board_id = ?", {board_id});
    if (!cols) return fail(Logged(cols.error(), "replace kanban delete columns {}", board_id));
    // The new columns keep the ids they come with, which works because the old rows are already
    // gone. An id still used by another board breaks the primary key, and the old content comes
    // back with the rollback. An empty list leaves the board without columns.
    for (const auto& c : columns) {
      auto ins = tx->Exec(ctx, kKanbanColumnInsert, columnArgs(c, board_id));
      if (!ins) return fail(Logged(ins.error(), "replace kanban insert column {}", c.ID));
      for (const auto& i : c.Items) {
        // The card is written with its own ColumnID, not with c.ID. The caller must make the two
        // agree, or ListItems won't return the card under this column.
        auto it = tx->Exec(ctx, kKanbanItemInsert, itemArgs(i));
        if (!it) return fail(Logged(it.error(), "replace kanban insert item {}", i.ID));
      }
    }
    // The board is checked again here: it may have gone since the read above.
    auto upd = tx->Exec(ctx, "UPDATE kanban_boards SET arrange_mode = ?, updated_at = ? WHERE id = ?",
                        {arrange_mode, contentTime(now), board_id});
    if (!upd) return fail(Logged(upd.error(), "replace kanban update board {}", board_id));
    // Without this the new columns and cards would be committed for a board that no longer exists.
    if (upd->changes == 0) return fail(ErrKanbanBoardNotFound);
    if (auto st = tx->Commit(); !st) return fail(Logged(st.error(), "commit replace kanban board {}", board_id));
    return {};
  }


  kit::Result<std::vector<KanbanBoard>> SearchBoards(const kit::Context& ctx, std::string_view query,
                                                     int64_t limit) override {
    std::string_view q = kit::TrimSpace(query);
    // Blanks alone would otherwise become a pattern that matches every title, so they return an
    // empty list without a query.
    if (q.empty()) return std::vector<KanbanBoard>{};
    // The ESCAPE clause makes a backslash in the pattern take the next character literally, so a %
    // typed by the user can be searched for. The limit applies after sorting, which keeps the
    // boards changed last.
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {} FROM kanban_boards b WHERE b.title LIKE ? ESCAPE '\\' "
                                       "ORDER BY b.updated_at DESC, b.id DESC LIMIT ?",
                                       kKanbanBoardListColumns),
                           {kit::LikeContains(q), contentSearchLimit(limit)});
    if (!rows) return kit::Fail(Logged(rows.error(), "search kanban boards"));
    return collectContentRows<KanbanBoard>(std::move(*rows), scanKanbanBoardList, "iterate search kanban boards");
  }

 private:
  std::shared_ptr<Conn> db_;
};

// Column rows. The cards come into play just in DeleteColumn; elsewhere a column's Items are
// neither filled nor written.
class sqliteKanbanColumns final : public KanbanColumns {
 public:
  explicit sqliteKanbanColumns(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<std::vector<KanbanColumn>> ListColumns(const kit::Context& ctx, std::string_view board_id) override {
    // sort_index isn't unique in the table, so the id decides between equal values and keeps the
    // order stable. An unknown board gives an empty list, not an error.
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {} FROM kanban_columns c WHERE c.board_id = ? "
                                       "ORDER BY c.sort_index ASC, c.id ASC",
                                       kKanbanColumnColumns),
                           {board_id});
    if (!rows) return kit::Fail(Logged(rows.error(), "list kanban columns"));
    return collectContentRows<KanbanColumn>(std::move(*rows), scanKanbanColumn, "iterate kanban columns");
  }

  kit::Result<KanbanColumn> GetColumn(const kit::Context& ctx, std::string_view id) override {
    bool scan_failed = false;
    auto c = queryContentRow<KanbanColumn>(
        *db_, ctx, fmt::format("SELECT {} FROM kanban_columns c WHERE c.id = ?", kKanbanColumnColumns), {id},
        scanKanbanColumn, &scan_failed);
    if (c) return c;
    // No row becomes the not-found error without a log entry; a row that can't be scanned is
    // logged below like a failed query.
    if (c.error() == ErrNoRows) return kit::Fail(ErrKanbanColumnNotFound);
    return kit::Fail(Logged(c.error(), "get kanban column {}", id));
  }

  kit::Result<int64_t> MaxColumnSortIndex(const kit::Context& ctx, std::string_view board_id) override {
    // Stands for a board without columns: a caller that adds one gets 0 for the first column. With
    // indexes 0, 1 and 4 the result is 4, since gaps aren't filled.
    int64_t max = -1;
    auto st = db_->QueryRow(ctx, "SELECT MAX(sort_index) FROM kanban_columns WHERE board_id = ?", {board_id},
                            [&](const Row& row) -> kit::Status {
                              // MAX over no rows still returns one row, holding NULL. Without this
                              // test NULL would be read as a number and the -1 would be lost.
                              if (!row.IsNull(0)) max = row.Int64(0);
                              return {};
                            });
    if (!st) return kit::Fail(Logged(st.error(), "max kanban column sort"));
    return max;
  }

  kit::Status CreateColumn(const kit::Context& ctx, const KanbanColumn& c) override {
    // Writes the column row alone; cards in c.Items have to be created through the items
    // repository. The board isn't checked for existence.
    auto res = db_->Exec(ctx, kKanbanColumnInsert, columnArgs(c, c.BoardID));
    if (!res) return kit::Fail(Logged(res.error(), "create kanban column"));
    return {};
  }

  kit::Status UpdateColumn(const kit::Context& ctx, const KanbanColumn& c) override {
    // board_id isn't among the set columns, so a column can't change boards here even if c.BoardID
    // differs. created_at stays too.
    return updateOne(*db_, ctx,
                     "UPDATE kanban_columns SET title = ?, color = ?, x = ?, y = ?, width = ?, height = ?, "
                     "sort_index = ?, show_numbers = ?, updated_at = ? WHERE id = ?",
                     {c.Title, c.Color, c.X, c.Y, c.Width, c.Height, c.SortIndex, c.ShowNumbers ? 1 : 0,
                      contentTime(c.UpdatedAt), c.ID},
                     fmt::format("update kanban column {}", c.ID), ErrKanbanColumnNotFound);
  }

  kit::Status DeleteColumn(const kit::Context& ctx, std::string_view id) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin delete kanban column {}", id));
    auto fail = [&](kit::Error err) -> kit::Status {
      (void)tx->Rollback();
      return kit::Fail(std::move(err));
    };
    // The cards go with their column, as no foreign key would remove them.
    auto items = tx->Exec(ctx, "DELETE FROM kanban_items WHERE column_id = ?", {id});
    if (!items) return fail(Logged(items.error(), "delete kanban items for column {}", id));
    auto col = tx->Exec(ctx, "DELETE FROM kanban_columns WHERE id = ?", {id});
    if (!col) return fail(Logged(col.error(), "delete kanban column {}", id));
    // An unknown id rolls back, so a not-found answer means that no card was deleted either.
    if (col->changes == 0) return fail(ErrKanbanColumnNotFound);
    if (auto st = tx->Commit(); !st) return fail(Logged(st.error(), "commit delete kanban column {}", id));
    return {};
  }

  kit::Result<std::vector<KanbanColumnMatch>> SearchColumns(const kit::Context& ctx, std::string_view query,
                                                            int64_t limit) override {
    std::string_view q = kit::TrimSpace(query);
    if (q.empty()) return std::vector<KanbanColumnMatch>{};
    // The inner join brings in the board's title as the thirteenth column and leaves out columns
    // whose board doesn't exist. Both tables have a title, hence the aliases.
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {}, b.title FROM kanban_columns c JOIN kanban_boards b ON b.id = "
                                       "c.board_id WHERE c.title LIKE ? ESCAPE '\\' "
                                       "ORDER BY c.updated_at DESC, c.id DESC LIMIT ?",
                                       kKanbanColumnColumns),
                           {kit::LikeContains(q), contentSearchLimit(limit)});
    if (!rows) return kit::Fail(Logged(rows.error(), "search kanban columns"));
    return collectContentRows<KanbanColumnMatch>(std::move(*rows), scanKanbanColumnMatch,
                                                 "iterate search kanban columns");
  }

 private:
  std::shared_ptr<Conn> db_;
};

// Card rows. A card refers to its column alone; its board is reached by a join.
class sqliteKanbanItems final : public KanbanItems {
 public:
  explicit sqliteKanbanItems(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<std::vector<KanbanItem>> ListItems(const kit::Context& ctx, std::string_view column_id) override {
    // Sorted by position within the column, with the id settling equal positions, so the order is
    // the same on repeated reads.
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {} FROM kanban_items i WHERE i.column_id = ? "
                                       "ORDER BY i.sort_index ASC, i.id ASC",
                                       kKanbanItemColumns),
                           {column_id});
    if (!rows) return kit::Fail(Logged(rows.error(), "list kanban items"));
    return collectContentRows<KanbanItem>(std::move(*rows), scanKanbanItem, "iterate kanban items");
  }

  kit::Result<std::vector<KanbanItem>> ListBoardItems(const kit::Context& ctx, std::string_view board_id) override {
    // The order is by sort_index over the whole board, so cards of different columns mix: two
    // columns with cards at 0 and 1 come out as 0, 0, 1, 1. Grouped by ColumnID, each column's
    // cards are still in order.
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {} FROM kanban_items i JOIN kanban_columns c ON c.id = i.column_id "
                                       "WHERE c.board_id = ? ORDER BY i.sort_index ASC, i.id ASC",
                                       kKanbanItemColumns),
                           {board_id});
    if (!rows) return kit::Fail(Logged(rows.error(), "list kanban board items"));
    return collectContentRows<KanbanItem>(std::move(*rows), scanKanbanItem, "iterate kanban items");
  }

  kit::Result<KanbanItem> GetItem(const kit::Context& ctx, std::string_view id) override {
    bool scan_failed = false;
    auto i = queryContentRow<KanbanItem>(
        *db_, ctx, fmt::format("SELECT {} FROM kanban_items i WHERE i.id = ?", kKanbanItemColumns), {id},
        scanKanbanItem, &scan_failed);
    if (i) return i;
    // Keeps a missing card apart from a failed read, so callers can test for
    // ErrKanbanItemNotFound.
    if (i.error() == ErrNoRows) return kit::Fail(ErrKanbanItemNotFound);
    return kit::Fail(Logged(i.error(), "get kanban item {}", id));
  }

  kit::Status CreateItem(const kit::Context& ctx, const KanbanItem& i) override {
    // The column is not looked up, so i.ColumnID must already name an existing one. sort_index is
    // stored as given and other cards aren't shifted.
    auto res = db_->Exec(ctx, kKanbanItemInsert, itemArgs(i));
    if (!res) return kit::Fail(Logged(res.error(), "create kanban item"));
    return {};
  }

  kit::Status UpdateItem(const kit::Context& ctx, const KanbanItem& i) override {
    // Writes the whole card except its creation stamp, so the caller should start from the stored
    // card: a field left at its default overwrites the saved value.
    return updateOne(*db_, ctx, kKanbanItemUpdate, itemUpdateArgs(i), fmt::format("update kanban item {}", i.ID),
                     ErrKanbanItemNotFound);
  }

  kit::Status UpdateItems(const kit::Context& ctx, const std::vector<KanbanItem>& items) override {
    // Nothing to write, so no transaction is opened.
    if (items.empty()) return {};
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin update kanban items"));
    auto fail = [&](kit::Error err) -> kit::Status {
      (void)tx->Rollback();
      return kit::Fail(std::move(err));
    };
    for (const auto& i : items) {
      auto res = tx->Exec(ctx, kKanbanItemUpdate, itemUpdateArgs(i));
      if (!res) return fail(Logged(res.error(), "update kanban item {}", i.ID));
      // One missing card undoes the whole batch. If the second of three is gone, the first gets
      // its old values back and the third is never tried, so a reordering isn't left half done.
      if (res->changes == 0) return fail(ErrKanbanItemNotFound);
    }
    if (auto st = tx->Commit(); !st) return fail(Logged(st.error(), "commit update kanban items"));
    return {};
  }

  kit::Status DeleteItem(const kit::Context& ctx, std::string_view id) override {
    // updateOne fits a delete as well, since it looks just at the number of rows. The other cards
    // keep their sort_index, so a gap may remain, which sorting doesn't mind.
    return updateOne(*db_, ctx, "DELETE FROM kanban_items WHERE id = ?", {id}, fmt::format("delete kanban item {}", id),
                     ErrKanbanItemNotFound);
  }

  kit::Result<std::vector<KanbanItemMatch>> SearchItems(const kit::Context& ctx, std::string_view query,
                                                        int64_t limit) override {
    std::string_view q = kit::TrimSpace(query);
    if (q.empty()) return std::vector<KanbanItemMatch>{};
    // The three extra columns must stay in this order for scanKanbanItemMatch. Both joins are
    // inner ones, so a card is found only while its column and that column's board exist.
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {}, c.board_id, b.title, c.title FROM kanban_items i "
                                       "JOIN kanban_columns c ON c.id = i.column_id JOIN kanban_boards b ON b.id = "
                                       "c.board_id WHERE i.title LIKE ? ESCAPE '\\' "
                                       "ORDER BY i.updated_at DESC, i.id DESC LIMIT ?",
                                       kKanbanItemColumns),
                           {kit::LikeContains(q), contentSearchLimit(limit)});
    if (!rows) return kit::Fail(Logged(rows.error(), "search kanban items"));
    return collectContentRows<KanbanItemMatch>(std::move(*rows), scanKanbanItemMatch, "iterate search kanban items");
  }

 private:
  std::shared_ptr<Conn> db_;
};

// Category rows, which form a tree through parent_id. The methods work on single rows and never
// follow that link.
class sqliteKanbanCategories final : public KanbanCategories {
 public:
  explicit sqliteKanbanCategories(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<std::vector<KanbanCategory>> ListCategories(const kit::Context& ctx) override {
    // Returns a flat list, newest first; a child may come before its parent, so a caller building
    // the tree can't rely on the order.
    auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM kanban_categories ORDER BY created_at DESC, id DESC",
                                            kKanbanCategoryColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list kanban categories"));
    return collectContentRows<KanbanCategory>(std::move(*rows), scanKanbanCategory, "iterate kanban categories");
  }

  kit::Result<KanbanCategory> GetCategory(const kit::Context& ctx, std::string_view id) override {
    bool scan_failed = false;
    auto c = queryContentRow<KanbanCategory>(
        *db_, ctx, fmt::format("SELECT {} FROM kanban_categories WHERE id = ?", kKanbanCategoryColumns), {id},
        scanKanbanCategory, &scan_failed);
    if (c) return c;
    // The error carries the id that was asked for, built by the same helper as in the update
    // methods.
    if (c.error() == ErrNoRows) return kit::Fail(kanbanCategoryNotFound(id));
    return kit::Fail(Logged(c.error(), "get kanban category {}", id));
  }

  kit::Status CreateCategory(const kit::Context& ctx, const KanbanCategory& c) override {
    // The values follow kKanbanCategoryColumns, the list that scanKanbanCategory reads back, so
    // the three change together.
    auto res = db_->Exec(ctx,
                         fmt::format("INSERT INTO kanban_categories ({}) VALUES (?, ?, ?, ?, ?, ?)",
                                     kKanbanCategoryColumns),
                         {c.ID, c.ParentID, c.Title, c.Color, contentTime(c.CreatedAt), contentTime(c.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "create kanban category"));
    return {};
  }

  kit::Status UpdateCategoryTitle(const kit::Context& ctx, std::string_view id, std::string_view title,
                                  const kit::Time& now) override {
    return updateOne(*db_, ctx, "UPDATE kanban_categories SET title = ?, updated_at = ? WHERE id = ?",
                     {title, contentTime(now), id}, fmt::format("rename kanban category {}", id),
                     kanbanCategoryNotFound(id));
  }

  kit::Status SetCategoryColor(const kit::Context& ctx, std::string_view id, std::string_view color,
                               const kit::Time& now) override {
    // Unlike a board's SetColor, this one moves updated_at as well.
    return updateOne(*db_, ctx, "UPDATE kanban_categories SET color = ?, updated_at = ? WHERE id = ?",
                     {color, contentTime(now), id}, fmt::format("set kanban category color {}", id),
                     kanbanCategoryNotFound(id));
  }

  kit::Status SetCategoryParent(const kit::Context& ctx, std::string_view id, std::string_view parent_id,
                                const kit::Time& now) override {
    // parent_id is stored as given. Making sure that it exists, and that a category doesn't end up
    // below itself, is up to the caller.
    return updateOne(*db_, ctx, "UPDATE kanban_categories SET parent_id = ?, updated_at = ? WHERE id = ?",
                     {parent_id, contentTime(now), id}, fmt::format("move kanban category {}", id),
                     kanbanCategoryNotFound(id));
  }

  kit::Status DeleteCategory(const kit::Context& ctx, std::string_view id) override {
    // Removes the one row. Boards and child categories that name this id keep it, so a caller that
    // wants them elsewhere has to move them with SetBoardCategory and SetCategoryParent.
    return updateOne(*db_, ctx, "DELETE FROM kanban_categories WHERE id = ?", {id},
                     fmt::format("delete kanban category {}", id), kanbanCategoryNotFound(id));
  }

 private:
  std::shared_ptr<Conn> db_;
};

}  // namespace

// Can be called on each start, since the statements skip what already exists.
kit::Status migrateKanban(const std::shared_ptr<Conn>& db) {
  return runContentSchema(db, kKanbanSchema, "migrate kanban");
}

KanbanRepositories NewSQLiteKanban(std::shared_ptr<Conn> db) {
  // Values in braces are evaluated from left to right, so the first three copy the pointer before
  // the last one moves it away. A repository added after the last would get an empty pointer.
  return {std::make_shared<sqliteKanbanBoards>(db), std::make_shared<sqliteKanbanColumns>(db),
          std::make_shared<sqliteKanbanItems>(db), std::make_shared<sqliteKanbanCategories>(std::move(db))};
}

}  // namespace app::store
