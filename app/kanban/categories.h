// The board categories of the kanban service: a tree of named, coloured
// categories that boards are filed in, and moving a board between them. A
// view of the service, cheap to make: it writes through the service's
// repository, runs its tree moves, deletes and board moves under the
// service's write lock, deletes the boards of a deleted category through the
// service and publishes on its hub.
//
// Thread safety: as the service's; every method may be called from any
// thread at once.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "app/kanban/service.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::kanban {

class Categories {
 public:
  explicit Categories(std::shared_ptr<Service> boards);

  kit::Result<std::vector<KanbanCategory>> ListCategories(const kit::Context& ctx);
  kit::Result<KanbanCategory> CreateCategory(const kit::Context& ctx, std::string_view parent_id,
                                             std::string_view title, std::string_view color);
  kit::Result<KanbanCategory> RenameCategory(const kit::Context& ctx, std::string_view id, std::string_view title);
  kit::Result<KanbanCategory> SetCategoryColor(const kit::Context& ctx, std::string_view id, std::string_view color);
  kit::Result<KanbanCategory> MoveCategory(const kit::Context& ctx, std::string_view id, std::string_view parent_id);
  // The category, its descendants and the boards filed in them.
  kit::Status DeleteCategory(const kit::Context& ctx, std::string_view id);
  kit::Status MoveBoard(const kit::Context& ctx, std::string_view board_id, std::string_view category_id);

 private:
  std::shared_ptr<Service> boards_;
  KanbanRepositories repo_;  // the service's
};

}  // namespace app::kanban
