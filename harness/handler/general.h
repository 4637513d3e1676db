// The general settings routes.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::general {
class Service;
}

namespace harness::handler {

class General {
 public:
  explicit General(std::shared_ptr<general::Service> general) : general_(std::move(general)) {}

  void GetGeneral(internal::httpx::Exchange& ex);   // GET /general
  void SaveGeneral(internal::httpx::Exchange& ex);  // PUT /general

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<General> h);

 private:
  const std::shared_ptr<general::Service> general_;
};

}  // namespace harness::handler
