// A TCP listener on 127.0.0.1 for the fakes of outside services: it takes a
// free port, hands each accepted connection to serve on a thread of its own
// and closes the connection when serve returns. Stop shuts every open
// connection down (so blocked reads end), stops accepting and joins the
// threads. All methods are safe from any thread; serve must not call Stop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing::httptest {

class Listener {
 public:
  // Listening, or null with *error set.
  static std::unique_ptr<Listener> Start(std::function<void(int fd)> serve, std::string* error);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  bool stopping() const;
  void Stop();

 private:
  Listener() = default;
  void AcceptLoop();

  std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  bool stopping_ = false;             // guarded by mu_
  std::vector<int> open_fds_;         // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
};

// The reason phrase of a status line ("Status" for one not listed).
const char* StatusText(int status);
// Writes all of data; false once the peer is gone.
bool SendAll(int fd, std::string_view data);

}  // namespace testing::httptest
