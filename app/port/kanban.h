// The port of the kanban boards as the agent tools use them, with the
// inputs that write a column and a card, and the keyword search of the
// boards as the global search asks it. The kanban service implements them.
// Thread safety: implementations must be safe to call from many threads at
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/kanban.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::port {

// The desired state of a column: an update replaces every field.
struct KanbanColumnInput {
  std::string Title;
  std::string Color;
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  bool ShowNumbers = false;
  // On update, the column's updated_at as the caller read it: a column
  // changed since is not written over (kit/version.h). None: not checked.
  std::optional<kit::Time> Version;
};

// The desired state of a card: an update replaces every field.
struct KanbanItemInput {
  std::string Title;
  bool Done = false;
  std::string Color;
  bool ShowNumbers = false;
  // On update, the card's updated_at as the caller read it, as for a column.
  std::optional<kit::Time> Version;
};

// One search hit: Kind "item", "column" or "board", with the matching record
// and, for cards and columns, where they stand.
struct KanbanHit {
  std::string Kind;
  store::KanbanBoard Board;    // board hits only, without columns
  store::KanbanColumn Column;  // column hits only, without cards
  store::KanbanItem Item;      // card hits only
  std::string BoardID;
  std::string BoardTitle;
  std::string ColumnTitle;  // card hits only
  std::string Snippet;
  std::vector<std::string> Fields;
};

// Card hits, then column hits, then board hits, at most limit of them.
using KanbanSearch =
    std::function<kit::Result<std::vector<KanbanHit>>(const kit::Context& ctx, std::string_view query, int64_t limit)>;

class Kanbans {
 public:
  virtual ~Kanbans();
  // Boards without columns, each with its column count.
  virtual kit::Result<std::vector<store::KanbanBoard>> List(const kit::Context& ctx) = 0;
  // The board with its columns and their items.
  virtual kit::Result<store::KanbanBoard> Load(const kit::Context& ctx, std::string_view board_id) = 0;
  virtual kit::Result<store::KanbanBoard> Create(const kit::Context& ctx, std::string_view title) = 0;
  virtual kit::Result<store::KanbanBoard> UpdateTitle(const kit::Context& ctx, std::string_view board_id,
                                                      std::string_view title) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view board_id) = 0;
  virtual kit::Result<store::KanbanBoard> SaveArrange(const kit::Context& ctx, std::string_view board_id,
                                                      std::string_view mode) = 0;
  virtual kit::Result<store::KanbanColumn> CreateColumn(const kit::Context& ctx, std::string_view board_id,
                                                        const KanbanColumnInput& in) = 0;
  virtual kit::Result<store::KanbanColumn> GetColumn(const kit::Context& ctx, std::string_view column_id) = 0;
  virtual kit::Result<store::KanbanColumn> UpdateColumn(const kit::Context& ctx, std::string_view column_id,
                                                        const KanbanColumnInput& in) = 0;
  virtual kit::Status DeleteColumn(const kit::Context& ctx, std::string_view column_id) = 0;
  virtual kit::Result<store::KanbanItem> CreateItem(const kit::Context& ctx, std::string_view column_id,
                                                    const KanbanItemInput& in) = 0;
  virtual kit::Result<store::KanbanItem> GetItem(const kit::Context& ctx, std::string_view item_id) = 0;
  virtual kit::Result<store::KanbanItem> UpdateItem(const kit::Context& ctx, std::string_view item_id,
                                                    const KanbanItemInput& in) = 0;
  // index counts places among the target column's other cards.
  virtual kit::Result<store::KanbanItem> MoveItem(const kit::Context& ctx, std::string_view item_id,
                                                  std::string_view column_id, int64_t index) = 0;
  virtual kit::Status DeleteItem(const kit::Context& ctx, std::string_view item_id) = 0;
};

}  // namespace app::port
