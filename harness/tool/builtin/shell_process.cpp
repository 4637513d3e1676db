#include "harness/tool/builtin/shell_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/platform/disk.h"
#include "internal/platform/proctree.h"
#include "internal/platform/syserror.h"
#include "kit/executor.h"
#include "kit/mutex.h"

namespace harness::tool::builtin {

namespace {

// How long the end of the started program waits for the pipe to close once
// what the program wrote has been taken from it. Programs it left running
// may hold the pipe open for much longer; their later output still reaches
// the sink.
constexpr auto kDrainGrace = std::chrono::milliseconds(100);

}  // namespace

struct GroupProcess::State {
  State(Sink s, OnExit e, int read_fd) : sink(std::move(s)), on_exit(std::move(e)), fd(read_fd) {}

  const Sink sink;
  const OnExit on_exit;
  // Set once Start has the tree, before any thread but the tree's sees it.
  std::unique_ptr<internal::platform::ProcessTree> tree;

  // Held for each read of the pipe and the sink call that hands its bytes
  // on, so that bytes reach the sink in pipe order whichever thread reads.
  kit::Mutex read_mu;
  int fd GUARDED_BY(read_mu);  // the pipe's read end (non-blocking); -1 once closed

  kit::Mutex mu;  // guards the flags below
  kit::CondVar cv;
  bool eof GUARDED_BY(mu) = false;        // the pipe reached its end
  bool kill_sent GUARDED_BY(mu) = false;  // the tree was told to end
};

namespace {

constexpr size_t kOutputChunk = 65536;

// Reads what the pipe holds now, at most limit bytes, and hands it to the
// sink. True when the pipe has reached its end.
// REQUIRES: s.fd open.
bool ReadAvailable(GroupProcess::State& s, size_t limit) REQUIRES(s.read_mu) {
  char buf[kOutputChunk];
  while (limit > 0) {
    ssize_t n = ::read(s.fd, buf, std::min(sizeof buf, limit));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != EAGAIN;
    if (n == 0) return true;
    limit -= static_cast<size_t>(n);
    if (s.sink) s.sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  return false;
}

void MarkEOF(GroupProcess::State& s) {
  {
    kit::MutexLock lk(s.mu);
    s.eof = true;
  }
  s.cv.SignalAll();
}

void ReadOutput(std::shared_ptr<GroupProcess::State> s) {
  // Only this thread closes the pipe, so its number holds until then.
  int fd = -1;
  {
    kit::MutexLock lk(s->read_mu);
    fd = s->fd;
  }
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
    // A chunk at a time, so that the drain after the exit gets its turn even
    // while programs left behind keep writing.
    kit::MutexLock lk(s->read_mu);
    if (ReadAvailable(*s, kOutputChunk)) break;
  }
  {
    kit::MutexLock lk(s->read_mu);
    ::close(s->fd);
    s->fd = -1;
  }
  MarkEOF(*s);
}

// Hands on every byte the pipe holds once the leader has ended, whether or
// not the reader has had its turn yet, and notes the pipe's end when no
// other program holds it open.
void DrainAfterExit(GroupProcess::State& s) {
  kit::MutexLock lk(s.read_mu);
  if (s.fd < 0) return;
  int held = 0;
  if (::ioctl(s.fd, FIONREAD, &held) == 0 && held > 0) {
    if (ReadAvailable(s, static_cast<size_t>(held))) {
      MarkEOF(s);
      return;
    }
  }
  pollfd p{.fd = s.fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) MarkEOF(s);
}

void OnProgramExit(GroupProcess::State& s, const internal::platform::ProgramExit& pe) {
  ProcessExit ex{.exit_code = pe.exit_code, .signal = pe.signal, .core_dumped = pe.core_dumped};
  {
    kit::MutexLock lk(s.mu);
    ex.killed = s.kill_sent;
  }
  DrainAfterExit(s);
  {
    kit::MutexLock lk(s.mu);
    const auto deadline = std::chrono::steady_clock::now() + kDrainGrace;
    while (!s.eof) {
      if (!s.cv.WaitUntil(s.mu, deadline)) break;
    }
  }
  if (s.on_exit) s.on_exit(ex);
  // What the command left running ends with it.
  s.tree->End();
}

}  // namespace

kit::Result<std::shared_ptr<GroupProcess>> GroupProcess::Start(const std::vector<std::string>& argv,
                                                               const std::string& dir, Sink sink, OnExit on_exit) {
  if (argv.empty()) return kit::Fail("program is required");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return kit::Fail(internal::platform::SyscallError("pipe", errno));
  // Only our end: the command's output stays a blocking pipe.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

  auto state = std::make_shared<State>(std::move(sink), std::move(on_exit), fds[0]);
  internal::platform::TreeSpec spec;
  spec.argv = argv;
  spec.dir = dir;
  spec.stdout_fd = fds[1];
  spec.stderr_fd = fds[1];
  // The tree's waiter holds the state only weakly: the state holds the tree.
  // Its report waits until Start has stored the tree.
  auto started = std::make_shared<kit::Mutex>();
  std::weak_ptr<State> weak = state;
  spec.on_exit = [weak, started](const internal::platform::ProgramExit& pe) {
    { kit::MutexLock lk(*started); }
    if (auto s = weak.lock()) OnProgramExit(*s, pe);
  };
  kit::Result<std::unique_ptr<internal::platform::ProcessTree>> tree = kit::Fail("not started");
  {
    kit::MutexLock lk(*started);
    tree = internal::platform::ProcessTree::Start(std::move(spec));
    ::close(fds[1]);
    if (!tree) {
      ::close(fds[0]);
      kit::MutexLock rl(state->read_mu);
      state->fd = -1;
      return kit::Fail(tree.error());
    }
    state->tree = std::move(*tree);
  }
  // The reader does not wait on anyone's stop: it lasts while programs the
  // command left hold the pipe.
  kit::Unwaited().Submit([state] { ReadOutput(state); });
  return std::make_shared<GroupProcess>(std::move(state));
}

void GroupProcess::Kill() {
  {
    kit::MutexLock lk(state_->mu);
    if (state_->kill_sent) return;
    state_->kill_sent = true;
  }
  state_->tree->End();
}

pid_t GroupProcess::pid() const { return state_->tree->pid(); }

std::vector<std::string> ShellArgv(std::string_view command, const std::string& bash) {
  if (internal::platform::IsExecutableFile(bash)) return {bash, "-lc", std::string(command)};
  return {"/bin/sh", "-c", std::string(command)};
}

std::string SignalText(int sig, bool core_dumped) {
  const char* d = ::sigdescr_np(sig);
  std::string name = d ? d : "signal " + std::to_string(sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  std::string out = "signal: " + name;
  if (core_dumped) out += " (core dumped)";
  return out;
}

}  // namespace harness::tool::builtin
