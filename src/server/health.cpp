// The readiness wait, the stop and the release of BackendHandle.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/folderlock.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/text.h"
#include "src/server/backend.h"

namespace src::server {
namespace {

using internal::platform::ErrnoText;

// The Host carries the port: the server answers only requests addressed to
// its own authority.
constexpr std::string_view kHealthRequest =
    "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n";

// Owns one descriptor so that every early return in ProbeHealth closes it. A negative fd is
// accepted and left alone, and copying is deleted because two owners would close the same number
// twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Splits d into whole seconds and leftover microseconds: 1500 ms gives tv_sec 1 and tv_usec
// 500000. A zero duration means no timeout to the kernel.
bool SetTimeout(int fd, int option, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

kit::Status ProbeHealth(std::string_view url, std::string_view token, std::chrono::milliseconds io_timeout) {
  size_t colon = url.rfind(':');
  std::string_view port_text = colon == std::string_view::npos ? std::string_view() : url.substr(colon + 1);
  std::string addr = fmt::format("{}:{}", "127.0.0.1", port_text);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing end rejects trailing characters such as "3000/". The range check must precede the
  // cast to uint16_t, which would turn 70000 into 4464.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return kit::Failf("invalid socket address {}", addr);
  }

  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return kit::Fail(ErrnoText(errno));
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  while (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINTR) return kit::Fail(ErrnoText(errno));
  }
  if (!SetTimeout(sock.fd(), SO_RCVTIMEO, io_timeout)) {
    return kit::Failf("set health read timeout: {}", ErrnoText(errno));
  }
  if (!SetTimeout(sock.fd(), SO_SNDTIMEO, io_timeout)) {
    return kit::Failf("set health write timeout: {}", ErrnoText(errno));
  }

  std::string request = fmt::format(fmt::runtime(kHealthRequest), port, token);
  for (std::string_view rest = request; !rest.empty();) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; otherwise SIGPIPE
    // could end the whole process. A send may take only part of the request, so the loop continues
    // with the rest.
    ssize_t n = ::send(sock.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::Failf("write health request: {}", ErrnoText(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }

  std::string response;
  char buf[4096];
  // The end of the response is the peer closing the connection, which the request's "Connection:
  // close" asks for; no length header is parsed.
  for (;;) {
    ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::Failf("read health response: {}", ErrnoText(errno));
    }
    if (n == 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  if (!kit::ValidUTF8(response)) return kit::Fail("read health response: stream did not contain valid UTF-8");

  // Only the status line is searched, so a 200 in a header or the body cannot count. "HTTP/1.1 200
  // OK" matches through the spaces on both sides of the code.
  std::string_view first = response;
  if (size_t nl = first.find('\n'); nl != std::string_view::npos) {
    first = first.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  if (first.find(" 200 ") != std::string_view::npos) return {};
  return kit::Failf("unexpected health response: {}", response);
}

// Each round checks for an exit, then for cancellation, then probes, and only then looks at the
// deadline, so a zero limit still allows one probe. No failure here stops or reaps the child; that
// is left to StopBackend.
kit::Status WaitForHealth(BackendHandle& handle, const WaitOptions& options) {
  auto deadline = std::chrono::steady_clock::now() + options.limit;
  std::string last_error = "backend not reachable";
  for (;;) {
    std::optional<ExitStatus> exited;
    {
      // The lock covers the poll alone, not the probe or the pause, so StopBackend can step in
      // between. The next round then finds child_ empty and returns an error.
      kit::MutexLock lock(handle.child_mu_);
      if (!handle.child_) return kit::Fail("backend child is missing");
      kit::Result<std::optional<ExitStatus>> polled = handle.child_->TryWait();
      if (!polled) {
        std::string message = fmt::format("poll backend process: {}", polled.error());
        kit::LogLine(message);
        return kit::Fail(message);
      }
      exited = *polled;
    }
    if (exited) {
      // The server's own refusal: another one holds the data folder.
      if (!exited->signaled && exited->code == internal::platform::kExitFolderInUse) {
        return kit::Fail(kit::Error("the server refused to start: another Halvora already runs on its data folder",
                                    {internal::platform::ErrFolderInUse}));
      }
      // last_error comes from an earlier round's probe, or is still the initial text if the child
      // ended before the first one.
      return kit::Failf("backend exited before it listened ({}); last error: {}", exited->Describe(), last_error);
    }
    if (std::optional<kit::Error> err = options.ctx.Err()) return kit::Fail(kit::Wrap(*err, "wait for backend"));

    kit::Status probed = ProbeHealth(handle.url(), handle.token(), options.io_timeout);
    if (probed) return {};
    kit::Log("health check GET /api/health: {}", probed.error());
    last_error = probed.error().message();

    if (std::chrono::steady_clock::now() >= deadline) {
      // The cast drops fractions of a second: a limit of 1500 ms is reported as 1s.
      return kit::Failf("backend {}/api/health not ready within {}s: {}", handle.url(),
                        std::chrono::duration_cast<std::chrono::seconds>(options.limit).count(), last_error);
    }
    // The pause also watches for cancellation; a true result is taken to mean that ctx has ended,
    // which is why Err() is dereferenced unchecked.
    if (options.ctx.WaitFor(options.interval)) return kit::Fail(kit::Wrap(*options.ctx.Err(), "wait for backend"));
  }
}

// Repeated calls are harmless, because the first one empties child_. The lock is held through
// Wait, so pid(), HasJob() and the poll in WaitForHealth block until the child is reaped.
void StopBackend(BackendHandle& handle) {
  kit::MutexLock lock(handle.child_mu_);
  if (!handle.child_) return;
  ChildProcess child = std::move(*handle.child_);
  // Moving from an optional's value leaves the optional engaged, so without this reset later calls
  // would use a moved-from child.
  handle.child_.reset();

  // The child is still unreaped here: neither its pid nor its group id can
  // have passed to another process.
  if (kit::Status st = child.Kill(); !st) kit::Log("kill backend: {}", st.error());
  if (handle.job_) {
    if (kit::Status st = child.KillGroup(); !st) kit::Log("kill backend process group: {}", st.error());
  }
  // Must follow both kills: reaping frees the pid and the group id, and without a kill first this
  // could block for as long as the server runs.
  if (kit::Result<ExitStatus> waited = child.Wait(); !waited) {
    kit::Log("wait for backend after kill: {}", waited.error());
  }
  handle.job_.reset();
}

BackendHandle::BackendHandle(ChildProcess child, std::optional<Job> job, std::string url, std::string token)
    : child_(std::move(child)), job_(job), url_(std::move(url)), token_(std::move(token)) {}

// ChildProcess's own destructor neither kills nor reaps, so the handle has to do it here. After an
// explicit StopBackend this does nothing.
BackendHandle::~BackendHandle() { StopBackend(*this); }

// Empty once StopBackend has taken the child. The lock is released on return, so the pid may be
// out of date by the time the caller uses it.
std::optional<pid_t> BackendHandle::pid() const {
  kit::MutexLock lock(child_mu_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

bool BackendHandle::HasJob() const {
  kit::MutexLock lock(child_mu_);
  return job_.has_value();
}

}  // namespace src::server
