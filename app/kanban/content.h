// The content of the kanban boards as a whole: the search over every board,
// column and card, and the restore of one board's columns and cards from a
// snapshot. A view of the service, cheap to make: it reads through the
// service's repositories, runs the restore under the service's write lock
// and publishes on its hub.
//
// Thread safety: as the service's; every method may be called from any
// thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app/kanban/service.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::kanban {

class Content {
 public:
  explicit Content(std::shared_ptr<Service> boards);

  // Card hits, then column hits, then board hits; limit below 1 is 80.
  kit::Result<std::vector<SearchHit>> Search(const kit::Context& ctx, std::string_view query, int64_t limit);
  kit::Result<KanbanBoard> Restore(const kit::Context& ctx, std::string_view board_id, std::string_view arrange_mode,
                                   const std::vector<RestoreColumnInput>& columns);

 private:
  std::shared_ptr<Service> boards_;
  KanbanRepositories repo_;  // the service's
};

}  // namespace app::kanban
