#include "harness/tool/builtin/shell_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/executor.h"
#include "kit/mutex.h"

extern char** environ;

namespace harness::tool::builtin {

namespace {

// How long the end of the started program waits for the pipe to close once
// what the program wrote has been taken from it. Programs it left running
// may hold the pipe open for much longer; their later output still reaches
// the sink.
constexpr auto kDrainGrace = std::chrono::milliseconds(100);

// True when a process other than the leader, and not a zombie, belongs to
// the process group pgid.
bool GroupHasOthers(pid_t pgid) {
  auto entries = internal::platform::ListFolder("/proc");
  if (!entries) return true;  // unknown: keep the group's id reserved
  for (const internal::platform::FolderEntry& e : *entries) {
    const char* name = e.name.c_str();
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (end == name || *end != '\0' || pid == pgid) continue;
    std::string path = "/proc/" + e.name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read
    // from the last parenthesis.
    const char* rp = std::strrchr(buf, ')');
    if (rp == nullptr) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(rp + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') return true;
  }
  return false;
}

}  // namespace

struct GroupProcess::State {
  State(pid_t p, Sink s, OnExit e, int read_fd)
      : pid(p), sink(std::move(s)), on_exit(std::move(e)), fd(read_fd) {}

  const pid_t pid;
  const Sink sink;
  const OnExit on_exit;

  // Held for each read of the pipe and the sink call that hands its bytes
  // on, so that bytes reach the sink in pipe order whichever thread reads.
  kit::Mutex read_mu;
  int fd GUARDED_BY(read_mu);  // the pipe's read end (non-blocking); -1 once closed

  kit::Mutex mu;  // guards the flags below; held for kill and reap calls
  kit::CondVar cv;
  bool eof GUARDED_BY(mu) = false;        // the pipe reached its end
  bool exited GUARDED_BY(mu) = false;     // the leader ended (it may still be a zombie)
  bool reaped GUARDED_BY(mu) = false;     // the leader was reaped: its pid may be reused
  bool kill_sent GUARDED_BY(mu) = false;  // the group got SIGKILL

  // REQUIRES: exited.
  void ReapLocked() REQUIRES(mu) {
    if (reaped) return;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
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

void AwaitExit(std::shared_ptr<GroupProcess::State> s) {
  ProcessExit ex;
  siginfo_t info{};
  int rc;
  // WNOWAIT leaves the leader a zombie, so its pid, which is also the
  // group's id, cannot be reused while a kill may still be sent.
  while ((rc = ::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  if (rc == 0) {
    if (info.si_code == CLD_EXITED) {
      ex.exit_code = info.si_status;
    } else {
      ex.signal = info.si_status;
      ex.core_dumped = info.si_code == CLD_DUMPED;
    }
  }
  {
    kit::MutexLock lk(s->mu);
    s->exited = true;
    ex.killed = s->kill_sent;
    if (rc != 0) s->reaped = true;  // nothing left to wait for
    if (s->kill_sent) s->ReapLocked();
  }
  DrainAfterExit(*s);
  {
    kit::MutexLock lk(s->mu);
    const auto deadline = std::chrono::steady_clock::now() + kDrainGrace;
    while (!s->eof) {
      if (!s->cv.WaitUntil(s->mu, deadline)) break;
    }
  }
  if (s->on_exit) s->on_exit(ex);
  kit::MutexLock lk(s->mu);
  // Programs the command left behind keep the group alive; the leader then
  // stays unreaped until Kill ends them all.
  if (!s->reaped && !GroupHasOthers(s->pid)) s->ReapLocked();
}

}  // namespace

kit::Result<std::shared_ptr<GroupProcess>> GroupProcess::Start(const std::vector<std::string>& argv,
                                                               const std::string& dir, Sink sink, OnExit on_exit) {
  if (argv.empty()) return kit::Fail("program is required");
  struct stat st{};
  if (internal::platform::Stat(dir, st) != 0) return kit::Fail(internal::platform::PathError("chdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return kit::Fail(internal::platform::PathError("chdir", dir, ENOTDIR));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return kit::Fail(internal::platform::SyscallError("pipe", errno));
  // Only our end: the command's output stays a blocking pipe.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // Only the three standard streams: sockets and files this process opened
  // without close-on-exec (the listening socket among them) stay here.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return kit::Fail(internal::platform::PathError("fork/exec", argv[0], rc));
  }

  auto state = std::make_shared<State>(pid, std::move(sink), std::move(on_exit), fds[0]);
  // Neither waits on anyone's stop: the reader lasts while programs left
  // behind hold the pipe, and a group the caller no longer kills may run on.
  kit::Unwaited().Submit([state] { ReadOutput(state); });
  kit::Unwaited().Submit([state] { AwaitExit(state); });
  return std::make_shared<GroupProcess>(std::move(state));
}

void GroupProcess::Kill() {
  kit::MutexLock lk(state_->mu);
  if (state_->reaped) return;
  if (!state_->kill_sent) {
    state_->kill_sent = true;
    ::kill(-state_->pid, SIGKILL);
  }
  if (state_->exited) state_->ReapLocked();
}

pid_t GroupProcess::pid() const { return state_->pid; }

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
