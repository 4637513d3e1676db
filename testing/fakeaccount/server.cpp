// The HTTP side of the fake: accepting, reading requests on keep-alive
// connections, the signature check, scripts, the envelope and the journal.
// The built-in account calls are in service.cpp.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kit/text.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace testing::fakeaccount {

using testing::httptest::SendAll;
using testing::httptest::StatusText;

namespace {

constexpr size_t kMaxHead = 1 << 20;

using kit::HexValue;

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // Needs two hex digits after the sign: "%41" becomes 4 * 16 + 1 = 65, the letter A. A
      // cut-off or malformed escape such as "%4" is kept as it stands.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads requests off one connection; a false return ends it.
class Reader {
 public:
  Reader(int fd, std::function<bool()> stopping) : fd_(fd), stopping_(std::move(stopping)) {}

  bool Next(Request& out, bool& keep_alive) {
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      // Bytes left from the previous request are searched first, so a pipelined request needs no
      // read.
      if (buf_.size() > kMaxHead || !More()) return false;
    }
    std::string_view head(buf_.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    // A request line with fewer than two spaces lacks a part and ends the connection.
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    out.method = std::string(line.substr(0, sp1));
    // Kept exactly as sent, query and escapes included, because the signature covers this text.
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    // A copy: reading the body may grow buf_ and move what line points into.
    const std::string version(line.substr(sp2 + 1));
    auto q = out.target.find('?');
    out.path = out.target.substr(0, q);
    out.query = q == std::string::npos ? "" : out.target.substr(q + 1);
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view h = head.substr(pos, next - pos);
      if (auto colon = h.find(':'); colon != std::string_view::npos) {
        out.headers.emplace_back(std::string(h.substr(0, colon)), std::string(kit::TrimSpace(h.substr(colon + 1))));
      }
      pos = next + 2;
    }
    size_t length = 0;
    // Without the header the body is taken as empty, and any bytes that follow count as the next
    // request.
    if (auto cl = out.Header("content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    // From here on head and line no longer point at valid text; what is needed later has been
    // copied.
    buf_.erase(0, head_end + 4);
    while (buf_.size() < length) {
      if (!More()) return false;
    }
    out.body = buf_.substr(0, length);
    // What remains belongs to the next request and is kept for the next call.
    buf_.erase(0, length);
    auto conn = out.Header("connection");
    keep_alive = version == "HTTP/1.1" && !(conn && kit::AsciiLower(*conn) == "close");
    return true;
  }

 private:
  // Returns true after adding at least one byte to buf_, and false on a stop, an error or a close
  // by the peer. The 50 ms poll bounds how long a stop goes unnoticed.
  bool More() {
    char tmp[65536];
    for (;;) {
      if (stopping_()) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::function<bool()> stopping_;
  std::string buf_;
};

}  // namespace

// Gives the first header of that name, ignoring case. Unlike an empty value, a missing header is
// nullopt, which the signature check relies on.
std::optional<std::string> Request::Header(std::string_view name) const {
  std::string want = kit::AsciiLower(name);
  for (const auto& [k, v] : headers) {
    if (kit::AsciiLower(k) == want) return v;
  }
  return std::nullopt;
}

// Bad JSON gives a discarded value instead of an exception, so callers must test the type before
// using it.
nlohmann::json Request::Json() const { return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false); }

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // Splitting comes before decoding, so an escaped & or = inside a name or value does not cut
    // it. The first match wins: in "a=1&a=2&b", a gives "1", b gives an empty string and c gives
    // nullopt.
    if (PercentDecode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

Reply Reply::JSON(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = body.dump();
  return r;
}

Reply Reply::Text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  if (!content_type.empty()) r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

std::string HmacHex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  std::string hex;
  // SHA-256 yields 32 bytes, hence 64 lower-case digits. The comparison in Serve is exact, so a
  // signature in upper case does not match.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes need 4 * ((4 + 2) / 3) = 8. The
  // zero that EVP_EncodeBlock adds falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. "QQ=="
  // decodes to 3 bytes with 2 of padding, which leaves the single byte "A".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Scramble(std::string_view plain, std::string_view secret) {
  std::string x(plain);
  // XOR with the repeated secret; doing the same again restores the text. An empty secret leaves
  // it unchanged and avoids a modulo by zero.
  for (size_t i = 0; i < x.size() && !secret.empty(); ++i) x[i] = static_cast<char>(x[i] ^ secret[i % secret.size()]);
  return nlohmann::json({{"encrypted", true}, {"payloadCipher", Base64(x)}}).dump();
}

bool SignedPath(std::string_view path) {
  static const std::set<std::string, std::less<>> kSigned = {
      "/auth/login", "/auth/register", "/auth/register-sms", "/auth/email-code", "/auth/sms-code",
      "/auth/me",    "/auth/logout",   "/auth/models",       "/auth/me/ai-api-keys", "/auth/telemetry/events",
      "/auth/app-release/check"};
  if (kSigned.contains(path)) return true;
  // The set holds exact paths; this covers the paths of single keys, whose last part varies.
  return kit::HasPrefix(path, "/auth/me/ai-api-keys/");
}

kit::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  s->transport_key_ = "fake-transport-key:7f";
  s->users_.push_back(User{.id = 123, .login = "demo", .password = "pa55-w0rd!", .nickname = "演示用户",
                           .email = "demo@example.com", .mobile = "13800000000"});
  s->models_ = nlohmann::json::array(
      {{{"modelType", "chat"},
        {"name", "Hosted One"},
        {"cModelKey", "hosted-1"},
        {"modelKey", "hosted-1"},
        {"endpoints", {"/v1/chat/completions", "/v1/responses"}},
        {"contextWindowTokens", 128000},
        {"inputPrice", 1.0},
        {"outputPrice", 2.0}},
       {{"modelType", "Audio"}, {"name", "ASR"}, {"cModelKey", "asr"}, {"modelKey", "asr-1"}, {"endpoints", nlohmann::json::array()}},
       {{"modelType", "chat"}, {"name", "Decider"}, {"cModelKey", "d"}, {"endpoints", {"/v1/decisions"}}}});
  s->keys_ = {AIKey{7, false, "sk-disabled-7"}, AIKey{9, true, "sk-fake-key-9"}, AIKey{12, true, "sk-fake-key-12"}};
  std::string why;
  // Started last because a connection may be served as soon as the listener runs, and the users,
  // models and keys must be in place by then. The plain pointer stays valid when s is returned,
  // since the object does not move.
  s->listener_ = testing::httptest::Listener::Start([srv = s.get()](int fd) { srv->Serve(fd); }, &why);
  if (!s->listener_) return kit::Failf("fake account {}", why);
  s->port_ = s->listener_->port();
  return s;
}

Server::~Server() { Stop(); }

std::string Server::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string Server::url(std::string_view path) const { return base_url() + std::string(path); }

void Server::On(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(mu_);
  // Replaces an earlier handler for the same method and path. A method of "*" matches any method
  // that has no handler of its own.
  handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

void Server::Fixture(std::string method, std::string path, Reply reply) {
  // The handler keeps the reply and returns a copy of it, so it can answer any number of requests.
  On(std::move(method), std::move(path), [reply = std::move(reply)](const Request&) { return reply; });
}

void Server::ForceStatus(std::string path, int status, std::string body) {
  std::lock_guard lk(mu_);
  // Keyed by path alone, so it applies to all methods and takes precedence over handlers.
  forced_[std::move(path)] = {status, std::move(body)};
}

void Server::SetDelay(std::string path, std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  delays_[std::move(path)] = delay;
}

void Server::SetScramble(bool on) {
  std::lock_guard lk(mu_);
  scramble_ = on;
}

void Server::ClearScripts() {
  std::lock_guard lk(mu_);
  // Served files, presets, release data and the journal are not touched.
  handlers_.clear();
  forced_.clear();
  delays_.clear();
  scramble_ = false;
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so the caller can walk through it while connections go on adding requests.
  return journal_;
}

std::vector<Request> Server::RequestsTo(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<Request> out;
  for (const auto& r : journal_) {
    // Compares the path without its query.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t Server::RequestCount() const {
  std::lock_guard lk(mu_);
  return journal_.size();
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts what the journal holds now, so requests from before the call count too, unless
  // ClearJournal removed them.
  return cv_.wait_for(lk, timeout, [&] { return journal_.size() >= n; });
}

void Server::ClearJournal() {
  std::lock_guard lk(mu_);
  journal_.clear();
}

void Server::Stop() {
  if (listener_) listener_->Stop();
  cv_.notify_all();
}

Reply Server::Answer(Request& req) {
  std::optional<Handler> handler;
  std::optional<std::pair<int, std::string>> forced;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lk(mu_);
    // A handler for the exact method goes before one for "*". It is copied out and run after the
    // lock is released, so it may itself call the server's locking methods.
    if (auto it = handlers_.find({req.method, req.path}); it != handlers_.end()) {
      handler = it->second;
    } else if (auto any = handlers_.find({"*", req.path}); any != handlers_.end()) {
      handler = any->second;
    }
    if (auto it = forced_.find(req.path); it != forced_.end()) forced = it->second;
    if (auto it = delays_.find(req.path); it != delays_.end()) delay = it->second;
  }
  Reply reply;
  // A signature that does not match is refused before any script: 403, so
  // that a client never reads it as an expired login.
  if ((SignedPath(req.path) || req.Header("x-signature")) && !req.signature_ok) {
    // Paths on the signed list are held to signature_ok whether or not the header came; other
    // paths are held to it only if they sent one.
    reply = Reply::JSON(403, {{"ok", false}, {"message", "invalid signature"}});
  } else if (forced) {
    reply = Reply::Text(forced->first, forced->second, "application/json; charset=utf-8");
  } else if (handler) {
    reply = (*handler)(req);
  } else {
    // Reached only with neither a forced status nor a handler for the path.
    reply = BuiltIn(req);
  }
  // The longer delay wins and the two are not added: 200 ms for the path and 50 ms in the reply
  // give 200 ms.
  if (delay > reply.delay) reply.delay = delay;
  return Finish(req, std::move(reply));
}

Reply Server::Finish(const Request& req, Reply reply) {
  bool scramble;
  {
    std::lock_guard lk(mu_);
    // A reply's own setting, on or off, goes before the server-wide switch.
    scramble = reply.scramble.value_or(scramble_);
  }
  if (scramble) {
    reply.body = Scramble(reply.body, options_.secret);
    // The body is now a JSON envelope, so the old type is dropped, in whatever case it was
    // written, to avoid sending two.
    std::erase_if(reply.headers, [](const auto& h) { return kit::AsciiLower(h.first) == "content-type"; });
    reply.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  return reply;
}

void Server::Serve(int fd) {
  auto stopping = [this] { return listener_->stopping(); };
  Reader reader(fd, stopping);
  for (;;) {
    Request req;
    bool keep_alive = false;
    if (!reader.Next(req, keep_alive)) break;
    if (auto sig = req.Header("x-signature")) {
      // Method, raw target, timestamp and body, joined by line breaks. A GET of /auth/me?x=1 with
      // timestamp 5 and no body signs "GET", "/auth/me?x=1", "5" and an empty last line.
      std::string canonical = fmt::format("{}\n{}\n{}\n{}", req.method, req.target,
                                          req.Header("x-timestamp").value_or(""), req.body);
      req.signature_ok = *sig == HmacHex(options_.secret, canonical);
    }
    {
      std::lock_guard lk(mu_);
      // Recorded before the answer and its delay, so refused and still waiting requests show up
      // too. signature_ok is already set in the recorded copy.
      journal_.push_back(req);
    }
    cv_.notify_all();
    Reply reply = Answer(req);
    if (reply.delay.count() > 0) {
      auto until = std::chrono::steady_clock::now() + reply.delay;
      // Sleeps in small steps so that a stop cuts a long delay short.
      while (std::chrono::steady_clock::now() < until && !stopping()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Without a length the client can tell the end of the body only by the close.
    if (!reply.content_length) keep_alive = false;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, StatusText(reply.status));
    for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
    // Uses the full body even for HEAD, which gets the length but no content. Scrambling is
    // already done, so the length fits what is sent.
    if (reply.content_length) head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    head += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
    if (!SendAll(fd, head)) break;
    std::string_view body = req.method == "HEAD" ? std::string_view() : std::string_view(reply.body);
    // A stall point at or beyond the end of the body has no effect. For HEAD the body is empty, so
    // there is no stall either.
    if (reply.stall_after && *reply.stall_after < body.size()) {
      if (!SendAll(fd, body.substr(0, *reply.stall_after))) break;
      body.remove_prefix(*reply.stall_after);
      while (Stalled() && !stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (stopping()) break;
    }
    // The test for an empty body keeps HEAD requests and empty chunks out of a loop that would
    // send nothing.
    if (reply.endless && !body.empty()) {
      while (!stopping() && SendAll(fd, body)) {
      }
      // The loop ends only on a failed send or a stop, so the connection cannot be used again.
      break;
    }
    bool sent = true;
    // The last piece is left for the final send: 10 bytes in chunks of 4 go out as 4 and 4 here
    // and 2 below. There is thus no pause after the end of the body.
    while (reply.pace_chunk > 0 && body.size() > reply.pace_chunk && sent && !stopping()) {
      sent = SendAll(fd, body.substr(0, reply.pace_chunk));
      body.remove_prefix(reply.pace_chunk);
      std::this_thread::sleep_for(reply.pace_pause);
    }
    if (!sent || stopping()) break;
    // Sends the rest, or the whole body if nothing was split off, and then reads the next request
    // if the connection stays open.
    if (!SendAll(fd, body) || !keep_alive) break;
  }
}

}  // namespace testing::fakeaccount
