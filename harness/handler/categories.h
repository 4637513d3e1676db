// The instance category routes: the category tree (list, create, rename,
// colour, move, delete) and filing one instance in a category.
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

class Categories {
 public:
  Categories(std::shared_ptr<runtime::Runtime> runtime, std::shared_ptr<history::Service> history)
      : runtime_(std::move(runtime)), history_(std::move(history)) {}

  void SetInstanceCategory(internal::httpx::Exchange& ex);      // PUT /instances/:id/category
  void ListSessionCategories(internal::httpx::Exchange& ex);    // GET /session-categories
  void CreateSessionCategory(internal::httpx::Exchange& ex);    // POST /session-categories
  void UpdateSessionCategory(internal::httpx::Exchange& ex);    // PATCH /session-categories/:id
  void SetSessionCategoryColor(internal::httpx::Exchange& ex);  // PUT /session-categories/:id/color
  void MoveSessionCategory(internal::httpx::Exchange& ex);      // POST /session-categories/:id/move
  void DeleteSessionCategory(internal::httpx::Exchange& ex);    // DELETE /session-categories/:id

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<Categories> h);

 private:
  const std::shared_ptr<runtime::Runtime> runtime_;
  const std::shared_ptr<history::Service> history_;
};

}  // namespace harness::handler
