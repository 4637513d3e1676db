// The kanban tools: ListKanbanBoards, GetKanbanBoard, CreateKanbanBoard,
// UpdateKanbanBoard, DeleteKanbanBoard, ArrangeKanbanBoard,
// CreateKanbanColumn, UpdateKanbanColumn, DeleteKanbanColumn,
// CreateKanbanItem, UpdateKanbanItem, MoveKanbanItem and DeleteKanbanItem,
// over port::Kanbans. The texts the model reads call a column "卡片" and an
// item "条目"; ids and keys keep the record names. Safe from any thread as
// far as the Kanbans behind them is.
#pragma once

#include <memory>
#include <vector>

#include "app/port/kanban.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

// The thirteen tools in the order above over api (null: "kanban service is
// not configured"), registered as app tools of kKanbanGroup.
std::vector<std::shared_ptr<harness::core::Tool>> KanbanTools(std::shared_ptr<port::Kanbans> api);
inline constexpr char kKanbanGroup[] = "kanban";

}  // namespace app::tool
