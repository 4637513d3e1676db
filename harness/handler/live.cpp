// The live event socket: every event of every instance, one JSON text frame
// each, through the live socket loop shared with the workspace handler.
#include "harness/handler/live.h"

#include "harness/core/codec.h"
#include "harness/eventbus/bus.h"
#include "harness/handler/route.h"
#include "internal/httpapi/live.h"

namespace harness::handler {

using internal::httpx::Exchange;

void LiveEvents::Live(Exchange& ex) {
  // Subscribed before the handshake answer goes out, so that a client sees
  // every event emitted after its upgrade completed.
  auto [queue, unsubscribe] = bus_->Subscribe();
  internal::httpapi::ServeLive(ex, "chat", std::move(queue), std::move(unsubscribe),
                               [](const auto& ev) { return core::Marshal(ev); });
}

internal::httpx::Routes LiveEvents::Routes(std::shared_ptr<LiveEvents> h) {
  using internal::httpx::Bind;
  return {
      {"GET", "/instances/live", Bind(h, &LiveEvents::Live)},
  };
}

}  // namespace harness::handler
