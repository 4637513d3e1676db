// The server side of a WebSocket: a request's connection taken over for
// frames, with writes bounded by what the client has read. Not for use
// outside internal/httpx.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/exchange.h"
#include "internal/httpx/flow.h"
#include "internal/httpx/overrides.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace internal::httpx::detail {

// One taken-over connection. Its methods may be called from any thread.
class WebSocketImpl : public WebSocket {
 public:
  WebSocketImpl();
  void Attach(restinio::websocket::basic::ws_handle_t h);
  // Waits while over kMaxUnsent bytes are unsent: a client that stops
  // reading then holds up its writer instead of growing the server's memory.
  bool SendText(std::string text) override;
  // The same for several frames, with one wait at the end.
  bool SendTexts(std::span<std::string> texts) override;
  void Close() override;
  kit::Context Closed() const override { return closed_; }
  std::optional<kit::Error> ReadError() const override;
  // The peer's close frame, or the one the socket layer makes up when the
  // connection is lost (status 1006).
  void MarkClosed(std::string_view payload);

 private:
  mutable kit::Mutex mu_;  // guards handle_ and read_error_
  restinio::websocket::basic::ws_handle_t handle_ GUARDED_BY(mu_);
  std::optional<kit::Error> read_error_ GUARDED_BY(mu_);
  std::shared_ptr<Flow> flow_ = std::make_shared<Flow>();
  kit::Context closed_;
  kit::CancelFunc cancel_;
};

// Takes the request's connection over with an answer of these headers: text
// frames go to on_text, pings are answered, and the peer's close frame is
// answered and marks the socket closed. The take-over runs in the
// connection's strand, like all its I/O, and this waits for it. Null, with
// the reason logged, when the connection is gone or the upgrade fails.
std::shared_ptr<WebSocketImpl> UpgradeToWebSocket(const restinio::request_handle_t& rq,
                                                  const std::vector<Header>& headers,
                                                  std::function<void(std::string)> on_text);

}  // namespace internal::httpx::detail
