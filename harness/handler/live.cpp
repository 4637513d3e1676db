// The live event socket: every event of every instance, one JSON text frame
// each, through the live socket loop shared with the workspace handler.
#include "harness/core/codec.h"
#include "harness/eventbus/bus.h"
#include "harness/handler/handler.h"
#include "internal/httpapi/live.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::Live(Exchange& ex) {
  // Subscribed before the handshake answer goes out, so that a client sees
  // every event emitted after its upgrade completed.
  auto [queue, unsubscribe] = deps_.bus->Subscribe();
  internal::httpapi::ServeLive(ex, "chat", std::move(queue), std::move(unsubscribe),
                               [](const auto& ev) { return core::Marshal(ev); });
}

}  // namespace harness::handler
