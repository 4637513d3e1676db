// A command started for the shell tools: a process tree (the command with
// everything it starts, whatever session or group they move to), standard
// input from /dev/null, standard output and error in one pipe that a reader
// thread copies into a sink, and the end of the started program reported
// once. What the command left running ends when it ends; Kill ends the whole
// tree sooner. All methods are safe from any thread; the callbacks run on
// the process's own threads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace harness::tool::builtin {

// How the started program ended.
struct ProcessExit {
  int exit_code = -1;   // its exit status; -1 when a signal ended it
  int signal = 0;       // the signal that ended it, else 0
  bool core_dumped = false;
  bool killed = false;  // it ended after Kill was called
};

class GroupProcess {
 public:
  // Receives the output bytes in arrival order.
  using Sink = std::function<void(std::string_view)>;
  // Called once when the program has ended and its output has been read
  // (or the grace for output still held by programs it started has passed).
  using OnExit = std::function<void(const ProcessExit&)>;

  // Starts argv[0] (an absolute path) with argv in the folder dir. Errors
  // name the cause: "chdir <dir>: no such file or directory", "fork/exec
  // <program>: ...".
  static kit::Result<std::shared_ptr<GroupProcess>> Start(const std::vector<std::string>& argv,
                                                          const std::string& dir, Sink sink, OnExit on_exit);

  // Ends every process of the tree that still runs (SIGTERM, then SIGKILL
  // after a grace); all are reaped. Repeated calls do nothing more.
  void Kill();

  pid_t pid() const;

  struct State;
  explicit GroupProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The program and arguments that run a command line: /bin/bash -lc, or
// /bin/sh -c when bash is not executable at the given path. The command is
// one argument, unchanged.
std::vector<std::string> ShellArgv(std::string_view command, const std::string& bash = "/bin/bash");

// "signal: killed", "signal: segmentation fault (core dumped)".
std::string SignalText(int sig, bool core_dumped = false);

}  // namespace harness::tool::builtin
