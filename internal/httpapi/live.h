// Live change sockets: a WebSocket that forwards the records of one
// subscription, one JSON text frame each, until the client goes away or a
// write fails. The writer loop runs on the request's own thread; what the
// client sends arrives on a server thread and is dropped there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpx/exchange.h"
#include "kit/context.h"
#include "kit/error.h"

namespace internal::httpapi {

// The frame of the next record; nullopt once the subscription's queue is
// closed; the error of ctx when ctx ended first.
using NextFrame = std::function<kit::Result<std::optional<std::string>>(const kit::Context& ctx)>;

// Upgrades the request and sends every frame that next gives. cancel ends
// the subscription; it runs exactly once on every way out, a refused
// handshake included. label names the feature in the log lines
// ("<label> live write: <error>", "<label> live read: <error>").
void ServeLive(httpx::Exchange& ex, std::string_view label, NextFrame next, std::function<void()> cancel);

// The same over a subscriber queue of records (Receive(ctx) gives a
// Result<optional<T>>) and the encoder of a record's frame.
template <class Queue, class Encode>
void ServeLive(httpx::Exchange& ex, std::string_view label, std::shared_ptr<Queue> queue,
               std::function<void()> cancel, Encode encode) {
  ServeLive(
      ex, label,
      [queue = std::move(queue), encode = std::move(encode)](
          const kit::Context& ctx) -> kit::Result<std::optional<std::string>> {
        auto rec = queue->Receive(ctx);
        if (!rec) return kit::Fail(rec.error());
        if (!*rec) return std::optional<std::string>();
        return std::optional<std::string>(encode(**rec));
      },
      std::move(cancel));
}

}  // namespace internal::httpapi
