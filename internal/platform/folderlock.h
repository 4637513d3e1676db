// One process per folder: an exclusive lock on a lock file inside it, held
// for the life of the process. The kernel lets go of it when the process
// ends, however it ends (SIGKILL included), so a crash never leaves a stale
// lock behind. Safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "kit/error.h"

namespace internal::platform {

// The exit status of a server that refused to start because another one
// holds its data folder, so that whoever started it (the desktop shell)
// can tell that refusal from a failed start.
inline constexpr int kExitFolderInUse = 75;

// The name of the lock file inside the folder.
inline constexpr char kFolderLockName[] = ".halvora.lock";

// Takes the folder's lock and keeps it until the process ends; the lock
// file then names this process. A folder this process already holds is
// held again at once. When another process holds it, the error
// wraps ErrFolderInUse and holder (when given) gets that process's pid as
// its lock file names it (0 when unknown).
kit::Status HoldFolderLock(const std::string& dir, pid_t* holder = nullptr);

extern const kit::Error ErrFolderInUse;

}  // namespace internal::platform
