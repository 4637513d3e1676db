// The kanban tools: ListKanbanBoards, GetKanbanBoard, CreateKanbanBoard,
// UpdateKanbanBoard, DeleteKanbanBoard, ArrangeKanbanBoard,
// CreateKanbanColumn, UpdateKanbanColumn, DeleteKanbanColumn,
// CreateKanbanItem, UpdateKanbanItem, MoveKanbanItem and DeleteKanbanItem,
// over Kanbans. The texts the model reads call a column "卡片" and an item
// "条目"; ids and keys keep the record names. Safe from any thread as far as
// the Kanbans behind them is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/kanban.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

struct KanbanColumnInput {
  std::string Title;
  std::string Color;
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  bool ShowNumbers = false;
};
struct KanbanItemInput {
  std::string Title;
  bool Done = false;
  std::string Color;
  bool ShowNumbers = false;
};

// What the tools need of the kanban service.
class Kanbans {
 public:
  virtual ~Kanbans() = default;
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
  virtual kit::Result<store::KanbanItem> MoveItem(const kit::Context& ctx, std::string_view item_id,
                                                  std::string_view column_id, int64_t index) = 0;
  virtual kit::Status DeleteItem(const kit::Context& ctx, std::string_view item_id) = 0;
};

// The thirteen tools in the order above over api (null: "kanban service is
// not configured"), registered as app tools of kKanbanGroup.
std::vector<std::shared_ptr<harness::core::Tool>> KanbanTools(std::shared_ptr<Kanbans> api);
inline constexpr char kKanbanGroup[] = "kanban";

}  // namespace app::tool
