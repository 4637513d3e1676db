// Live change sockets: a WebSocket that forwards the records of one
// subscription, one JSON text frame each, until the client goes away or a
// write fails. The writer loop runs on the request's own thread and sends
// what has piled up in the queue in one go; what the client sends arrives
// on a server thread and is dropped there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/exchange.h"
#include "kit/context.h"
#include "kit/error.h"

namespace internal::httpapi {

// The most frames one write takes from the queue.
inline constexpr size_t kMaxFramesPerWrite = 64;

// Appends to frames the frame of the next record, waiting for it, and those
// of the records buffered behind it. False once the subscription's queue is
// closed; the error of ctx when ctx ended first.
using NextFrames = std::function<kit::Result<bool>(const kit::Context& ctx, std::vector<std::string>& frames)>;

// Upgrades the request and sends every frame that next gives. cancel ends
// the subscription; it runs exactly once on every way out, a refused
// handshake included. label names the feature in the log lines
// ("<label> live write: <error>", "<label> live read: <error>").
void ServeLive(httpx::Exchange& ex, std::string_view label, NextFrames next, std::function<void()> cancel);

// The same over a subscriber queue of records (Receive(ctx) waits for the
// next, TryReceive takes a buffered one; either gives an empty value at the
// end) and the encoder of a record's frame.
template <class Queue, class Encode>
void ServeLive(httpx::Exchange& ex, std::string_view label, std::shared_ptr<Queue> queue,
               std::function<void()> cancel, Encode encode) {
  ServeLive(
      ex, label,
      [queue = std::move(queue), encode = std::move(encode)](
          const kit::Context& ctx, std::vector<std::string>& frames) -> kit::Result<bool> {
        auto rec = queue->Receive(ctx);
        if (!rec) return kit::Fail(rec.error());
        if (!*rec) return false;
        frames.push_back(encode(**rec));
        while (frames.size() < kMaxFramesPerWrite) {
          auto more = queue->TryReceive();
          if (!more) break;
          frames.push_back(encode(*more));
        }
        return true;
      },
      std::move(cancel));
}

}  // namespace internal::httpapi
