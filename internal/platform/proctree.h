// A started program together with every process it starts, whatever session
// or process group they move to. Each tree has a keeper: a forked copy of
// this process that is its child subreaper, so that nothing the program
// starts can leave the tree by a double fork or setsid. The keeper reports
// how the program ended and, when asked or when this process goes away
// (even by SIGKILL), ends every process of the tree (SIGTERM, a grace,
// SIGKILL) and reaps them all before it exits. This process reaps only its
// keepers, by their pids, so no exit status of another child is taken.
// All methods are safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"

namespace internal::platform {

// How the started program ended.
struct ProgramExit {
  int exit_code = -1;  // its exit status; -1 when a signal ended it or it was lost
  int signal = 0;      // the signal that ended it, else 0
  bool core_dumped = false;
};

struct TreeSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path, executed as given
  std::string dir;                // the working folder; empty keeps this process's
  // The environment as "NAME=value" entries; none keeps this process's.
  std::optional<std::vector<std::string>> env;
  // The program's standard streams; -1 is /dev/null. The descriptors are
  // only duplicated: the caller still closes its own.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // How long the processes get after SIGTERM before SIGKILL.
  std::chrono::milliseconds grace{2000};
  // Called once, on a thread of the tree's own, when the program has ended.
  std::function<void(const ProgramExit&)> on_exit;
};

class ProcessTree {
 public:
  // Starts the program in its own process group. Errors name the cause:
  // "chdir <dir>: no such file or directory", "fork/exec <program>: ...".
  static kit::Result<std::unique_ptr<ProcessTree>> Start(TreeSpec spec);

  // Dropping the tree ends it as End does.
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // The started program's pid.
  pid_t pid() const;

  // Ends every process of the tree that still runs: SIGTERM, then SIGKILL
  // after the grace. Returns at once; repeated calls do nothing more.
  void End();
  // Ends every process of the tree with SIGKILL, without a grace.
  void Kill();

  // Waits until the program has ended, at most until the deadline; gives
  // how it ended, or nothing at the deadline.
  std::optional<ProgramExit> WaitExit(std::chrono::steady_clock::time_point deadline) const;
  // Waits until every process of the tree has ended and been reaped, at
  // most until the deadline; true when they have.
  bool WaitGone(std::chrono::steady_clock::time_point deadline) const;

  struct State;
  explicit ProcessTree(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace internal::platform
