/*
 * Runs a loopback TCP server that gives each accepted connection to a callback on a thread of its
 * own. Start opens the socket and launches the acceptor, AcceptLoop adds one worker per
 * connection, and Stop wakes and joins them all. mu_ guards the stop flag, the open descriptors
 * and the worker list they share. A connection is closed here once the callback returns, so the
 * callback must not close it itself.
 */
#include "testing/httptest/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testing::httptest {

std::unique_ptr<Listener> Listener::Start(std::function<void(int fd)> serve, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one; getsockname reads it back below
  // for port_.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 128) < 0) {
    if (error) *error = std::string("listen: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::unique_ptr<Listener> l(new Listener());
  l->serve_ = std::move(serve);
  l->listen_fd_ = fd;
  l->port_ = ntohs(addr.sin_port);
  // Started last, because AcceptLoop reads serve_ and listen_fd_ without a lock. The raw pointer
  // stays valid when the unique_ptr is moved, and the destructor's Stop joins the thread before
  // the object goes.
  l->acceptor_ = std::thread([raw = l.get()] { raw->AcceptLoop(); });
  return l;
}

Listener::~Listener() { Stop(); }

bool Listener::stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

void Listener::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    // Makes a repeated Stop harmless, such as the destructor's after an explicit one.
    if (stopping_) return;
    stopping_ = true;
    // shutdown wakes a callback blocked on its socket but keeps the descriptor open, since the
    // worker still has to close it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Wakes the acceptor's wait at once.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  }
  // The acceptor must end first; after that no worker can be added behind the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  // Joined without mu_, because each worker needs that lock to finish; holding it here would
  // deadlock.
  for (auto& w : workers) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void Listener::AcceptLoop() {
  for (;;) {
    if (stopping()) return;
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to the stop flag even when nothing connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    // Stop may have run since the check at the top of the loop. Its shutdown pass would have
    // missed this connection, so it is closed here and gets no worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      serve_(fd);
      // Closing and erasing under one lock keeps Stop from shutting down a descriptor number that
      // the system has already given to something else.
      std::lock_guard done(mu_);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    });
  }
}

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Any other code still gets a non-empty phrase.
    default: return "Status";
  }
}

// Sends until nothing is left, as one send may take only a part, and retries when a signal
// interrupts it. On false, some of the data may already have gone out.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace testing::httptest
