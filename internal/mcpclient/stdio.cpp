#include "internal/mcpclient/stdio.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/platform/writefile.h"
#include "kit/log.h"
#include "kit/mutex.h"

namespace internal::mcpclient {

namespace {

constexpr auto kStdioGrace = std::chrono::seconds(2);

std::string Errno(int err) { return std::strerror(err); }

// Whether a line may hold a JSON-RPC message: an object ("{" then a key or
// "}") or a batch ("[" then an object or "]"). Log lines that merely open
// with a bracket ("[INFO] ready", "{ts=1} up") are not.
bool MayBeMessage(std::string_view line) {
  if (line.empty() || (line.front() != '{' && line.front() != '[')) return false;
  size_t i = 1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size()) return false;
  char next = line[i];
  return line.front() == '{' ? next == '"' || next == '}' : next == '{' || next == ']';
}

class StdioTransport : public Transport {
 public:
  explicit StdioTransport(StdioOptions opts) : opts_(std::move(opts)) {}
  ~StdioTransport() override { (void)Close(); }

  kit::Status Start(const kit::Context& ctx, Receiver receiver, Closed closed) override;
  kit::Status Send(const kit::Context& ctx, const std::string& message, std::optional<int64_t>) override;
  kit::Status Close() override;
  uint64_t SkippedLines() const override { return skipped_lines_.load(std::memory_order_relaxed); }

 private:
  void readOut();
  void readErr();
  void waitChild();
  void ended(const kit::Error& why);
  bool waitExit(std::chrono::steady_clock::duration d) EXCLUDES(mu_);
  void signalGroupLocked(int sig) REQUIRES(mu_);
  // REQUIRES: the child has exited.
  void reapLocked() REQUIRES(mu_);

  StdioOptions opts_;
  Receiver receiver_;
  Closed closed_;
  pid_t pid_ = -1;

  kit::Mutex write_mu_;  // orders whole lines on in_fd_; guards in_fd_
  int in_fd_ GUARDED_BY(write_mu_) = -1;  // our end of the child's standard input

  kit::Mutex mu_;  // guards exited_, out_ended_, reaped_, ended_, closing_
  kit::CondVar cv_;
  bool exited_ GUARDED_BY(mu_) = false;     // the child has ended
  bool out_ended_ GUARDED_BY(mu_) = false;  // its standard output has reached its end
  bool reaped_ GUARDED_BY(mu_) = false;     // its pid is gone; the group may not be signalled any more
  bool ended_ GUARDED_BY(mu_) = false;      // closed_ has been called
  bool closing_ GUARDED_BY(mu_) = false;

  std::atomic<uint64_t> skipped_lines_ = 0;  // lines that were not JSON

  std::thread out_thread_, err_thread_, wait_thread_;
  int out_fd_ = -1, err_fd_ = -1;
};

kit::Status StdioTransport::Start(const kit::Context&, Receiver receiver, Closed closed) {
  receiver_ = std::move(receiver);
  closed_ = std::move(closed);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return kit::Failf("pipe: {}", Errno(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    return kit::Failf("pipe: {}", Errno(e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return kit::Failf("pipe: {}", Errno(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The peer gets its three pipes, none of the server's sockets or files.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(opts_.program.c_str()));
  for (auto& a : opts_.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : opts_.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, opts_.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return kit::Failf("exec {}: {}", opts_.program, Errno(rc));
  }
  {
    kit::MutexLock lock(write_mu_);
    in_fd_ = in[1];
  }
  out_fd_ = out[0];
  err_fd_ = err[0];
  out_thread_ = std::thread([this] { readOut(); });
  err_thread_ = std::thread([this] { readErr(); });
  wait_thread_ = std::thread([this] { waitChild(); });
  return {};
}

void StdioTransport::ended(const kit::Error& why) {
  {
    kit::MutexLock lock(mu_);
    if (ended_) return;
    ended_ = true;
  }
  if (closed_) closed_(why);
}

void StdioTransport::readOut() {
  // However the reading ends, a child that has exited is reaped now rather
  // than at Close, so that a server that died leaves no zombie behind.
  struct OutEnded {
    StdioTransport* t;
    ~OutEnded() {
      kit::MutexLock lock(t->mu_);
      t->out_ended_ = true;
      if (t->exited_) t->reapLocked();
    }
  } out_ended{this};
  std::string buf;
  size_t scanned = 0;  // bytes of buf known to hold no newline
  char chunk[64 * 1024];
  bool too_large = false;
  for (;;) {
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = buf.size();
        break;
      }
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
      scanned = start;
      if (line.empty()) continue;
      if (!MayBeMessage(line)) {
        skipped_lines_.fetch_add(1, std::memory_order_relaxed);
        // One source per server: a flood of one is limited, another's
        // banner still shows.
        const std::string& who = opts_.name.empty() ? opts_.program : opts_.name;
        kit::LogFrom(who, "mcp stdio {}: skip line that is not json ({} bytes)", who, line.size());
        continue;
      }
      receiver_(line);
    }
    buf.erase(0, start);
    scanned -= start;
    if (buf.size() > kMaxMessage) {
      too_large = true;
      break;
    }
  }
  if (too_large) {
    kit::Log("mcp stdio: message over {} bytes, closing", kMaxMessage);
    ended(kit::Error(fmt::format("{}: a line exceeds {} bytes", ErrMessageTooLarge.message(), kMaxMessage),
                     {ErrMessageTooLarge}));
    // The child can no longer be understood: end it.
    kit::MutexLock lock(mu_);
    if (!exited_) signalGroupLocked(SIGKILL);
    return;
  }
  ended(ErrClosed);
}

void StdioTransport::readErr() {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      kit::Log("read mcp stderr: {}", Errno(errno));
      return;
    }
    if (n == 0) return;
    if (opts_.on_stderr) opts_.on_stderr(std::string_view(chunk, static_cast<size_t>(n)));
  }
}

void StdioTransport::waitChild() {
  // Wait without reaping: the pid, and with it the group id, stays the
  // child's until the group has been signalled for the last time.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  kit::MutexLock lock(mu_);
  exited_ = true;
  if (out_ended_) reapLocked();
  cv_.SignalAll();
}

void StdioTransport::signalGroupLocked(int sig) {
  if (!reaped_ && pid_ > 0) ::kill(-pid_, sig);
}

void StdioTransport::reapLocked() {
  if (reaped_) return;
  // Whatever else of the group is left goes with its leader.
  signalGroupLocked(SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

bool StdioTransport::waitExit(std::chrono::steady_clock::duration d) {
  kit::MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!exited_) {
    if (!cv_.WaitUntil(mu_, deadline)) return exited_;
  }
  return true;
}

kit::Status StdioTransport::Send(const kit::Context&, const std::string& message, std::optional<int64_t>) {
  kit::MutexLock lock(write_mu_);
  if (in_fd_ < 0) return kit::Fail(ErrClosed);
  std::string line = message;
  line.push_back('\n');
  // A child that has gone makes the write fail with EPIPE; its SIGPIPE is
  // held back from this thread and dropped, so it cannot end the process.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int err = platform::WriteAll(in_fd_, line);
  if (err == EPIPE && !sigismember(&old_set, SIGPIPE)) {
    timespec none{};
    while (sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (err != 0) return kit::Fail(kit::Error(fmt::format("{}: write: {}", ErrClosed.message(), Errno(err)), {ErrClosed}));
  return {};
}

kit::Status StdioTransport::Close() {
  {
    kit::MutexLock lock(mu_);
    if (closing_) return {};
    closing_ = true;
  }
  if (pid_ <= 0) return {};
  {
    kit::MutexLock lock(write_mu_);
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }
  auto signal = [&](int sig) {
    kit::MutexLock lock(mu_);
    signalGroupLocked(sig);
  };
  if (!waitExit(kStdioGrace)) {
    signal(SIGTERM);
    if (!waitExit(kStdioGrace)) {
      signal(SIGKILL);
      waitExit(std::chrono::hours(24));
    }
  }
  {
    kit::MutexLock lock(mu_);
    reapLocked();
  }
  if (wait_thread_.joinable()) wait_thread_.join();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  ::close(out_fd_);
  ::close(err_fd_);
  pid_ = -1;
  return {};
}

}  // namespace

std::unique_ptr<Transport> NewStdioTransport(StdioOptions opts) {
  return std::make_unique<StdioTransport>(std::move(opts));
}

}  // namespace internal::mcpclient
