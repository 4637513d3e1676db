// The rule routes: list, create, read, change and delete.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::rule {
class Service;
}

namespace harness::handler {

class Rules {
 public:
  explicit Rules(std::shared_ptr<rule::Service> rules) : rules_(std::move(rules)) {}

  void ListRules(internal::httpx::Exchange& ex);   // GET /rules
  void CreateRule(internal::httpx::Exchange& ex);  // POST /rules
  void GetRule(internal::httpx::Exchange& ex);     // GET /rules/:id
  void UpdateRule(internal::httpx::Exchange& ex);  // PUT /rules/:id
  void DeleteRule(internal::httpx::Exchange& ex);  // DELETE /rules/:id

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<Rules> h);

 private:
  const std::shared_ptr<rule::Service> rules_;
};

}  // namespace harness::handler
