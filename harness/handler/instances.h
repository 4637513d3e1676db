// The instance routes: thin calls into the instance manager, and the stored
// rows a deleted instance leaves.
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

class Instances {
 public:
  Instances(std::shared_ptr<runtime::Runtime> runtime, std::shared_ptr<history::Service> history)
      : runtime_(std::move(runtime)), history_(std::move(history)) {}

  void CreateInstance(internal::httpx::Exchange& ex);        // POST /instances
  void ListInstances(internal::httpx::Exchange& ex);         // GET /instances
  void GetInstance(internal::httpx::Exchange& ex);           // GET /instances/:id
  void RenameInstance(internal::httpx::Exchange& ex);        // PATCH /instances/:id
  void DeleteInstance(internal::httpx::Exchange& ex);        // DELETE /instances/:id
  void SendMessage(internal::httpx::Exchange& ex);           // POST /instances/:id/messages
  void SetInstanceColor(internal::httpx::Exchange& ex);      // PUT /instances/:id/color
  void SetInstanceWorkspace(internal::httpx::Exchange& ex);  // PUT /instances/:id/workspace
  void Cancel(internal::httpx::Exchange& ex);                // POST /instances/:id/cancel
  void Approve(internal::httpx::Exchange& ex);               // POST /instances/:id/approve
  void Answer(internal::httpx::Exchange& ex);                // POST /instances/:id/answers

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<Instances> h);

 private:
  const std::shared_ptr<runtime::Runtime> runtime_;
  const std::shared_ptr<history::Service> history_;
};

}  // namespace harness::handler
