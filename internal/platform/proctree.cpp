#include "internal/platform/proctree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "internal/platform/syserror.h"
#include "kit/executor.h"
#include "kit/mutex.h"

extern char** environ;

namespace internal::platform {

namespace {

// What the keeper tells this process, one fixed-size record at a time.
enum MsgKind : int32_t { kStarted = 1, kFailed = 2, kExited = 3 };
enum FailStage : int32_t { kStageChdir = 1, kStageExec = 2, kStageFork = 3 };
struct Msg {
  int32_t kind = 0;
  int32_t a = 0;  // kStarted: the program's pid; kFailed: the stage; kExited: the wait status
  int32_t b = 0;  // kFailed: the errno
};

// What this process tells the keeper.
constexpr char kEndGently = 'T';
constexpr char kEndNow = 'K';

// The keeper's fixed descriptors.
constexpr int kStatusFd = 3;
constexpr int kControlFd = 4;

// ---- the keeper: a forked copy of a threaded process, so only system
// calls and its own stack and static buffers from here on ----

volatile sig_atomic_t g_end_asked = 0;

void OnChild(int) {}
void OnEndSignal(int) { g_end_asked = 1; }

void WriteMsg(const Msg& m) {
  const char* p = reinterpret_cast<const char*>(&m);
  size_t left = sizeof m;
  while (left > 0) {
    ssize_t n = ::write(kStatusFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody listens any more
    p += n;
    left -= static_cast<size_t>(n);
  }
}

char* AppendNumber(char* out, long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* AppendText(char* out, const char* s) {
  while (*s) *out++ = *s++;
  return out;
}

// Every descendant of the keeper found by following the children lists of
// each thread; at most kMaxFound per walk, the rest are found by the next.
constexpr int kMaxFound = 8192;
pid_t g_found[kMaxFound];

void AddChildrenOf(pid_t pid, int& count) {
  char path[64];
  char* end = AppendText(path, "/proc/");
  end = AppendNumber(end, pid);
  end = AppendText(end, "/task");
  *end = '\0';
  int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char dents[4096];
  for (;;) {
    ssize_t n = ::getdents64(dir, dents, sizeof dents);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<dirent64*>(dents + off);
      off += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      char cpath[96];
      char* c = AppendText(cpath, path);
      *c++ = '/';
      c = AppendText(c, d->d_name);
      c = AppendText(c, "/children");
      *c = '\0';
      int fd = ::open(cpath, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[1024];
      long value = 0;
      bool in_number = false;
      for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
          if (buf[i] >= '0' && buf[i] <= '9') {
            value = value * 10 + (buf[i] - '0');
            in_number = true;
          } else if (in_number) {
            if (count < kMaxFound) g_found[count++] = static_cast<pid_t>(value);
            value = 0;
            in_number = false;
          }
        }
      }
      if (in_number && count < kMaxFound) g_found[count++] = static_cast<pid_t>(value);
      ::close(fd);
    }
  }
  ::close(dir);
}

// The number of descendants found; breadth first from the keeper.
int WalkTree() {
  int count = 0;
  AddChildrenOf(::getpid(), count);
  for (int i = 0; i < count; ++i) AddChildrenOf(g_found[i], count);
  return count;
}

void SignalTree(int sig) {
  int count = WalkTree();
  for (int i = 0; i < count; ++i) {
    ::kill(g_found[i], sig);
    // A stopped process handles its SIGTERM only once it runs again.
    if (sig != SIGKILL) ::kill(g_found[i], SIGCONT);
  }
}

int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct KeeperArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: keep
  int fds[5];       // stdin, stdout, stderr, status, control; -1 for /dev/null
  int64_t grace_ms;
};

[[noreturn]] void ExecProgram(const KeeperArgs& a, int err_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  ::setpgid(0, 0);
  ::close(kStatusFd);
  ::close(kControlFd);
  Msg fail{kFailed, kStageExec, 0};
  if (a.dir != nullptr && ::chdir(a.dir) != 0) {
    fail.a = kStageChdir;
  } else {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(a.path, a.argv, a.envp);
  }
  fail.b = errno;
  (void)!::write(err_fd, &fail, sizeof fail);
  ::_exit(127);
}

[[noreturn]] void RunKeeper(const KeeperArgs& a) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &act, nullptr);
  }
  // Its own group: whoever kills this process's group does not take the
  // keeper with it before it has ended its tree.
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_NAME, "halvora-keeper", 0, 0, 0);

  // Lift every descriptor above the fixed ones first, so that none is
  // overwritten before it has been moved.
  int moved[5];
  for (int i = 0; i < 5; ++i) {
    int fd = a.fds[i] >= 0 ? a.fds[i] : ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    moved[i] = fd >= 0 ? ::fcntl(fd, F_DUPFD, 16) : -1;
  }
  for (int i = 0; i < 5; ++i) {
    if (moved[i] >= 0) ::dup2(moved[i], i);
  }
  ::close_range(5, ~0U, 0);

  act.sa_handler = OnChild;
  ::sigaction(SIGCHLD, &act, nullptr);
  act.sa_handler = OnEndSignal;
  ::sigaction(SIGTERM, &act, nullptr);
  ::sigaction(SIGINT, &act, nullptr);
  ::sigaction(SIGHUP, &act, nullptr);
  act.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &act, nullptr);

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    WriteMsg({kFailed, kStageFork, errno});
    ::_exit(0);
  }
  pid_t program = ::fork();
  if (program < 0) {
    WriteMsg({kFailed, kStageFork, errno});
    ::_exit(0);
  }
  if (program == 0) ExecProgram(a, err_pipe[1]);
  ::close(err_pipe[1]);
  Msg failed{};
  ssize_t got;
  while ((got = ::read(err_pipe[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  ::close(err_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof failed)) {
    while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    WriteMsg(failed);
    ::_exit(0);
  }
  WriteMsg({kStarted, program, 0});
  // The program's streams are its own now: the keeper's copies would hold
  // its pipes open past its end.
  int null_fd = ::open("/dev/null", O_RDWR);
  for (int i = 0; i < 3; ++i) ::dup2(null_fd, i);
  if (null_fd > 2) ::close(null_fd);

  sigset_t none;
  sigemptyset(&none);
  bool program_done = false;
  int ending = 0;  // 0 running, 1 SIGTERM sent, 2 SIGKILL
  int64_t kill_at = 0;
  pollfd control{.fd = kControlFd, .events = POLLIN, .revents = 0};
  auto begin_end = [&](int how) {
    if (how <= ending) return;
    if (how == 1) {
      SignalTree(SIGTERM);
      kill_at = NowMs() + a.grace_ms;
    }
    ending = how;
  };
  for (;;) {
    int status = 0;
    pid_t p;
    while ((p = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (p == program && !program_done) {
        program_done = true;
        WriteMsg({kExited, status, 0});
      }
    }
    // No child left means no descendant left: every orphan of the tree
    // comes to the keeper.
    if (p < 0 && errno == ECHILD && (program_done || ending > 0)) ::_exit(0);
    if (g_end_asked) begin_end(1);
    if (ending == 1 && NowMs() >= kill_at) ending = 2;
    if (ending == 2) SignalTree(SIGKILL);

    int64_t wait_ms = -1;
    if (ending == 1) wait_ms = kill_at - NowMs();
    if (ending == 2) wait_ms = 20;
    if (wait_ms < 0 && ending > 0) wait_ms = 0;
    timespec ts{};
    if (wait_ms >= 0) {
      ts.tv_sec = static_cast<time_t>(wait_ms / 1000);
      ts.tv_nsec = static_cast<long>(wait_ms % 1000) * 1000000;
    }
    int ready = ::ppoll(&control, control.fd >= 0 ? 1 : 0, wait_ms >= 0 ? &ts : nullptr, &none);
    if (ready > 0 && control.revents != 0) {
      char c = 0;
      ssize_t n = ::read(kControlFd, &c, 1);
      if (n == 1 && c == kEndNow) {
        begin_end(2);
      } else if (n == 1 && c == kEndGently) {
        begin_end(1);
      } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        // This process has gone or let go of the tree.
        control.fd = -1;
        begin_end(1);
      }
    }
  }
}

kit::Error StartError(const Msg& m, const TreeSpec& spec) {
  switch (m.a) {
    case kStageChdir:
      return PathError("chdir", spec.dir, m.b);
    case kStageFork:
      return SyscallError("fork", m.b);
    default:
      return PathError("fork/exec", spec.argv[0], m.b);
  }
}

bool ReadMsg(int fd, Msg& m) {
  char* p = reinterpret_cast<char*>(&m);
  size_t got = 0;
  while (got < sizeof m) {
    ssize_t n = ::read(fd, p + got, sizeof m - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

ProgramExit ExitOf(int status) {
  ProgramExit ex;
  if (WIFEXITED(status)) {
    ex.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ex.signal = WTERMSIG(status);
    ex.core_dumped = WCOREDUMP(status);
  }
  return ex;
}

}  // namespace

struct ProcessTree::State {
  State(pid_t k, pid_t p, int status, int control, std::function<void(const ProgramExit&)> cb)
      : keeper(k), program(p), status_fd(status), on_exit(std::move(cb)), control_fd(control) {}

  const pid_t keeper;
  const pid_t program;
  const int status_fd;  // read by the watcher thread only, which closes it
  const std::function<void(const ProgramExit&)> on_exit;

  mutable kit::Mutex mu;  // guards the fields below
  mutable kit::CondVar cv;
  int control_fd GUARDED_BY(mu);  // -1 once let go
  std::optional<ProgramExit> exit GUARDED_BY(mu);
  bool gone GUARDED_BY(mu) = false;  // the keeper has ended and was reaped

  void Tell(char c) {
    kit::MutexLock lk(mu);
    if (control_fd < 0) return;
    ssize_t n;
    while ((n = ::send(control_fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
  }
};

namespace {

void Watch(std::shared_ptr<ProcessTree::State> s) {
  Msg m;
  while (ReadMsg(s->status_fd, m)) {
    if (m.kind != kExited) continue;
    ProgramExit ended = ExitOf(m.a);
    {
      kit::MutexLock lk(s->mu);
      if (s->exit) continue;
      s->exit = ended;
    }
    s->cv.SignalAll();
    if (s->on_exit) s->on_exit(ended);
  }
  ::close(s->status_fd);
  while (::waitpid(s->keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::optional<ProgramExit> report;
  {
    kit::MutexLock lk(s->mu);
    // A keeper killed from outside took the program's end with it.
    if (!s->exit) {
      s->exit = ProgramExit{.exit_code = -1, .signal = SIGKILL};
      report = s->exit;
    }
    s->gone = true;
  }
  s->cv.SignalAll();
  if (report && s->on_exit) s->on_exit(*report);
}

void CloseBoth(int fds[2]) {
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
}

}  // namespace

kit::Result<std::unique_ptr<ProcessTree>> ProcessTree::Start(TreeSpec spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return kit::Fail("program is required");
  for (const std::string& a : spec.argv) {
    if (a.find('\0') != std::string::npos) return kit::Fail(PathError("fork/exec", spec.argv[0], EINVAL));
  }
  // Everything the keeper needs is made before the fork: after it, the
  // copy may not allocate.
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (std::string& a : spec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char* const* env = environ;
  if (spec.env) {
    envp.reserve(spec.env->size() + 1);
    for (std::string& e : *spec.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  int status[2] = {-1, -1}, control[2] = {-1, -1};
  if (::pipe2(status, O_CLOEXEC) != 0) return kit::Fail(SyscallError("pipe", errno));
  // A socket rather than a pipe: telling a keeper that has already ended
  // must fail quietly, never raise SIGPIPE in this process.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    int e = errno;
    CloseBoth(status);
    return kit::Fail(SyscallError("socketpair", e));
  }
  KeeperArgs args{.path = argv[0],
                  .argv = argv.data(),
                  .envp = env,
                  .dir = spec.dir.empty() ? nullptr : spec.dir.c_str(),
                  .fds = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd, status[1], control[0]},
                  .grace_ms = spec.grace.count()};
  pid_t keeper = ::fork();
  if (keeper < 0) {
    int e = errno;
    CloseBoth(status);
    CloseBoth(control);
    return kit::Fail(SyscallError("fork", e));
  }
  if (keeper == 0) RunKeeper(args);
  ::close(status[1]);
  ::close(control[0]);

  Msg first;
  if (!ReadMsg(status[0], first) || first.kind != kStarted) {
    ::close(status[0]);
    ::close(control[1]);
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (first.kind == kFailed) return kit::Fail(StartError(first, spec));
    return kit::Fail(PathError("fork/exec", spec.argv[0], ECHILD));
  }
  auto state = std::make_shared<State>(keeper, first.a, status[0], control[1], std::move(spec.on_exit));
  // The watcher lasts as long as the tree, which no stop waits for.
  try {
    kit::Unwaited().Submit([state] { Watch(state); });
  } catch (const std::system_error& e) {
    // No thread to watch it: the tree ends at once, unreported, and its
    // keeper is reaped here.
    state->Tell(kEndNow);
    Msg m;
    while (ReadMsg(state->status_fd, m)) {
    }
    ::close(state->status_fd);
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    ProcessTree dropped(std::move(state));  // closes the control socket
    return kit::Failf("start process watcher: {}", e.what());
  }
  return std::make_unique<ProcessTree>(std::move(state));
}

ProcessTree::~ProcessTree() {
  kit::MutexLock lk(state_->mu);
  if (state_->control_fd >= 0) ::close(state_->control_fd);
  state_->control_fd = -1;
}

pid_t ProcessTree::pid() const { return state_->program; }

void ProcessTree::End() { state_->Tell(kEndGently); }

void ProcessTree::Kill() { state_->Tell(kEndNow); }

std::optional<ProgramExit> ProcessTree::WaitExit(std::chrono::steady_clock::time_point deadline) const {
  kit::MutexLock lk(state_->mu);
  while (!state_->exit) {
    if (!state_->cv.WaitUntil(state_->mu, deadline)) return state_->exit;
  }
  return state_->exit;
}

bool ProcessTree::WaitGone(std::chrono::steady_clock::time_point deadline) const {
  kit::MutexLock lk(state_->mu);
  while (!state_->gone) {
    if (!state_->cv.WaitUntil(state_->mu, deadline)) return state_->gone;
  }
  return true;
}

}  // namespace internal::platform
