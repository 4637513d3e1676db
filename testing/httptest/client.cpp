/*
 * Writes HTTP/1.1 requests by hand to a loopback socket and parses the answers into Response.
 * Conn::Do sends one request, and ReadResponse then takes exactly one answer out of buf_, which
 * holds bytes received but not yet used. What is left there serves the next answer or ReadSome, so
 * a connection can be kept or switched to another protocol. The free functions open a connection
 * for one request and close it afterwards. A failed connect, send or read shows as status 0.
 */
#include "testing/httptest/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kit/json.h"

namespace testing::httptest {
namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char can hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// Keeps the order of arrival, for headers that may be repeated, such as Set-Cookie.
std::vector<std::string> Response::HeaderAll(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

Conn::Conn(uint16_t port) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Marks the connection as unusable for ok and Do, and keeps the destructor from closing the
    // descriptor twice.
    fd_ = -1;
  }
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::SendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Conn::ReadSome(int timeout_ms) {
  // Bytes that arrived together with an earlier answer, such as a first WebSocket frame behind the
  // 101 head, are no longer in the socket. They must be handed out before polling, or the wait
  // could time out.
  if (!buf_.empty()) {
    std::string out;
    out.swap(buf_);
    return out;
  }
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return std::nullopt;
  return std::string(tmp, static_cast<size_t>(n));
}

bool Conn::ReadResponse(Response& r, bool head_only, int timeout_ms) {
  // Appends one piece to buf_. The timeout applies to each wait, so a whole answer may take longer
  // than timeout_ms.
  auto fill = [&]() -> bool {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string head = buf_.substr(0, end);
  // Drops the head and its blank line; buf_ now starts with the body, or with whatever follows a
  // bodiless answer.
  buf_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  size_t sp = status_line.find(' ');
  if (sp == std::string::npos) return false;
  // For "HTTP/1.1 404 Not Found" the first space is at 8; atoi reads from 9 and stops at the next
  // space, giving 404.
  r.status = std::atoi(status_line.c_str() + sp + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  // An answer to HEAD announces a length but carries no body.
  if (head_only || r.status == 101 || r.status == 204 || r.status == 304) return true;
  // Tested before Content-Length because HTTP gives Transfer-Encoding precedence when both are
  // present.
  if (auto te = r.Header("Transfer-Encoding"); te && EqualFold(*te, "chunked")) {
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      // Chunk sizes are hexadecimal, so "1a" means 26 bytes; parsing stops at the first character
      // that is not a hex digit, such as the semicolon of a chunk extension.
      size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
      buf_.erase(0, le + 2);
      // The extra 2 bytes are the line break after the chunk's data. For the last chunk, of size
      // 0, they are the blank line that ends the body.
      while (buf_.size() < size + 2) {
        if (!fill()) return false;
      }
      r.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) return true;
    }
  }
  if (auto cl = r.Header("Content-Length")) {
    size_t n = std::stoul(*cl);
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    r.body = buf_.substr(0, n);
    // Removes just this body, so bytes of a following answer stay for the next read.
    buf_.erase(0, n);
    return true;
  }
  // With neither header the body has no stated length and runs until no more data comes, normally
  // when the server closes.
  while (fill()) {
  }
  r.body.swap(buf_);
  return true;
}

Response Conn::Do(const RequestSpec& spec) {
  Response r;
  if (fd_ < 0) return r;
  std::string req = spec.method + " " + spec.target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : spec.headers) {
    if (EqualFold(k, "Host")) has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host && !spec.omit_host) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // These methods announce a length even for an empty body, so the server sees an explicit 0.
  if (!spec.body.empty() || spec.method == "POST" || spec.method == "PUT" || spec.method == "PATCH") {
    req += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
  }
  req += "\r\n" + spec.body;
  if (!SendRaw(req)) return r;
  // The status may already be parsed when the body breaks off; resetting it keeps half an answer
  // from looking like a success.
  if (!ReadResponse(r, spec.method == "HEAD", spec.timeout_ms)) r.status = 0;
  return r;
}

Response Do(uint16_t port, const RequestSpec& spec) {
  Conn c(port);
  return c.Do(spec);
}

Response DoWithToken(uint16_t port, const std::string& token, const std::string& method, const std::string& target,
                     const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return Do(port, RequestSpec{method, target, std::move(headers), body});
}

std::pair<int, kit::JSON> StatusAndJSON(const Response& r) {
  auto parsed = kit::ParseJSON(r.body);
  return {r.status, parsed ? *parsed : kit::JSON()};
}

}  // namespace testing::httptest
