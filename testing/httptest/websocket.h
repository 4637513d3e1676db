// A small blocking WebSocket client for tests against a server on
// 127.0.0.1: the opening handshake (with extra headers such as a token),
// masked text frames out, text frames in with a timeout, and an orderly
// close. Pings are answered while reading. One thread uses a client at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/httptest/client.h"

namespace testing::httptest {

class WebSocketClient {
 public:
  // Connects and sends the opening handshake for target. ok() tells whether
  // the server switched protocols with the right accept key; handshake()
  // holds its answer either way (with the body of a refusal).
  WebSocketClient(uint16_t port, const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  bool ok() const { return ok_; }
  const Response& handshake() const { return handshake_; }

  // One masked text frame. False once the connection is gone.
  bool SendText(std::string_view text);
  // The next text message (fragments joined); nothing when the time passed,
  // the peer closed or the connection broke. Other frames are skipped.
  std::optional<std::string> ReadText(std::chrono::milliseconds timeout);
  // True once the peer sent its close frame or the connection ended.
  bool closed() const { return closed_; }
  // Sends a close frame, waits up to timeout for the peer's, then closes
  // the socket.
  void Close(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Drops the connection without a close frame.
  void Drop();

 private:
  struct Frame {
    bool fin = false;
    int opcode = 0;
    std::string payload;
  };
  bool SendFrame(int opcode, std::string_view payload);
  // Reads bytes into buf_ until the deadline; false on timeout or EOF.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  std::optional<Frame> ReadFrame(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  bool close_sent_ = false;
  Response handshake_;
  std::string buf_;
};

}  // namespace testing::httptest
