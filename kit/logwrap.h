// An error logged once where it is wrapped with its context: the failure
// of a step that its caller passes on and the log should still show.
// Functions only; safe from any thread.
#pragma once

#include <utility>

#include <fmt/format.h>

#include "kit/error.h"
#include "kit/log.h"

namespace kit {

// Logs "<context>: <cause>" and gives the same text as an error that keeps
// the cause inside (Wrap's).
template <typename... Args>
Error LogWrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  Error e = Wrap(cause, f, std::forward<Args>(args)...);
  LogLine(e.message());
  return e;
}

}  // namespace kit
