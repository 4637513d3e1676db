/*
 * Speaks the client side of WebSocket over a plain loopback socket. The constructor sends the HTTP
 * upgrade, parses the answer and leaves any bytes after its head in buf_, where ReadFrame later
 * looks for frames; Fill is the one place that receives bytes, for the handshake and for frames
 * alike. SendFrame carries the caller's text as well as the pong and close replies that ReadText
 * makes while it waits for a message. ok_ is set only by a valid upgrade and gates sending and
 * reading text, while close_sent_ keeps a second close frame from going out.
 */
#include "testing/httptest/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace testing::httptest {
namespace {

constexpr int kText = 0x1;
constexpr int kContinuation = 0x0;
constexpr int kClose = 0x8;
constexpr int kPing = 0x9;
constexpr int kPong = 0xA;

std::string Base64(const unsigned char* data, size_t n) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra byte: 16 bytes need 4 * 6 + 1 = 25, and the resize then cuts
  // the string to 24.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// The WebSocket protocol fixes this suffix; a server proves that it understood the upgrade by
// returning the hash of the key joined with it. The 20 digest bytes become 28 characters.
std::string AcceptFor(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return Base64(digest, sizeof digest);
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

WebSocketClient::WebSocketClient(uint16_t port, const std::string& target,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    closed_ = true;
    return;
  }
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  std::string key = Base64(nonce, sizeof nonce);
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  size_t off = 0;
  while (off < req.size()) {
    // send may take only part of the request, so the loop goes on from off. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    off += static_cast<size_t>(n);
  }

  // One deadline covers the response head and, for a refusal, its body too.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) {
      closed_ = true;
      return;
    }
  }
  std::string head = buf_.substr(0, end);
  // Only the head and its blank line go; a frame that arrived in the same read stays in buf_ for
  // ReadFrame.
  buf_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // For "HTTP/1.1 101 Switching Protocols" atoi starts after the first space and stops at the next
  // one, giving 101.
  if (auto sp = status_line.find(' '); sp != std::string::npos) handshake_.status = std::atoi(status_line.c_str() + sp + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string_view line(head.data() + pos, next - pos);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      handshake_.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    pos = next + 2;
  }
  if (handshake_.status == 101) {
    // The accept value must match exactly because Base64 distinguishes case, while the protocol
    // name may come in any case.
    ok_ = handshake_.Header("Sec-WebSocket-Accept").value_or("") == AcceptFor(key) &&
          Lower(handshake_.Header("Upgrade").value_or("")) == "websocket";
    return;
  }
  // A refusal: its body, as long as it declares.
  size_t length = std::strtoul(handshake_.Header("Content-Length").value_or("0").c_str(), nullptr, 10);
  while (buf_.size() < length && Fill(deadline)) {
  }
  // The connection may end or time out before the declared length arrives, so the body is whatever
  // came, up to that length.
  handshake_.body = buf_.substr(0, std::min(length, buf_.size()));
  buf_.clear();
  closed_ = true;
}

WebSocketClient::~WebSocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Appends whatever one recv yields, so callers loop until they have enough. A timeout leaves
// closed_ as it was and a later call can go on; end of stream or a receive error sets it.
bool WebSocketClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Builds one unfragmented frame: 0x80 in the first byte marks it as final, and 0x80 in the second
// says that the payload is masked, which the protocol demands of clients.
bool WebSocketClient::SendFrame(int opcode, std::string_view payload) {
  if (fd_ < 0) return false;
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  // Lengths up to 125 fit in the second byte. The values 126 and 127 announce a 2-byte or 8-byte
  // length, high byte first: 300 is sent as 126, 1, 44.
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>((n >> 8) & 0xFF));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  unsigned char mask[4];
  RAND_bytes(mask, sizeof mask);
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  size_t off = 0;
  while (off < f.size()) {
    ssize_t w = ::send(fd_, f.data() + off, f.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

bool WebSocketClient::SendText(std::string_view text) {
  if (!ok_ || closed_) return false;
  return SendFrame(kText, text);
}

// Parses from the start of buf_ again after each Fill and removes bytes only once a whole frame is
// there, so a timeout in mid-frame loses nothing and the next call resumes.
std::optional<WebSocketClient::Frame> WebSocketClient::ReadFrame(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (buf_.size() >= 2) {
      auto b = reinterpret_cast<const unsigned char*>(buf_.data());
      bool masked = b[1] & 0x80;
      uint64_t len = b[1] & 0x7F;
      size_t head = 2;
      bool complete = true;
      if (len == 126) {
        if (buf_.size() < 4) {
          complete = false;
        } else {
          len = (uint64_t{b[2]} << 8) | b[3];
          head = 4;
        }
      } else if (len == 127) {
        if (buf_.size() < 10) {
          complete = false;
        } else {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
          head = 10;
        }
      }
      if (complete) {
        // The mask key, if there is one, sits between the length and the payload. Its position is
        // kept before head moves past it, and the size check below then covers key and payload
        // together.
        size_t mask_at = head;
        if (masked) head += 4;
        if (buf_.size() >= head + len) {
          Frame f;
          f.fin = b[0] & 0x80;
          f.opcode = b[0] & 0x0F;
          f.payload = buf_.substr(head, len);
          if (masked) {
            for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= buf_[mask_at + i % 4];
          }
          buf_.erase(0, head + len);
          return f;
        }
      }
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

// The deadline is fixed once, so pings and skipped frames do not extend the wait.
std::optional<std::string> WebSocketClient::ReadText(std::chrono::milliseconds timeout) {
  if (!ok_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string message;
  bool in_text = false;
  for (;;) {
    auto f = ReadFrame(deadline);
    if (!f) return std::nullopt;
    switch (f->opcode) {
      case kPing:
        SendFrame(kPong, f->payload);
        break;
      case kClose:
        closed_ = true;
        if (!close_sent_) {
          close_sent_ = true;
          // The first two payload bytes are the status code; the reply echoes them without the
          // reason text. An empty payload gives an empty reply.
          SendFrame(kClose, f->payload.substr(0, 2));
        }
        return std::nullopt;
      case kText:
        message = std::move(f->payload);
        in_text = true;
        if (f->fin) return message;
        break;
      case kContinuation:
        if (in_text) {
          message += f->payload;
          if (f->fin) return message;
        }
        break;
      default:
        // Dropping in_text makes the continuations that follow a frame of another type, such as
        // binary, be ignored instead of joined to text.
        in_text = false;
        break;
    }
  }
}

// The closing exchange is skipped if the upgrade failed or the connection is already marked
// closed; the descriptor is released either way, and a second call returns at once.
void WebSocketClient::Close(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return;
  if (ok_ && !closed_ && !close_sent_) {
    close_sent_ = true;
    // 0x03E8 is 3 * 256 + 232 = 1000, the code for a normal closure, high byte first.
    const char normal[2] = {0x03, static_cast<char>(0xE8)};  // 1000
    if (SendFrame(kClose, std::string_view(normal, 2))) {
      auto deadline = std::chrono::steady_clock::now() + timeout;
      while (auto f = ReadFrame(deadline)) {
        if (f->opcode == kClose) break;
      }
    }
  }
  closed_ = true;
  ::close(fd_);
  fd_ = -1;
}

void WebSocketClient::Drop() {
  if (fd_ < 0) return;
  closed_ = true;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace testing::httptest
