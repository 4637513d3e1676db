#include "src/server/child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <utility>

#include <fmt/format.h>

#include "internal/platform/syserror.h"

namespace src::server {
namespace {

using internal::platform::ErrnoText;

// Steps of the child between fork and exec that report back through the
// status pipe. The first two are containment steps: their failure leaves a
// running child without them. The others end the child before exec.
enum Step : int {
  kStepGroup = 1,
  kStepDeathSignal = 2,
  kStepOrphaned = 3,
  kStepChdir = 4,
  kStepStreams = 5,
  kStepExec = 6,
};

struct StatusRecord {
  int step;
  int err;
};

// A descriptor above the standard three, so that dup2 onto 0, 1 and 2 in the
// child never overwrites one of its sources.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child side of Spawn: only async-signal-safe calls from here to exec.
[[noreturn]] void RunChild(const char* program, const char* cwd, char* const* argv, char* const* envp,
                           int devnull, int stderr_w, int status_w, pid_t parent) {
  auto report = [status_w](int step, int err) {
    StatusRecord rec{step, err};
    ssize_t ignored = ::write(status_w, &rec, sizeof rec);
    (void)ignored;
  };

  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setpgid(0, 0) != 0) report(kStepGroup, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report(kStepDeathSignal, errno);
  // The parent may have ended before the death signal was armed.
  if (::getppid() != parent) {
    report(kStepOrphaned, 0);
    ::_exit(127);
  }
  if (::chdir(cwd) != 0) {
    report(kStepChdir, errno);
    ::_exit(127);
  }
  if (::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(stderr_w, 2) < 0) {
    report(kStepStreams, errno);
    ::_exit(127);
  }
  // Descriptors that libraries of the shell left inheritable end at exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, envp);
  report(kStepExec, errno);
  ::_exit(127);
}

ExitStatus FromSiginfo(const siginfo_t& si) {
  if (si.si_code == CLD_EXITED) return ExitStatus{false, si.si_status};
  return ExitStatus{true, si.si_status};
}

}  // namespace

std::string ExitStatus::Describe() const {
  if (signaled) return fmt::format("killed by signal {}", code);
  uint32_t raw = static_cast<uint32_t>(code);
  if (raw & 0x80000000u) return fmt::format("exit code: 0x{:x}", raw);
  return fmt::format("exit code: {}", code);
}

kit::Result<Spawned> ChildProcess::Spawn(const SpawnSpec& spec) {
  // Everything the child needs is prepared before the fork: it may not
  // allocate.
  std::vector<char*> argv = {const_cast<char*>(spec.program.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(spec.env.size() + 1);
  for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int devnull = AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull < 0) return kit::Fail(internal::platform::PathError("open", "/dev/null", errno));
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    CloseFd(devnull);
    return kit::Fail(internal::platform::SyscallError("pipe", e));
  }
  err_pipe[0] = AboveStdio(err_pipe[0]);
  err_pipe[1] = AboveStdio(err_pipe[1]);
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    CloseFd(devnull);
    CloseFd(err_pipe[0]);
    CloseFd(err_pipe[1]);
    return kit::Fail(internal::platform::SyscallError("pipe", e));
  }
  if (err_pipe[0] < 0 || err_pipe[1] < 0) {
    int e = errno;
    CloseFd(devnull);
    CloseFd(err_pipe[0]);
    CloseFd(err_pipe[1]);
    CloseFd(status_pipe[0]);
    CloseFd(status_pipe[1]);
    return kit::Fail(internal::platform::SyscallError("fcntl", e));
  }

  pid_t parent = ::getpid();
  // No handler of this process may run in the child between fork and the
  // reset of the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    RunChild(spec.program.c_str(), spec.cwd.c_str(), argv.data(), envp.data(), devnull, err_pipe[1],
             status_pipe[1], parent);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  CloseFd(devnull);
  CloseFd(err_pipe[1]);
  CloseFd(status_pipe[1]);
  if (pid < 0) {
    CloseFd(err_pipe[0]);
    CloseFd(status_pipe[0]);
    return kit::Fail(internal::platform::SyscallError("fork", fork_errno));
  }
  // Both sides set the group, so that it exists whichever runs first; after
  // the exec this call fails harmlessly.
  ::setpgid(pid, pid);

  // The child is not reaped yet, so its pid is still its own.
  int pidfd = ::pidfd_open(pid, 0);
  int pidfd_errno = errno;

  std::vector<StatusRecord> records;
  for (;;) {
    StatusRecord rec;
    ssize_t n = ::read(status_pipe[0], &rec, sizeof rec);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof rec)) break;  // end of file: exec succeeded or the child ended
    records.push_back(rec);
  }
  CloseFd(status_pipe[0]);

  std::vector<std::string> warnings;
  bool group = true;
  std::optional<std::string> fatal;
  for (const StatusRecord& rec : records) {
    switch (rec.step) {
      case kStepGroup:
        group = false;
        warnings.push_back(fmt::format("setpgid {}: {}", pid, ErrnoText(rec.err)));
        break;
      case kStepDeathSignal:
        warnings.push_back(fmt::format("prctl PR_SET_PDEATHSIG {}: {}", pid, ErrnoText(rec.err)));
        break;
      case kStepOrphaned:
        fatal = "the shell ended before the server started";
        break;
      case kStepChdir:
        fatal = fmt::format("chdir {}: {}", spec.cwd, ErrnoText(rec.err));
        break;
      case kStepStreams:
        fatal = fmt::format("redirect standard streams: {}", ErrnoText(rec.err));
        break;
      default:
        fatal = ErrnoText(rec.err);
        break;
    }
  }
  if (!fatal && pidfd < 0) {
    // Without a pidfd the child could not be signalled safely later.
    ::kill(pid, SIGKILL);
    fatal = fmt::format("pidfd_open: {}", ErrnoText(pidfd_errno));
  }
  if (fatal) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    CloseFd(err_pipe[0]);
    return kit::Failf("start {}: {}", spec.program, *fatal);
  }
  return Spawned{ChildProcess(pid, pidfd, group), err_pipe[0], std::move(warnings)};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      group_(std::exchange(other.group_, false)),
      reaped_(std::exchange(other.reaped_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    group_ = std::exchange(other.group_, false);
    reaped_ = std::exchange(other.reaped_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

kit::Result<std::optional<ExitStatus>> ChildProcess::TryWait() {
  if (reaped_) return reaped_;
  siginfo_t si = {};
  // WNOWAIT leaves the child a zombie: its pid and group id cannot be taken
  // by another process before the stop has signalled the group.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &si,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
    return kit::Fail(internal::platform::SyscallError("waitid", errno));
  }
  if (si.si_pid == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(FromSiginfo(si));
}

kit::Status ChildProcess::Kill() {
  if (reaped_) return {};
  if (::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return kit::Fail(internal::platform::SyscallError("pidfd_send_signal", errno));
  }
  return {};
}

kit::Status ChildProcess::KillGroup() {
  if (reaped_ || !group_) return {};
  if (::killpg(pid_, SIGKILL) != 0 && errno != ESRCH) {
    return kit::Fail(internal::platform::SyscallError("killpg", errno));
  }
  return {};
}

kit::Result<ExitStatus> ChildProcess::Wait() {
  if (reaped_) return *reaped_;
  siginfo_t si = {};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &si, WEXITED) == 0) break;
    if (errno != EINTR) return kit::Fail(internal::platform::SyscallError("waitid", errno));
  }
  reaped_ = FromSiginfo(si);
  return *reaped_;
}

}  // namespace src::server
