// The history routes: paging and searching stored instances, one instance with
// all its records, the model request of one step, token usage, renaming and
// deleting stored instances.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::runtime {
class Runtime;
}
namespace harness::history {
class Service;
}

namespace harness::handler {

class History {
 public:
  History(std::shared_ptr<runtime::Runtime> runtime, std::shared_ptr<history::Service> history)
      : runtime_(std::move(runtime)), history_(std::move(history)) {}

  void ListHistory(internal::httpx::Exchange& ex);                // GET /history
  void DeleteHistory(internal::httpx::Exchange& ex);              // DELETE /history
  void HistoryTokenUsage(internal::httpx::Exchange& ex);          // GET /history/usage
  void GetHistory(internal::httpx::Exchange& ex);                 // GET /history/:id
  // GET /history/:id/records/:record_id/request
  void GetHistoryRequest(internal::httpx::Exchange& ex);
  void RenameHistory(internal::httpx::Exchange& ex);              // PATCH /history/:id
  void HistoryInstanceTokenUsage(internal::httpx::Exchange& ex);  // GET /history/:id/usage

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<History> h);

 private:
  const std::shared_ptr<runtime::Runtime> runtime_;
  const std::shared_ptr<history::Service> history_;
};

}  // namespace harness::handler
