// Starting other programs without a command interpreter: the program is
// found on PATH and gets its arguments as argv, one element each, so no
// character of an argument is ever interpreted. Children start with default
// signal handlers and an empty signal mask. All functions are safe to call
// from any thread.
#pragma once

#include <string>
#include <vector>

#include "kit/error.h"

namespace internal::platform {

// The absolute path of the running program (the target of /proc/self/exe).
kit::Result<std::string> ExecutablePath();

// How a finished child ended and what it wrote.
struct RunResult {
  int exit_code = -1;  // its exit status, or -1 when a signal ended it
  int signal = 0;      // the signal that ended it, else 0
  std::string out;     // everything it wrote to standard output
  std::string err;     // its standard error (at most the last 64 KiB)

  bool Success() const { return exit_code == 0; }
  // "exit status 2", "signal: killed".
  std::string Describe() const;
};

// Runs argv[0] (searched on PATH) with argv, standard input from /dev/null,
// and waits for it to end, however long that takes. An error means the
// program could not be started; a child that ran and failed is a RunResult
// whose Success() is false.
kit::Result<RunResult> RunProgram(const std::vector<std::string>& argv);

// Starts argv[0] (searched on PATH) in its own session with standard input,
// output and error on /dev/null, and returns without waiting for it. A
// background thread reaps the child when it ends, so it never lingers as a
// zombie. An error means the program could not be started.
kit::Status SpawnDetached(const std::vector<std::string>& argv);

}  // namespace internal::platform
