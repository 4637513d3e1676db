// The start-up check that the shipped server runs only as the child of the
// desktop shell. Under any other executable name (a developer's build) the
// check is skipped. Stateless; call it first thing in main, before any
// thread starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace internal::platform {

// Returns when the start may go on; otherwise ends the process with a fatal
// log line (exit status 1).
void requireShellParent();

// True for the shipped server's own names, compared in lower case:
// "halvoracore", "halvoracore.exe", or "halvoracore-" followed by anything.
bool isCoreBinary(std::string_view name);
// True for the shell's names, compared in lower case: "halvora", "orvanta"
// and their ".exe" forms.
bool isShellName(std::string_view name);

// The parent process's executable file name (no folder), from
// /proc/<ppid>/exe, or /proc/<ppid>/comm when that link cannot be read.
kit::Result<std::string> parentBaseName();

// The decision behind requireShellParent for the running program's full
// path: nothing when the start may go on, else the fatal line to write.
// parent is asked only when the program bears the shipped name.
std::optional<std::string> ShellParentRefusal(
    std::string_view executable_path, const std::function<kit::Result<std::string>()>& parent);

}  // namespace internal::platform
