// The live event socket: every event of every instance, one JSON text frame
// each. The writer loop runs on the request's own thread; what the client
// sends arrives on a server thread and is dropped there.
#include "harness/core/codec.h"
#include "harness/eventbus/bus.h"
#include "harness/handler/handler.h"
#include "kit/log.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::Live(Exchange& ex) {
  // Subscribed before the handshake answer goes out, so that a client sees
  // every event emitted after its upgrade completed.
  auto [queue, unsubscribe] = deps_.bus->Subscribe();
  auto ws = ex.UpgradeWebSocket([](std::string) {});
  if (!ws) {
    unsubscribe();
    return;
  }

  // Done once the socket closes from either side, or the request's
  // connection is gone.
  auto [done, stop] = kit::WithCancel(ws->Closed());
  auto gone = ex.req.ctx.OnDone(stop);

  for (;;) {
    auto ev = queue->Receive(done);
    if (!ev || !*ev) break;  // done, or the queue was closed
    if (done.Done()) break;
    if (!ws->SendText(core::Marshal(**ev))) {
      // A socket closed meanwhile is the orderly way out, not a failed send.
      if (!ws->Closed().Done()) kit::Log("chat live write: {}", "websocket send failed");
      break;
    }
  }
  // A connection that ended without an orderly close is a failed read.
  if (auto err = ws->ReadError()) {
    kit::Log("chat live read: {}", *err);
  } else if (ex.req.ctx.Done() && !ws->Closed().Done()) {
    kit::Log("chat live read: {}", "unexpected EOF");
  }
  unsubscribe();
  stop();
  ws->Close();
}

}  // namespace harness::handler
