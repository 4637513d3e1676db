// The process log: one line per call on standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "). Writers are serialised.
// Fatal writes its line and ends the process at once with status 1; no
// destructor or close action runs after it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kit/error.h"

namespace kit {

void LogLine(std::string_view message);
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture the log: every line (without its prefix) goes to the sink
// as well as to standard error. Pass nullptr to remove it.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace kit
