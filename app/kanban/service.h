// The kanban service: boards on a canvas, the columns placed on them and the
// cards stacked in each column; the board categories (categories.h) and the
// search and whole-board restore (content.h) sit on it. It checks and
// normalises input, fills defaults, keeps card order and column positions
// consistent, and publishes a change on its hub after each successful
// change. It keeps no cache: every operation reads the repository afresh.
//
// Thread safety: every method may be called from any thread at once. The
// read-then-write operations (column placement, card create, update, move
// and delete, restore, and the categories' board moves, tree moves and
// deletes) run under the service's one write lock, so that two of them
// never interleave their renumberings or tree checks; reads take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/kanban.h"
#include "app/store/kanban.h"
#include "kit/changehub.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace app::kanban {

using store::KanbanBoard;
using store::KanbanCategory;
using store::KanbanColumn;
using store::KanbanItem;
using store::KanbanRepositories;

// The repository's fixed not-found values, returned bare.
using store::ErrKanbanBoardNotFound;   // "kanban board not found"
using store::ErrKanbanColumnNotFound;  // "kanban column not found"
using store::ErrKanbanItemNotFound;    // "kanban item not found"

using ColumnInput = port::KanbanColumnInput;
using ItemInput = port::KanbanItemInput;

// One card of a restore snapshot: the stored record as the client sent it,
// with its times as the RFC 3339 texts it sent. The times are parsed with
// the rest of the snapshot's checks, in snapshot order, after the board and
// the arrange mode, so that the first fault reported stays the same.
struct RestoreItemInput {
  KanbanItem Item;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// One column of a restore snapshot, likewise, with its cards in storage
// order (the record's own Items and BoardID are not read).
struct RestoreColumnInput {
  KanbanColumn Column;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::vector<RestoreItemInput> Items;
};

using SearchHit = port::KanbanHit;

// Also the agent tools' kanban boards.
class Service : public port::Kanbans {
 public:
  // "kanban repository is required" without all four repositories.
  static kit::Result<std::shared_ptr<Service>> New(KanbanRepositories repo,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  // The hub's queue and its cancel function, for one live subscriber.
  std::pair<std::shared_ptr<kit::ChangeQueue>, kit::ChangeHub::Cancel> Subscribe() { return live_.Subscribe(); }

  // ---- boards
  kit::Result<std::vector<KanbanBoard>> List(const kit::Context& ctx) override;
  kit::Result<KanbanBoard> Load(const kit::Context& ctx, std::string_view board_id) override;
  kit::Result<KanbanBoard> Create(const kit::Context& ctx, std::string_view title) override;
  kit::Result<KanbanBoard> CreateIn(const kit::Context& ctx, std::string_view title, std::string_view category_id);
  kit::Result<KanbanBoard> UpdateTitle(const kit::Context& ctx, std::string_view board_id,
                                       std::string_view title) override;
  kit::Result<KanbanBoard> SetColor(const kit::Context& ctx, std::string_view board_id, std::string_view color);
  kit::Status Delete(const kit::Context& ctx, std::string_view board_id) override;
  kit::Result<KanbanBoard> SaveViewport(const kit::Context& ctx, std::string_view board_id, double x, double y,
                                        double zoom);
  kit::Result<KanbanBoard> SaveArrange(const kit::Context& ctx, std::string_view board_id,
                                       std::string_view mode) override;

  // ---- columns and cards
  kit::Result<KanbanColumn> CreateColumn(const kit::Context& ctx, std::string_view board_id,
                                         const ColumnInput& in) override;
  kit::Result<KanbanColumn> UpdateColumn(const kit::Context& ctx, std::string_view column_id,
                                         const ColumnInput& in) override;
  kit::Status DeleteColumn(const kit::Context& ctx, std::string_view column_id) override;
  kit::Result<KanbanColumn> GetColumn(const kit::Context& ctx, std::string_view column_id) override;
  kit::Result<KanbanItem> GetItem(const kit::Context& ctx, std::string_view item_id) override;
  kit::Result<KanbanItem> CreateItem(const kit::Context& ctx, std::string_view column_id, const ItemInput& in) override;
  kit::Result<KanbanItem> UpdateItem(const kit::Context& ctx, std::string_view item_id, const ItemInput& in) override;
  // index counts places among the target column's other cards.
  kit::Result<KanbanItem> MoveItem(const kit::Context& ctx, std::string_view item_id, std::string_view target_column_id,
                                   int64_t index) override;
  kit::Status DeleteItem(const kit::Context& ctx, std::string_view item_id) override;

 private:
  // The board categories and the content view write through the
  // repositories, take the write lock and publish on the hub.
  friend class Categories;
  friend class Content;

  Service() = default;

  kit::Status layoutColumnsInOrder(const kit::Context& ctx, KanbanBoard& board);
  // The read-then-write steps of one column's order, under write_mu_.
  kit::Status writeSortOrder(const kit::Context& ctx, std::vector<KanbanItem> items) REQUIRES(write_mu_);
  kit::Status compactColumn(const kit::Context& ctx, std::string_view column_id) REQUIRES(write_mu_);
  kit::Status rewriteColumnOrder(const kit::Context& ctx, std::string_view column_id, std::string_view item_id,
                                 int64_t index) REQUIRES(write_mu_);
  kit::Status placeByDone(const kit::Context& ctx, std::string_view column_id, std::string_view item_id, bool done)
      REQUIRES(write_mu_);

  KanbanRepositories repo_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the rows
  kit::ChangeHub live_{"kanban", {"board_id"}};
  // Serialises the read-then-write operations; held over repository calls
  // and hub publishes only.
  kit::Mutex write_mu_;
};

}  // namespace app::kanban
