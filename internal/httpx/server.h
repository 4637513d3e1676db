// The HTTP/1.1 server: listens on one address and runs every request's
// chain of an Engine on a worker thread of its own, so that a handler may
// block for minutes without holding up other requests; only routes marked
// to run on the reader answer on the I/O thread that read them. A few I/O
// threads, one per core, share all socket work. Shutdown stops listening and waits for the requests in
// progress; connections taken over for WebSockets are not waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/httpx/engine.h"
#include "kit/error.h"

namespace internal::httpx {

// Bounds on what one client may hold of the server.
struct ServerLimits {
  // A request's header arrives whole within this, counted from when its
  // connection began to wait for it.
  std::chrono::milliseconds header_read = std::chrono::seconds(30);
  // A connection waits this long for the first byte of a request, then closes.
  std::chrono::milliseconds idle = std::chrono::seconds(120);
  // Open connections, WebSockets included; beyond them accepting pauses
  // until one closes. Zero takes three quarters of the process's file limit.
  size_t max_connections = 0;
};

class Server {
 public:
  explicit Server(const Engine& engine, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0 picks a free one) and starts serving. The error
  // reads like "listen tcp 127.0.0.1:3000: bind: address already in use".
  kit::Status Start(const std::string& host, uint16_t port);
  // The bound port, once started.
  uint16_t port() const;
  // Waits until the server has answered its first request, at most for
  // timeout; false when none was answered by then.
  bool AwaitFirstAnswer(std::chrono::milliseconds timeout);
  // Stops listening and waits for the requests in progress, all within
  // timeout. Fails with kit::ErrDeadlineExceeded when they outlast it.
  kit::Status Shutdown(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace internal::httpx
