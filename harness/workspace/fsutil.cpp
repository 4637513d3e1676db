#include "harness/workspace/fsutil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "internal/platform/disk.h"

namespace harness::workspace {

std::string ChildPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out != "/") out += '/';
  out.append(name);
  return out;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system lacks the flag (or the move itself is invalid, which the
  // plain rename reports again).
  struct stat st;
  if (internal::platform::Lstat(to, st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

}  // namespace harness::workspace
