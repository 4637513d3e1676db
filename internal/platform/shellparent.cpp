/*
 * Decides from two names, the running executable's and its parent's, whether the process may go
 * on. requireShellParent hands the executable path and parentBaseName to ShellParentRefusal, which
 * only returns a verdict; ending the process is left to the caller.
 */
#include "internal/platform/shellparent.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/platform/process.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace internal::platform {

// The dash is part of the prefix: "halvoracore-x86_64" matches, "halvoracore.exe.bak" does not.
bool isCoreBinary(std::string_view name) {
  std::string lower = kit::ToLower(name);
  return lower == "halvoracore" || lower == "halvoracore.exe" || kit::HasPrefix(lower, "halvoracore-");
}

bool isShellName(std::string_view name) {
  std::string lower = kit::ToLower(name);
  return lower == "halvora" || lower == "orvanta" || lower == "halvora.exe" || lower == "orvanta.exe";
}

kit::Result<std::string> parentBaseName() {
  pid_t ppid = ::getppid();
  std::string dir = fmt::format("/proc/{}", ppid);

  char buf[PATH_MAX + 1];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, PATH_MAX);
  if (n > 0) {
    std::string target(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux adds this suffix once the running file has been unlinked, for instance when it is
    // replaced during an update. "/opt/halvora/halvora (deleted)" must still give "halvora".
    if (kit::HasSuffix(target, kDeleted)) target.resize(target.size() - kDeleted.size());
    return kit::BaseName(target);
  }

  // The link is unreadable for a parent of another user, or for a kernel
  // thread; its short command name is still there.
  kit::Result<std::string> read = ReadFile(dir + "/comm");
  if (!read) {
    // The parent can end between getppid and this read, and its /proc folder goes with it.
    if (kit::Is(read.error(), ErrNotExist)) return kit::Failf("parent process {} not found", ppid);
    return kit::Fail(read.error());
  }
  // Linux cuts this name to 15 characters; the longest shell name, "halvora.exe", has 11 and fits.
  std::string comm = std::move(*read);
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  if (comm.empty()) return kit::Failf("parent process {} has no name", ppid);
  return comm;
}

std::optional<std::string> ShellParentRefusal(
    std::string_view executable_path, const std::function<kit::Result<std::string>()>& parent) {
  if (!isCoreBinary(kit::BaseName(executable_path))) return std::nullopt;
  kit::Result<std::string> name = parent();
  // A failed lookup refuses the start; it does not let it pass.
  if (!name) return fmt::format("parent process: {}", name.error());
  if (isShellName(*name)) return std::nullopt;
  return fmt::format("HalvoraCore must be started by Halvora.exe (parent {})", *name);
}

void requireShellParent() {
  kit::Result<std::string> exe = ExecutablePath();
  if (!exe) kit::Fatal("executable path: {}", exe.error());
  if (std::optional<std::string> refusal = ShellParentRefusal(*exe, parentBaseName)) {
    kit::FatalLine(*refusal);
  }
}

}  // namespace internal::platform
