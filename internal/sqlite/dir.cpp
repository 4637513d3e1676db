/*
 * Hands the path to the platform layer as one call; an empty path, such as the parent of a bare
 * file name, succeeds with nothing made.
 */
#include "internal/sqlite/dir.h"

#include "internal/platform/writefile.h"

namespace internal::sqlite {

kit::Status MkdirAll(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  return internal::platform::MakeFolders(dir.string(), internal::platform::ProcessMode(0755));
}

}  // namespace internal::sqlite
