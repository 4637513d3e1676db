/*
 * Resolves a path through the C library's realpath, copying the buffer it allocates into a string
 * before freeing it, and turns a failure into an error naming the path.
 */
#include "harness/chatfile/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/platform/syserror.h"
#include "kit/path.h"

namespace harness::chatfile {

namespace platform = internal::platform;

kit::Result<std::string> RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return kit::Fail(platform::PathError("realpath", path, errno));
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace harness::chatfile
