// The media CDN of the fake: one request per loop on keep-alive
// connections, ranges, switches and the journal.
#include "testing/fakeaccount/media.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "kit/text.h"

namespace testing::fakeaccount {

using testing::httptest::SendAll;
using testing::httptest::StatusText;

namespace {

// Tested before each further read while the blank line is still missing, so the buffer can pass
// this by up to one 8192-byte read.
constexpr size_t kMediaMaxHead = 64 << 10;
constexpr size_t kMediaChunk = 64 << 10;

struct MediaHead {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive = true;

  // The first header of that name wins, whatever its case. An absent header and an empty one both
  // come back as an empty string.
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (kit::AsciiEqualFold(k, name)) return v;
    }
    return {};
  }
};

// Waits for readable data or a hang-up; false once the peer is gone or stop
// says so.
bool ReadMediaHead(int fd, std::string& buf, MediaHead& out, const std::function<bool()>& stop) {
  // buf belongs to the connection, not to this call: it may already hold a whole head left over
  // from the previous read, and then no poll happens.
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMediaMaxHead || stop()) return false;
    pollfd p{fd, POLLIN, 0};
    // The short timeout brings the loop back to stop() about every 50 ms, so an idle keep-alive
    // connection does not hold up a shutdown.
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char tmp[8192];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::string_view head(buf.data(), end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  // Method, target and version need two separate spaces. With a single space both searches find
  // the same one, and the request is refused.
  if (sp1 == std::string_view::npos || sp1 == sp2) return false;
  out.method = std::string(line.substr(0, sp1));
  std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t q = target.find('?');
  out.path = target.substr(0, q);
  out.query = q == std::string::npos ? "" : target.substr(q + 1);
  // head ends before the blank line, so a request without headers has no line break at all; pos
  // then starts at the end and the loop is skipped.
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    // The last header has no line break of its own within head, so it runs to the end.
    if (next == std::string_view::npos) next = head.size();
    std::string_view h = head.substr(pos, next - pos);
    if (size_t colon = h.find(':'); colon != std::string_view::npos) {
      out.headers.emplace_back(std::string(h.substr(0, colon)), std::string(kit::TrimSpace(h.substr(colon + 1))));
    }
    pos = next + 2;
  }
  // line still points into buf, so this has to come before the erase below.
  out.keep_alive = line.substr(sp2 + 1) == "HTTP/1.1" && kit::AsciiLower(out.Get("connection")) != "close";
  // Bytes after the blank line stay in buf as the start of the next request on this connection.
  buf.erase(0, end + 4);
  return true;
}

// One range "bytes=a-b", "bytes=a-" or "bytes=-n" against size: the first
// byte and the length; nullopt for no usable header, {0,0} with false for
// an unsatisfiable one.
std::optional<std::pair<uint64_t, uint64_t>> ParseMediaRange(std::string_view v, uint64_t size, bool& satisfiable) {
  satisfiable = true;
  // A list of ranges counts as no usable header, and ServeConn then sends the whole file with 200.
  if (!kit::HasPrefix(v, "bytes=") || v.find(',') != std::string_view::npos) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The whole text must be a number: "12x" stops early, an empty text has no digits and an
  // overflow sets ec, so all three fail.
  auto num = [](std::string_view s, uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  uint64_t a = 0, b = 0;
  std::string_view first = v.substr(0, dash), last = v.substr(dash + 1);
  if (first.empty()) {
    if (!num(last, b)) return std::nullopt;
    if (b == 0) {
      satisfiable = false;
      return std::pair<uint64_t, uint64_t>{0, 0};
    }
    // A suffix longer than the file means the whole file. With size 1000, "bytes=-200" gives {800,
    // 200} and "bytes=-5000" gives {0, 1000}.
    b = std::min(b, size);
    return std::pair<uint64_t, uint64_t>{size - b, b};
  }
  if (!num(first, a)) return std::nullopt;
  // This also catches an empty file, for which size - 1 below would wrap around.
  if (a >= size) {
    satisfiable = false;
    return std::pair<uint64_t, uint64_t>{0, 0};
  }
  uint64_t stop = size - 1;
  if (!last.empty()) {
    // An end before the start makes the header unusable rather than unsatisfiable, so it is
    // ignored and not answered with 416.
    if (!num(last, b) || b < a) return std::nullopt;
    // The end is inclusive and is cut to the last byte. With size 1000, "bytes=900-2000" stops at
    // 999 and yields {900, 100}.
    stop = std::min(b, size - 1);
  }
  return std::pair<uint64_t, uint64_t>{a, stop - a + 1};
}

// True once the peer closed its side (or the socket failed).
bool MediaPeerGone(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes this a look, not a wait. Nothing pending means the peer is still taken to
  // be there.
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char c;
  // Readable can mean data or a close. Peeking tells them apart and leaves a pipelined request in
  // the socket for ReadMediaHead; 0 bytes means the peer closed.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

std::string GeneratedBytes(uint64_t offset, uint64_t n) {
  std::string out(n, '\0');
  // Bytes depend on their absolute offset in the file, not on their place in this piece, so chunks
  // and ranges line up with a full download.
  for (uint64_t i = 0; i < n; ++i) out[i] = GeneratedByte(offset + i);
  return out;
}

kit::Result<std::unique_ptr<MediaServer>> MediaServer::Start() {
  std::unique_ptr<MediaServer> s(new MediaServer());
  std::string error;
  // The callback needs a plain pointer because s is handed to the caller. The object itself does
  // not move, and the destructor stops the listener.
  MediaServer* raw = s.get();
  s->listener_ = testing::httptest::Listener::Start([raw](int fd) { raw->ServeConn(fd); }, &error);
  if (!s->listener_) return kit::Fail("start media fake: " + error);
  return s;
}

MediaServer::~MediaServer() { Stop(); }

void MediaServer::Stop() {
  if (listener_) listener_->Stop();
}

int MediaServer::port() const { return listener_->port(); }

std::string MediaServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", listener_->port(), path);
}

void MediaServer::Serve(std::string path, std::string bytes, std::string content_type) {
  std::lock_guard lk(mu_);
  // An existing entry is reused: its delay, pace, stall, expiry and length switches stay in force,
  // while an earlier redirect is cancelled.
  File& f = files_[std::move(path)];
  f.bytes = std::move(bytes);
  f.is_generated = false;
  f.content_type = std::move(content_type);
  f.redirect_status = 0;
}

void MediaServer::ServeGenerated(std::string path, uint64_t size, std::string content_type) {
  std::lock_guard lk(mu_);
  File& f = files_[std::move(path)];
  f.bytes.clear();
  f.generated = size;
  // This flag, not the content, marks the path as present, so a generated size of 0 is answered
  // with an empty 200.
  f.is_generated = true;
  f.content_type = std::move(content_type);
  f.redirect_status = 0;
}

void MediaServer::Redirect(std::string path, std::string location, int status) {
  std::lock_guard lk(mu_);
  File& f = files_[std::move(path)];
  f.location = std::move(location);
  f.redirect_status = status;
}

void MediaServer::OmitContentLength(std::string path, bool omit) {
  std::lock_guard lk(mu_);
  // The entry is created if the path is new, so switches can be set before the file is served.
  files_[std::move(path)].omit_length = omit;
}

void MediaServer::ExpireOnce(std::string path) {
  std::lock_guard lk(mu_);
  // A counter, so two calls expire the next two requests; ServeConn takes one off per request.
  files_[std::move(path)].expire_once++;
}

void MediaServer::SetDelay(std::string path, std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  files_[std::move(path)].delay = delay;
}

void MediaServer::SetPace(std::string path, uint64_t chunk, std::chrono::milliseconds pause) {
  std::lock_guard lk(mu_);
  File& f = files_[std::move(path)];
  f.pace_chunk = chunk;
  f.pace_pause = pause;
}

void MediaServer::StallAfter(std::string path, uint64_t bytes) {
  std::lock_guard lk(mu_);
  // Counted in body bytes sent per reply, not as a file offset. ServeConn reads it again before
  // each piece, so it also takes effect in the middle of a transfer.
  files_[std::move(path)].stall_after = bytes;
}

void MediaServer::Release(const std::string& path) {
  {
    std::lock_guard lk(mu_);
    // The epoch is shared by all paths, so releasing one path wakes every stalled reply. Those of
    // other paths find their stall_after still set and stall again.
    ++release_epoch_;
    for (auto& [p, f] : files_) {
      if (path.empty() || p == path) f.stall_after.reset();
    }
  }
  cv_.notify_all();
}

std::vector<MediaHit> MediaServer::Hits() const {
  std::lock_guard lk(mu_);
  return hits_;
}

std::vector<MediaHit> MediaServer::HitsTo(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<MediaHit> out;
  for (const auto& h : hits_) {
    if (h.path == path) out.push_back(h);
  }
  return out;
}

bool MediaServer::WaitFor(const std::function<bool(const std::vector<MediaHit>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // pred runs with mu_ held, so it must work on the vector it is given and not call Hits() or
  // another locking method.
  return cv_.wait_for(lk, timeout, [&] { return pred(hits_); });
}

size_t MediaServer::Record(MediaHit hit) {
  size_t i;
  {
    std::lock_guard lk(mu_);
    hits_.push_back(std::move(hit));
    // Callers keep an index, not a reference, because hits recorded by other connections can make
    // the vector reallocate.
    i = hits_.size() - 1;
  }
  cv_.notify_all();
  return i;
}

void MediaServer::Update(size_t index, const std::function<void(MediaHit&)>& fn) {
  {
    std::lock_guard lk(mu_);
    // fn runs under mu_ and must not lock it again. The notify below lets WaitFor test its
    // predicate against the changed hit.
    fn(hits_[index]);
  }
  cv_.notify_all();
}

void MediaServer::ServeConn(int fd) {
  auto stopping = [this] { return listener_->stopping(); };
  std::string buf;
  for (;;) {
    MediaHead req;
    if (!ReadMediaHead(fd, buf, req, stopping)) return;
    MediaHit hit;
    hit.path = req.path;
    hit.query = req.query;
    hit.user_agent = req.Get("user-agent");
    hit.referer = req.Get("referer");
    hit.range = req.Get("range");
    // A copy, so that the reply keeps to the file as it was when the request came, even if a test
    // changes it meanwhile. Only the stall setting is read live.
    std::optional<File> file;
    {
      std::lock_guard lk(mu_);
      if (auto it = files_.find(req.path); it != files_.end()) {
        if (it->second.expire_once > 0) {
          // Taken off under the same lock as the lookup, so that two parallel requests cannot use
          // up the same expiry.
          --it->second.expire_once;
          File expired;
          expired.content_type = "text/plain";
          expired.bytes = "expired";
          expired.redirect_status = 403;
          file = expired;
        } else {
          file = it->second;
        }
      }
    }
    // Recorded before the delay, so WaitFor can see a request that is still being held back. hit
    // is copied because its range is read again below.
    size_t index = Record(hit);
    if (file && file->delay.count() > 0) {
      auto until = std::chrono::steady_clock::now() + file->delay;
      while (std::chrono::steady_clock::now() < until && !stopping()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    int status = 200;
    std::string head;
    std::string extra;
    uint64_t size = 0, start = 0, length = 0;
    bool send_length = true;
    // A path that only had switches set has no content and counts as missing. So does one served
    // with empty bytes.
    if (!file || (!file->is_generated && file->bytes.empty() && file->redirect_status == 0)) {
      status = 404;
      extra = "not found";
    } else if (file->redirect_status == 403) {
      // Here redirect_status carries the expired reply built above: its text is sent as the body,
      // without a Location.
      status = 403;
      extra = file->bytes;
    } else if (file->redirect_status != 0) {
      status = file->redirect_status;
      head += fmt::format("Location: {}\r\n", file->location);
    } else {
      size = file->is_generated ? file->generated : file->bytes.size();
      length = size;
      send_length = !file->omit_length;
      head += fmt::format("Content-Type: {}\r\nAccept-Ranges: bytes\r\n", file->content_type);
      bool satisfiable = true;
      if (!hit.range.empty()) {
        // For "bytes=100-199" of 1000 bytes this gives start 100, length 100 and "Content-Range:
        // bytes 100-199/1000". An unusable header falls through both branches and leaves a plain
        // 200.
        if (auto r = ParseMediaRange(hit.range, size, satisfiable); r && satisfiable) {
          status = 206;
          start = r->first;
          length = r->second;
          head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", start, start + length - 1, size);
        } else if (r && !satisfiable) {
          status = 416;
          length = 0;
          head += fmt::format("Content-Range: bytes */{}\r\n", size);
        }
      }
    }
    if (status != 200 && status != 206) {
      // extra is empty for redirects and 416, giving a length of 0. The length is stated here even
      // if the file is set to omit it.
      length = extra.size();
      send_length = true;
    }
    // Without a length, closing the connection is the only mark of the body's end.
    bool keep_alive = req.keep_alive && send_length;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n{}", status, StatusText(status), head);
    if (send_length) out += fmt::format("Content-Length: {}\r\n", length);
    out += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
    // Set before the body goes out, so a test can see the status of a transfer that is still
    // running or stalled.
    Update(index, [&](MediaHit& h) { h.status = status; });
    bool ok = SendAll(fd, out);
    uint64_t sent = 0;
    bool cut = !ok;
    if (ok && req.method != "HEAD") {
      if (status != 200 && status != 206) {
        ok = SendAll(fd, extra);
        cut = !ok;
      } else {
        while (sent < length) {
          std::optional<uint64_t> stall;
          uint64_t epoch;
          {
            std::lock_guard lk(mu_);
            if (auto it = files_.find(req.path); it != files_.end()) stall = it->second.stall_after;
            // Read under the same lock as the stall. A Release that comes after it changes the
            // epoch, so the wait below cannot miss it.
            epoch = release_epoch_;
          }
          if (stall && sent >= *stall) {
            // Stalled: hold the connection until the peer leaves.
            bool gone = false;
            for (;;) {
              if (MediaPeerGone(fd)) {
                gone = true;
                break;
              }
              std::unique_lock lk(mu_);
              if (release_epoch_ != epoch || stopping()) break;
              // Nothing notifies cv_ when the peer hangs up, so the wait is kept short and
              // MediaPeerGone is asked again.
              cv_.wait_for(lk, std::chrono::milliseconds(10));
            }
            if (gone || stopping()) {
              cut = true;
              break;
            }
            // Released: the loop reads the stall setting afresh and either goes on sending or
            // stalls again.
            continue;
          }
          uint64_t n = std::min<uint64_t>(file->pace_chunk > 0 ? file->pace_chunk : kMediaChunk, length - sent);
          // Shortens the piece to end exactly at the stall point. With a stall at 100000 and
          // 65536-byte chunks, the second piece is 34464 bytes.
          if (stall && *stall > sent) n = std::min<uint64_t>(n, *stall - sent);
          std::string piece = file->is_generated ? GeneratedBytes(start + sent, n)
                                                 : file->bytes.substr(start + sent, n);
          if (!SendAll(fd, piece)) {
            cut = true;
            break;
          }
          sent += n;
          Update(index, [&](MediaHit& h) { h.bytes_sent = sent; });
          if (file->pace_pause.count() > 0) std::this_thread::sleep_for(file->pace_pause);
        }
      }
    }
    Update(index, [&](MediaHit& h) {
      // Counts file bytes only; the text of a 403 or 404 is not included, and a HEAD request
      // leaves it at 0.
      h.bytes_sent = sent;
      h.finished = true;
      h.cut_off = cut;
      h.ended_at = std::chrono::steady_clock::now();
    });
    if (cut || !keep_alive) return;
  }
}

}  // namespace testing::fakeaccount
