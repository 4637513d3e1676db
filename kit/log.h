// The process log: one line per call on standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "), and in the log file when
// one is set. Writers are serialised.
// Fatal writes its line and ends the process at once with status 1; no
// destructor or close action runs after it.
//
// Repeated lines of one source are limited (kit/loglimit.h): the first few
// of a minute pass, then one line a minute says how many were skipped. The
// source of a Log call is its format; of a LogLine call, its text; LogFrom
// names a key as well (a peer's name, a request's path), so that one peer's
// flood of a line never hides the same line of another. A limited line is
// not formatted. Fatal lines are never limited.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kit/error.h"

namespace kit {

void LogLine(std::string_view message);
[[noreturn]] void FatalLine(std::string_view message);

namespace logdetail {
// Whether a line of the source passes the limit; said once per line.
bool Admit(std::string_view key, std::string_view format);
// Writes a line that was admitted.
void WriteAdmitted(std::string_view message);
}  // namespace logdetail

template <typename... Args>
void Log(fmt::format_string<Args...> f, Args&&... args) {
  fmt::string_view fv = f;
  std::string_view format(fv.data(), fv.size());
  if (!logdetail::Admit({}, format)) return;
  logdetail::WriteAdmitted(fmt::format(f, std::forward<Args>(args)...));
}

// Log, with key naming the source together with the format.
template <typename... Args>
void LogFrom(std::string_view key, fmt::format_string<Args...> f, Args&&... args) {
  fmt::string_view fv = f;
  std::string_view format(fv.data(), fv.size());
  if (!logdetail::Admit(key, format)) return;
  logdetail::WriteAdmitted(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture the log: every line (without its prefix) goes to the sink
// as well as to standard error. Pass nullptr to remove it. Setting or
// removing a sink starts the limit afresh, so that a capture sees the lines
// as a new process would.
void SetLogSink(std::function<void(std::string_view)> sink);

// The clock of the limit (the steady clock when none); tests set a manual
// one. Starts the limit afresh.
void SetLogClock(std::function<std::chrono::steady_clock::time_point()> clock);

// The log file: each whole line, prefix and newline included, goes to
// Write under the log's lock, after standard error. Write must not log; what
// it gives back (a failure of the file, said once) is written as a line of
// its own to standard error and the sink.
class LogFile {
 public:
  virtual ~LogFile() = default;
  virtual std::string Write(std::string_view line) = 0;
};
// Sets the log file (nullptr for none).
void SetLogFile(std::shared_ptr<LogFile> file);

}  // namespace kit
