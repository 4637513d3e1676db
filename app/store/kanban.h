// The storage of kanban boards in app.db: boards on a canvas filed in a tree
// of categories, columns placed on a board, and cards stacked in a column.
// The store checks nothing (titles, colours, geometry, sort indexes and the
// category tree are the kanban service's business) and deletes dependent
// rows itself. Times are written in UTC, the zero time included, and read
// back in UTC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

extern const kit::Error ErrKanbanBoardNotFound;   // "kanban board not found"
extern const kit::Error ErrKanbanColumnNotFound;  // "kanban column not found"
extern const kit::Error ErrKanbanItemNotFound;    // "kanban item not found"
// A missing category is a new error each time, "kanban category <id> not
// found", and cannot be compared by identity.

struct KanbanItem {
  std::string ID;
  std::string ColumnID;
  std::string Title;
  bool Done = false;
  std::string Color;
  bool ShowNumbers = false;
  int64_t SortIndex = 0;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct KanbanColumn {
  std::string ID;
  std::string BoardID;
  std::string Title;
  std::string Color;
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  int64_t SortIndex = 0;
  bool ShowNumbers = false;
  std::vector<KanbanItem> Items;  // never stored with the column; read by ReplaceBoardContent
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct KanbanBoard {
  std::string ID;
  std::string CategoryID;  // "" when not filed
  std::string Title;
  std::string Color;
  double ViewportX = 0;
  double ViewportY = 0;
  double ViewportZoom = 0;
  std::string ArrangeMode;
  int64_t ColumnCount = 0;  // counted by ListBoards and SearchBoards, never stored
  std::vector<KanbanColumn> Columns;  // always empty from the store
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct KanbanCategory {
  std::string ID;
  std::string ParentID;  // "" at the top level
  std::string Title;
  std::string Color;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct KanbanColumnMatch {
  KanbanColumn Column;
  std::string BoardTitle;
};

struct KanbanItemMatch {
  KanbanItem Item;
  std::string BoardID;
  std::string BoardTitle;
  std::string ColumnTitle;
};

// The boards table. The deletes and the content replacement reach the
// board's columns and cards too.
class KanbanBoards {
 public:
  virtual ~KanbanBoards() = default;

  virtual kit::Status CreateBoard(const kit::Context& ctx, const KanbanBoard& board) = 0;
  // The board with its columns and cards, in one transaction.
  virtual kit::Status DeleteBoard(const kit::Context& ctx, std::string_view id) = 0;
  // The board with its category; ColumnCount stays 0.
  virtual kit::Result<KanbanBoard> GetBoard(const kit::Context& ctx, std::string_view id) = 0;
  // Newest first, each with its category and column count.
  virtual kit::Result<std::vector<KanbanBoard>> ListBoards(const kit::Context& ctx) = 0;
  // All columns and cards of the board replaced by the given ones and its
  // arrange mode set, all or nothing.
  virtual kit::Status ReplaceBoardContent(const kit::Context& ctx, std::string_view board_id,
                                          std::string_view arrange_mode, const std::vector<KanbanColumn>& columns,
                                          const kit::Time& now) = 0;
  virtual kit::Result<std::vector<KanbanBoard>> SearchBoards(const kit::Context& ctx, std::string_view query,
                                                             int64_t limit) = 0;
  virtual kit::Status SetBoardCategory(const kit::Context& ctx, std::string_view board_id,
                                       std::string_view category_id, const kit::Time& now) = 0;
  // The colour only; updated_at stays.
  virtual kit::Status SetColor(const kit::Context& ctx, std::string_view id, std::string_view color) = 0;
  virtual kit::Status UpdateArrangeMode(const kit::Context& ctx, std::string_view id, std::string_view mode,
                                        const kit::Time& now) = 0;
  virtual kit::Status UpdateTitle(const kit::Context& ctx, std::string_view id, std::string_view title,
                                  const kit::Time& now) = 0;
  virtual kit::Status UpdateViewport(const kit::Context& ctx, std::string_view id, double x, double y, double zoom,
                                     const kit::Time& now) = 0;
};

// The columns table.
class KanbanColumns {
 public:
  virtual ~KanbanColumns() = default;

  virtual kit::Status CreateColumn(const kit::Context& ctx, const KanbanColumn& column) = 0;
  // The column with its cards, in one transaction.
  virtual kit::Status DeleteColumn(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<KanbanColumn> GetColumn(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<std::vector<KanbanColumn>> ListColumns(const kit::Context& ctx, std::string_view board_id) = 0;
  // -1 for a board without columns.
  virtual kit::Result<int64_t> MaxColumnSortIndex(const kit::Context& ctx, std::string_view board_id) = 0;
  virtual kit::Result<std::vector<KanbanColumnMatch>> SearchColumns(const kit::Context& ctx, std::string_view query,
                                                                    int64_t limit) = 0;
  virtual kit::Status UpdateColumn(const kit::Context& ctx, const KanbanColumn& column) = 0;
};

// The cards table.
class KanbanItems {
 public:
  virtual ~KanbanItems() = default;

  virtual kit::Status CreateItem(const kit::Context& ctx, const KanbanItem& item) = 0;
  virtual kit::Status DeleteItem(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<KanbanItem> GetItem(const kit::Context& ctx, std::string_view id) = 0;
  // The cards of every column of the board, by sort index then id.
  virtual kit::Result<std::vector<KanbanItem>> ListBoardItems(const kit::Context& ctx, std::string_view board_id) = 0;
  virtual kit::Result<std::vector<KanbanItem>> ListItems(const kit::Context& ctx, std::string_view column_id) = 0;
  virtual kit::Result<std::vector<KanbanItemMatch>> SearchItems(const kit::Context& ctx, std::string_view query,
                                                                int64_t limit) = 0;
  virtual kit::Status UpdateItem(const kit::Context& ctx, const KanbanItem& item) = 0;
  // UpdateItem for each card in order, all in one transaction: a failure
  // (ErrKanbanItemNotFound for a card without a row) leaves every card as
  // it was.
  virtual kit::Status UpdateItems(const kit::Context& ctx, const std::vector<KanbanItem>& items) = 0;
};

// The categories table.
class KanbanCategories {
 public:
  virtual ~KanbanCategories() = default;

  virtual kit::Status CreateCategory(const kit::Context& ctx, const KanbanCategory& category) = 0;
  // That one category row; children and filed boards keep their ids.
  virtual kit::Status DeleteCategory(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<KanbanCategory> GetCategory(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<std::vector<KanbanCategory>> ListCategories(const kit::Context& ctx) = 0;
  virtual kit::Status SetCategoryColor(const kit::Context& ctx, std::string_view id, std::string_view color,
                                       const kit::Time& now) = 0;
  virtual kit::Status SetCategoryParent(const kit::Context& ctx, std::string_view id, std::string_view parent_id,
                                        const kit::Time& now) = 0;
  virtual kit::Status UpdateCategoryTitle(const kit::Context& ctx, std::string_view id, std::string_view title,
                                          const kit::Time& now) = 0;
};

// The four tables' repositories, each shared and safe to use from any thread.
struct KanbanRepositories {
  std::shared_ptr<KanbanBoards> Boards;
  std::shared_ptr<KanbanColumns> Columns;
  std::shared_ptr<KanbanItems> Items;
  std::shared_ptr<KanbanCategories> Categories;
};

KanbanRepositories NewSQLiteKanban(std::shared_ptr<internal::sqlite::Conn> db);

}  // namespace app::store
