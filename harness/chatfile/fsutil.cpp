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

kit::Status MkdirAll(const std::string& dir) {
  std::string path = kit::CleanPath(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return kit::Fail(platform::PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = kit::DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent); !s) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    // Made meanwhile by someone else: fine while it is a folder.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return kit::Fail(platform::PathError("mkdir", path, e));
  }
  return {};
}

kit::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return kit::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return kit::Fail(platform::SyscallError("getwd", errno));
  return kit::JoinPath(buf, path);
}

kit::Result<std::string> RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return kit::Fail(platform::PathError("realpath", path, errno));
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace harness::chatfile
