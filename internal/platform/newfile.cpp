/*
 * Splits a path into folder and last name, has the shared write primitive place the bytes without
 * replacing anything, and turns the step and errno of a failure into an outcome.
 */
#include "internal/platform/newfile.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/platform/writefile.h"
#include "kit/path.h"

namespace internal::platform {

void SyncFolder(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

NewFile CreateNewFile(const std::string& path, std::span<const unsigned char> bytes, FolderSync folder) {
  size_t slash = path.rfind('/');
  // "a/b" gives "a" and "b", "/b" gives "/" and "b", and a bare "b" gives "." and "b".
  std::string root = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  WriteOptions opts;
  opts.existing = Existing::kKeep;
  opts.sync = true;
  opts.sync_folder = folder == FolderSync::kNow;
  WriteFailure f = WriteFileBeneathFD(
      root, last, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, opts);
  if (!f) return {};
  if (f.step == WriteFailure::kWrite) return {NewFile::kWriteFailed, f.err};
  // EEXIST means a taken name only at the placing step.
  if (f.step == WriteFailure::kPlace && f.err == EEXIST) return {NewFile::kExists, f.err};
  return {NewFile::kCreateFailed, f.err};
}

}  // namespace internal::platform
