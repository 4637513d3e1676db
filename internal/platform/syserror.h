// System-call failures as error values, in the wording the rest of the
// system shows ("open .env: permission denied"). Pure functions, safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace internal::platform {

// Wrapped by every error of a path that does not exist (ENOENT).
extern const kit::Error ErrNotExist;  // "file does not exist"
// Wrapped by every error of an access the system refused (EACCES), so that
// a caller tells a refusal from other failures by identity, not by text.
extern const kit::Error ErrPermission;  // "permission denied"

// Whether errno err says the disk, or the user's quota on it, is full
// (ENOSPC, EDQUOT): nothing more could be written.
bool DiskFullErrno(int err);

// The C library's text for errno err, starting in lower case
// ("no such file or directory").
std::string ErrnoText(int err);
// "<op> <path>: <errno text>", as a failed file operation reads; for ENOENT
// it wraps ErrNotExist, for EACCES ErrPermission, and for a full disk
// (DiskFullErrno) it is of kind kDiskFull, as is a SyscallError.
kit::Error PathError(std::string_view op, std::string_view path, int err);
// "<call>: <errno text>", for a failure not tied to a path; for EACCES it
// wraps ErrPermission.
kit::Error SyscallError(std::string_view call, int err);

// The whole content of a regular file ("open <path>: ..." or "read <path>:
// ..."). A link at the last element, a FIFO or a device is refused ("open
// <path>: not a regular file", see OpenRegular), and opening never waits.
kit::Result<std::string> ReadFile(const std::string& path);
// At most limit bytes from the start of a file, read into one buffer of
// the size the file has (or limit, if smaller).
kit::Result<std::string> ReadFileUpTo(const std::string& path, size_t limit);

}  // namespace internal::platform
