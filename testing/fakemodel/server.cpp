/*
 * Plays scripted replies over raw sockets, one request for each connection. The listener hands an
 * accepted socket to Serve, which reads the request through Conn, records it, wakes tests that
 * wait for it and asks NextReply for the answer. The answer then goes out as a chunked HTTP body,
 * piece by piece, with gates and delays honoured between the pieces. Test threads and connection
 * threads share the queue, the fallback and the records under mu_, which is not held while a reply
 * is made or sent.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kit/text.h"
#include "testing/fakemodel/fakemodel.h"

namespace testing::fakemodel {

using testing::httptest::SendAll;
using testing::httptest::StatusText;

namespace {

// Checked before a further read while the head is incomplete, so the buffer can pass this by one
// read; the body has no such bound.
constexpr size_t kMaxHead = 1 << 20;
// The longest single poll in Wait, and so about how late an opened gate or a stopping server is
// noticed.
constexpr auto kTick = std::chrono::milliseconds(20);

// The connection of one request: reads it, and waits in small steps so that
// a client that leaves or a server that stops ends the wait.
class Conn {
 public:
  Conn(int fd, std::function<bool()> stopping) : fd_(fd), stopping_(std::move(stopping)) {}

  bool Stopping() const { return stopping_(); }

  // False when the client closed its side or the socket failed.
  bool ClientThere() {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r <= 0) return r == 0 || errno == EINTR;
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    char c;
    // Peeking leaves the byte in the socket. A result of 0 is the orderly end of the client's
    // side, so a client that only shuts down its sending half also counts as gone.
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    return true;
  }

  // Without done: waits until the time passes and gives true. With done:
  // waits until done() gives true, or gives false when the time passes. Either
  // gives false at once when the client leaves or the server stops.
  bool Wait(std::chrono::steady_clock::time_point until, const std::function<bool()>& done = {}) {
    for (;;) {
      // Tested before the client and the clock, so a gate that is already open wins even at the
      // deadline.
      if (done && done()) return true;
      if (Stopping() || !ClientThere()) return false;
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return !done;
      // The cast below drops fractions, and the added 1 keeps the poll from spinning: 0.4 ms left
      // becomes a poll of 1 ms, not of 0.
      auto step = std::min<std::chrono::steady_clock::duration>(kTick, until - now);
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(step).count()) + 1);
      if (p.revents & POLLIN) {
        // Bytes or the end of the client's side; ClientThere tells which.
        if (!ClientThere()) return false;
        // Unread bytes make the next poll return at once, so without this sleep the loop would
        // burn a core until the deadline.
        std::this_thread::sleep_for(kTick);
      }
    }
  }

  // Reads one request. False on a malformed or broken one.
  bool ReadRequest(RecordedRequest& out) {
    std::string buf;
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !ReadMore(buf)) return false;
    }
    std::string_view head(buf.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // The first and the last space bound the path, so one with spaces inside survives. In "GET /v1
    // HTTP/1.1" they are at 3 and 7, which gives the 3 characters from 4 on. A line with a single
    // space is refused.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    out.method = std::string(request_line.substr(0, sp1));
    out.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      // The last header line has no line end inside head, which stops before the blank line; pos
      // then passes the end and the loop finishes.
      if (next == std::string_view::npos) next = head.size();
      std::string_view line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        out.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(kit::TrimSpace(line.substr(colon + 1))));
      }
      pos = next + 2;
    }
    size_t length = 0;
    if (auto cl = out.Header("content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    // A client that sent this header may hold its body back until it gets the interim answer, so
    // it has to go out before the body is read.
    if (auto ex = out.Header("expect"); ex && kit::AsciiLower(*ex) == "100-continue") {
      if (!SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    // The reads for the head may already have brought in part of the body, or all of it.
    std::string body = buf.substr(head_end + 4);
    while (body.size() < length) {
      if (!ReadMore(body)) return false;
    }
    // Drops what came after the declared length; the connection closes after one reply, so nothing
    // would read it.
    body.resize(length);
    out.body = std::move(body);
    out.received = std::chrono::steady_clock::now();
    return true;
  }

 private:
  // Appends what one recv gives. The poll of 50 ms lets a stopping server end the read, but a
  // silent client has no time limit of its own.
  bool ReadMore(std::string& buf) {
    char tmp[16384];
    for (;;) {
      if (Stopping()) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  // Borrowed: Conn does not close it.
  int fd_;
  std::function<bool()> stopping_;
};

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  std::string want = kit::AsciiLower(name);
  for (const auto& [k, v] : headers) {
    if (kit::AsciiLower(k) == want) return v;
  }
  return std::nullopt;
}

nlohmann::json RecordedRequest::Json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

void Gate::Open() {
  {
    std::lock_guard lk(mu_);
    open_ = true;
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  cv_.notify_all();
}

bool Gate::IsOpen() const {
  std::lock_guard lk(mu_);
  return open_;
}

bool Gate::WaitOpen(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return open_; });
}

kit::Result<std::unique_ptr<Server>> Server::Start() {
  std::unique_ptr<Server> s(new Server());
  std::string why;
  // The handler keeps a raw pointer, which stays valid when the unique_ptr moves to the caller,
  // since the Server object itself does not move.
  s->listener_ = testing::httptest::Listener::Start([srv = s.get()](int fd) { srv->Serve(fd); }, &why);
  if (!s->listener_) return kit::Failf("fake model {}", why);
  s->port_ = s->listener_->port();
  return s;
}

Server::~Server() { Stop(); }

std::string Server::base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

std::string Server::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

// A request does not wait for a reply to be queued: one that finds the queue empty takes the
// fallback or the 400 at once, so queue before the client sends.
void Server::Enqueue(Reply reply) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(reply));
}

void Server::SetFallback(std::function<Reply(const RecordedRequest&)> fallback) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(fallback);
}

size_t Server::QueuedReplies() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void Server::ForgetBodies() {
  std::lock_guard lk(mu_);
  forget_bodies_ = true;
}

size_t Server::RequestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

size_t Server::ClientsGone() const {
  std::lock_guard lk(mu_);
  return clients_gone_;
}

void Server::Stop() {
  // Null when Start failed and the half-built server is destroyed.
  if (listener_) listener_->Stop();
  cv_.notify_all();
}

Reply Server::NextReply(const RecordedRequest& req) {
  std::function<Reply(const RecordedRequest&)> fallback;
  {
    std::lock_guard lk(mu_);
    if (!queue_.empty()) {
      Reply r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    // Copied so that it runs without mu_; a fallback may then call Requests or Enqueue on this
    // server without a deadlock.
    fallback = fallback_;
  }
  if (fallback) return fallback(req);
  return Reply::Status(400, R"({"error":{"message":"fake model: no scripted reply"}})",
                       {{"Content-Type", "application/json"}, {"x-should-retry", "false"}});
}

void Server::Serve(int fd) {
  Conn conn(fd, [this] { return listener_->stopping(); });
  bool gone = false;
  RecordedRequest req;
  if (conn.ReadRequest(req)) {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      // Swapping with an empty string frees the memory, which clear would keep. req still has its
      // body for NextReply.
      if (forget_bodies_) std::string().swap(requests_.back().body);
    }
    cv_.notify_all();
    Reply reply = NextReply(req);
    auto now = std::chrono::steady_clock::now;
    bool ok = conn.Wait(now() + reply.head_delay);
    if (ok) {
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, StatusText(reply.status));
      bool has_type = false;
      for (const auto& [k, v] : reply.headers) {
        if (kit::AsciiLower(k) == "content-type") has_type = true;
        head += fmt::format("{}: {}\r\n", k, v);
      }
      if (!has_type) head += "Content-Type: text/event-stream\r\n";
      head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      ok = SendAll(fd, head);
    }
    for (const auto& piece : reply.pieces) {
      if (!ok) break;
      // The gate comes first, so the delay counts from its opening. A gate still closed after an
      // hour ends the reply.
      if (piece.gate) {
        auto gate = piece.gate;
        ok = conn.Wait(now() + std::chrono::hours(1), [gate] { return gate->IsOpen(); });
      }
      if (ok && piece.delay.count() > 0) ok = conn.Wait(now() + piece.delay);
      if (!ok) break;
      std::string made;
      const std::string& bytes = piece.make ? (made = piece.make()) : piece.bytes;
      // An empty chunk would read as "0\r\n\r\n", the mark that ends a chunked body, so empty
      // pieces are skipped.
      if (!bytes.empty()) {
        // The size is in hex: the 14 bytes of "data: [DONE]\n\n" go out after "e\r\n". The chunk
        // is built once and reused for all repeats, so make runs once for a piece.
        const std::string chunk = fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
        for (uint64_t n = 0; ok && n < piece.repeat; ++n) {
          // A long run looks up now and then whether it should end.
          if (n % 64 == 63 && (conn.Stopping() || !conn.ClientThere())) ok = false;
          if (ok) ok = SendAll(fd, chunk);
        }
      }
    }
    if (ok) {
      switch (reply.ending) {
        case Ending::kFinish:
          ok = SendAll(fd, "0\r\n\r\n");
          break;
        // Without the closing zero chunk the client sees a truncated body. ok stays true, so this
        // does not count as a client gone.
        case Ending::kCut:
          break;
        case Ending::kHold:
          // The condition is never met, so the wait ends with false, and a client that leaves is
          // counted below.
          ok = conn.Wait(now() + std::chrono::hours(1), [] { return false; });
          break;
      }
    }
    // A failed send or wait counts against the client unless the server is stopping. A request
    // that could not be read is not counted.
    gone = !ok && !conn.Stopping();
  }
  std::lock_guard lk(mu_);
  if (gone) ++clients_gone_;
}

}  // namespace testing::fakemodel
