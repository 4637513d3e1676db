#include "internal/mcpclient/stdio.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/platform/proctree.h"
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
  // Ends what is left of the child's tree, once its leader has ended.
  void endTreeLocked() REQUIRES(mu_);

  StdioOptions opts_;
  Receiver receiver_;
  Closed closed_;
  // The child with everything it starts; set by Start before any thread.
  std::unique_ptr<platform::ProcessTree> tree_;

  kit::Mutex write_mu_;  // orders whole lines on in_fd_; guards in_fd_
  int in_fd_ GUARDED_BY(write_mu_) = -1;  // our end of the child's standard input

  kit::Mutex mu_;  // guards exited_, out_ended_, tree_ended_, ended_, closing_
  kit::CondVar cv_;
  bool exited_ GUARDED_BY(mu_) = false;      // the child has ended
  bool out_ended_ GUARDED_BY(mu_) = false;   // its standard output has reached its end
  bool tree_ended_ GUARDED_BY(mu_) = false;  // the tree was told to end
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
  platform::TreeSpec spec;
  spec.argv.push_back(opts_.program);
  spec.argv.insert(spec.argv.end(), opts_.args.begin(), opts_.args.end());
  spec.env = opts_.env;
  spec.stdin_fd = in[0];
  spec.stdout_fd = out[1];
  spec.stderr_fd = err[1];
  spec.grace = kStdioGrace;
  auto tree = platform::ProcessTree::Start(std::move(spec));
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (!tree) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return kit::Fail(tree.error());
  }
  tree_ = std::move(*tree);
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
      if (t->exited_) t->endTreeLocked();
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
    tree_->Kill();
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
  tree_->WaitExit(std::chrono::steady_clock::time_point::max());
  kit::MutexLock lock(mu_);
  exited_ = true;
  if (out_ended_) endTreeLocked();
  cv_.SignalAll();
}

void StdioTransport::endTreeLocked() {
  if (tree_ended_) return;
  // Whatever else of the tree is left goes with its leader.
  tree_->End();
  tree_ended_ = true;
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
  if (!tree_) return {};
  {
    kit::MutexLock lock(write_mu_);
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }
  // The end of its input first; then SIGTERM to the whole tree, and
  // SIGKILL after the grace. Processes it left (a daemon in a session of its
  // own) go too, which lets go of the pipes the readers wait on.
  (void)waitExit(kStdioGrace);
  {
    kit::MutexLock lock(mu_);
    tree_ended_ = true;
  }
  tree_->End();
  tree_->WaitGone(std::chrono::steady_clock::time_point::max());
  if (wait_thread_.joinable()) wait_thread_.join();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  ::close(out_fd_);
  ::close(err_fd_);
  tree_.reset();
  return {};
}

}  // namespace

std::unique_ptr<Transport> NewStdioTransport(StdioOptions opts) {
  return std::make_unique<StdioTransport>(std::move(opts));
}

}  // namespace internal::mcpclient
