#include "internal/sqlite/dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace internal::sqlite {

kit::Status MkdirAll(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return kit::Failf("mkdir {}: not a directory", cur.string());
      continue;
    }
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return kit::Failf("mkdir {}: {}", cur.string(), std::strerror(errno));
    }
  }
  return {};
}

}  // namespace internal::sqlite
