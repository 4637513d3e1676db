// The scheduled-task routes.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::schedule {
class Editor;
}

namespace harness::handler {

class ScheduledTasks {
 public:
  explicit ScheduledTasks(std::shared_ptr<schedule::Editor> tasks) : tasks_(std::move(tasks)) {}

  void ListScheduledTasks(internal::httpx::Exchange& ex);   // GET /scheduled-tasks
  void CreateScheduledTask(internal::httpx::Exchange& ex);  // POST /scheduled-tasks
  void GetScheduledTask(internal::httpx::Exchange& ex);     // GET /scheduled-tasks/:id
  void UpdateScheduledTask(internal::httpx::Exchange& ex);  // PUT /scheduled-tasks/:id
  void DeleteScheduledTask(internal::httpx::Exchange& ex);  // DELETE /scheduled-tasks/:id

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<ScheduledTasks> h);

 private:
  const std::shared_ptr<schedule::Editor> tasks_;
};

}  // namespace harness::handler
