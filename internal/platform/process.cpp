/*
 * Starts children through posix_spawn and collects how they end. RunProgram and SpawnDetached both
 * check argv, fill a SpawnSetup with attributes and redirections, and call Spawn last, because it
 * adds the action that closes every descriptor from 3 up. RunProgram reads two pipes to their end
 * and only then waits for the child; SpawnDetached hands the wait to a background executor. The
 * posix_spawn calls return their error number instead of setting errno, so rc is what goes into
 * their messages.
 */
#include "internal/platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/platform/syserror.h"
#include "kit/executor.h"
#include "kit/text.h"

extern char** environ;

namespace internal::platform {
namespace {

// Bounds standard error alone; what is kept of standard output grows with whatever the child
// writes.
constexpr size_t kMaxStderr = 64 * 1024;

// posix_spawn attributes and file actions, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  // A copy would destroy the same attributes and actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Default handlers and no blocked signals in the child, whatever this
  // process ignores (SIGPIPE) or blocks; optionally a new session.
  int Prepare(bool new_session) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // The two signal sets below are merely stored in attr_; without these flags posix_spawn would
    // ignore them.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    return ::posix_spawnattr_setflags(&attr_, flags);
  }
  int DevNull(int fd, int mode) {
    return ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", mode, 0);
  }
  // The copy made by dup2 loses close-on-exec, so the pipe stays open at its standard number while
  // the original end closes at exec.
  int Dup(int from, int to) { return ::posix_spawn_file_actions_adddup2(&actions_, from, to); }

  kit::Result<pid_t> Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers reach into argv's own strings, which therefore have to stay unchanged until
    // posix_spawnp returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Last of the actions: the child keeps only its standard streams, not
    // the sockets and files this process left open across exec.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return kit::Fail(SyscallError("spawn", rc));
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    // A name without a slash was searched on PATH, so ENOENT gets the message about PATH. One with
    // a slash, such as /nonexistent/prog, falls through to the path error.
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      return kit::Failf("exec: {}: executable file not found in $PATH", kit::Quote(argv[0]));
    }
    if (rc != 0) return kit::Fail(PathError("fork/exec", argv[0], rc));
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

kit::Status CheckArgv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return kit::Fail("exec: no command");
  for (const std::string& a : argv) {
    // A C string ends at its first NUL, so the child would see a shortened argument; such an argv
    // is refused with EINVAL instead.
    if (a.find('\0') != std::string::npos) {
      return kit::Fail(PathError("fork/exec", argv[0], EINVAL));
    }
  }
  return {};
}

int WaitChild(pid_t pid) {
  int status = 0;
  // A signal handled by this process can interrupt the wait, which then starts over. On -1 errno
  // still holds the reason for the caller.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Resetting fd to -1 makes a second call harmless; the old number may by then belong to a file
// another thread opened.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

kit::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return kit::Fail(PathError("readlink", "/proc/self/exe", errno));
  std::string path(buf, static_cast<size_t>(n));
  // A program whose file was replaced after it started still reports the
  // path it was started from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (kit::HasSuffix(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string RunResult::Describe() const {
  if (signal != 0) {
    const char* name = ::sigdescr_np(signal);
    std::string text = name ? name : fmt::format("signal {}", signal);
    // Lowers the first letter alone: "Killed" becomes "killed".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return "signal: " + text;
  }
  return fmt::format("exit status {}", exit_code);
}

kit::Result<RunResult> RunProgram(const std::vector<std::string>& argv) {
  if (auto ok = CheckArgv(argv); !ok) return kit::Fail(ok.error());
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec, so that a child started at the same time by another
  // thread does not hold our pipes open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return kit::Fail(SyscallError("pipe", errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, since the closes may overwrite errno.
    int e = errno;
    CloseFd(out_pipe[0]);
    CloseFd(out_pipe[1]);
    return kit::Fail(SyscallError("pipe", e));
  }
  kit::Result<pid_t> pid = kit::Fail("spawn not prepared");
  {
    SpawnSetup setup;
    int rc = setup.Prepare(false);
    if (rc == 0) rc = setup.DevNull(STDIN_FILENO, O_RDONLY);
    if (rc == 0) rc = setup.Dup(out_pipe[1], STDOUT_FILENO);
    if (rc == 0) rc = setup.Dup(err_pipe[1], STDERR_FILENO);
    pid = rc == 0 ? setup.Spawn(argv) : kit::Fail(SyscallError("posix_spawn", rc));
  }
  // The child has its own copies by now. While this process held a write end, the pipe would never
  // report its end and the loop below would not finish.
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (!pid) {
    CloseFd(out_pipe[0]);
    CloseFd(err_pipe[0]);
    return kit::Fail(pid.error());
  }

  RunResult result;
  // Both pipes are watched together: draining one to its end first could leave the child blocked
  // on the other once that was full, and neither side would move.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, which is how a finished pipe drops out. A hangup without
      // data also sets revents, and the read then returns 0 and closes that end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        CloseFd(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
      if (i == 1 && result.err.size() > kMaxStderr) {
        // Drops the oldest bytes: 65536 held plus a read of 8192 loses the first 8192.
        result.err.erase(0, result.err.size() - kMaxStderr);
      }
    }
  }
  // Closes what a failed poll left open, before the wait, so that a child still writing gets an
  // error or SIGPIPE instead of blocking on a full pipe.
  for (pollfd& p : fds) CloseFd(p.fd);

  int status = WaitChild(*pid);
  if (status < 0) return kit::Fail(SyscallError("wait", errno));
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // exit_code keeps its initial -1 here, so Success() is false for a child ended by a signal.
    result.signal = WTERMSIG(status);
  }
  return result;
}

kit::Status SpawnDetached(const std::vector<std::string>& argv) {
  if (auto ok = CheckArgv(argv); !ok) return ok;
  SpawnSetup setup;
  int rc = setup.Prepare(true);
  if (rc == 0) rc = setup.DevNull(STDIN_FILENO, O_RDONLY);
  if (rc == 0) rc = setup.DevNull(STDOUT_FILENO, O_WRONLY);
  if (rc == 0) rc = setup.DevNull(STDERR_FILENO, O_WRONLY);
  if (rc != 0) return kit::Fail(SyscallError("posix_spawn", rc));
  kit::Result<pid_t> pid = setup.Spawn(argv);
  if (!pid) return kit::Fail(pid.error());
  try {
    // The pid is copied into the task because the task may run after this function has returned.
    kit::Unwaited().Submit([p = *pid] { WaitChild(p); });
  } catch (const std::system_error&) {
    // No thread for the reaper: the child still runs; it stays a zombie
    // after it ends until this process exits.
  }
  return {};
}

}  // namespace internal::platform
