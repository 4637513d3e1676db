#include "internal/httpapi/live.h"

#include "kit/log.h"

namespace internal::httpapi {

void ServeLive(httpx::Exchange& ex, std::string_view label, NextFrames next, std::function<void()> cancel) {
  // Frames of the client carry no meaning; they are read and dropped.
  auto ws = ex.UpgradeWebSocket([](std::string) {});
  if (!ws) {
    cancel();
    return;
  }

  // Done once the socket closes from either side, or the request's
  // connection is gone.
  auto [done, stop] = kit::WithCancel(ws->Closed());
  auto gone = ex.req.ctx.OnDone(stop);

  std::vector<std::string> frames;
  for (;;) {
    frames.clear();
    auto more = next(done, frames);
    if (!more || !*more) break;  // done, or the queue was closed
    if (done.Done()) break;
    if (!ws->SendTexts(frames)) {
      // A socket closed meanwhile is the orderly way out, not a failed send.
      if (!ws->Closed().Done()) kit::Log("{} live write: {}", label, "websocket send failed");
      break;
    }
  }
  // A connection that ended without an orderly close is a failed read.
  if (auto err = ws->ReadError()) {
    kit::Log("{} live read: {}", label, *err);
  } else if (ex.req.ctx.Done() && !ws->Closed().Done()) {
    kit::Log("{} live read: {}", label, "unexpected EOF");
  }
  cancel();
  stop();
  ws->Close();
}

}  // namespace internal::httpapi
