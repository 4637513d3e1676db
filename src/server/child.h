// The server's child process: started with fork and exec from the calling
// thread, in a process group of its own and with the kernel's parent-death
// signal set, and tracked through a pidfd so that no signal ever reaches a
// pid that was reaped and reused. Not thread-safe: the owner serialises all
// calls (BackendHandle keeps it behind its lock).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"

namespace src::server {

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // a signal ended it
  int code = 0;           // its exit code, or the signal number when signaled

  // "exit code: 1" (a code with the top bit of 32 set is written "0x..."),
  // or "killed by signal 9".
  std::string Describe() const;
};

// What to start: the program (also argv[0]), its working directory and its
// whole environment ("KEY=value" entries).
struct SpawnSpec {
  std::string program;
  std::string cwd;
  std::vector<std::string> env;
};

class ChildProcess;

// A started child, the reading end of its standard error pipe (owned by the
// caller) and the lines that report a failed containment step, which leave
// the child running.
struct Spawned;

class ChildProcess {
 public:
  // Starts spec.program with standard input and output on /dev/null and
  // standard error on a new pipe. The child gets default signal handlers,
  // an empty signal mask, its own process group and SIGKILL as its
  // parent-death signal, tied to the calling thread: call this from a thread
  // that lives as long as the child should. An error means no child runs.
  static kit::Result<Spawned> Spawn(const SpawnSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pidfd. It neither kills nor reaps: call Kill and Wait first.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // True once the child leads a process group of its own (pgid == pid).
  bool has_group() const { return group_; }

  // Without waiting: the exit status once the child has ended, else
  // nothing. The child is not reaped, so its pid (and its process group id)
  // stay reserved until Wait.
  kit::Result<std::optional<ExitStatus>> TryWait();
  // SIGKILL to the child. A child that has already ended counts as killed.
  kit::Status Kill();
  // SIGKILL to every process of the child's group. Only while the child is
  // unreaped, so that the group id cannot belong to anyone else.
  kit::Status KillGroup();
  // Blocks until the child has ended and reaps it.
  kit::Result<ExitStatus> Wait();

 private:
  ChildProcess(pid_t pid, int pidfd, bool group) : pid_(pid), pidfd_(pidfd), group_(group) {}

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool group_ = false;
  std::optional<ExitStatus> reaped_;
};

struct Spawned {
  ChildProcess child;
  int stderr_fd = -1;
  std::vector<std::string> warnings;
};

}  // namespace src::server
