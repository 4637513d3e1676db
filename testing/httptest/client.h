// A small blocking HTTP/1.1 client for tests that talk to a real server on
// 127.0.0.1. Each call opens its own connection unless a Conn is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/json_fwd.h"

namespace testing::httptest {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header of that name (case-insensitive).
  std::optional<std::string> Header(const std::string& name) const;
  std::vector<std::string> HeaderAll(const std::string& name) const;
};

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool omit_host = false;  // send no Host header (a Host entry in headers wins anyway)
  int timeout_ms = 30000;  // the longest wait for each piece of the answer
};

// A kept-alive connection.
class Conn {
 public:
  explicit Conn(uint16_t port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Sends a request and reads one whole answer. Status 0 on failure.
  Response Do(const RequestSpec& spec);
  // Raw access for WebSocket tests.
  bool SendRaw(const std::string& bytes);
  std::optional<std::string> ReadSome(int timeout_ms);
  int fd() const { return fd_; }

 private:
  bool ReadResponse(Response& r, bool head_only, int timeout_ms);
  int fd_ = -1;
  uint16_t port_;
  std::string buf_;
};

Response Do(uint16_t port, const RequestSpec& spec);
// A request that carries token as a Bearer credential (none when token is
// empty), after the given headers; a body is sent as JSON.
Response DoWithToken(uint16_t port, const std::string& token, const std::string& method, const std::string& target,
                     const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {});
// The answer's status and its body parsed (null when it is not JSON).
std::pair<int, kit::JSON> StatusAndJSON(const Response& r);
inline Response Get(uint16_t port, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Do(port, RequestSpec{"GET", target, std::move(headers), ""});
}

}  // namespace testing::httptest
