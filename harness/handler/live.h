// The live event socket of the instances.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::eventbus {
class Bus;
}

namespace harness::handler {

class LiveEvents {
 public:
  explicit LiveEvents(std::shared_ptr<eventbus::Bus> bus) : bus_(std::move(bus)) {}

  void Live(internal::httpx::Exchange& ex);  // GET /instances/live

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<LiveEvents> h);

 private:
  const std::shared_ptr<eventbus::Bus> bus_;
};

}  // namespace harness::handler
