#include "internal/platform/folderlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/platform/syserror.h"

namespace internal::platform {

const kit::Error ErrFolderInUse("folder is in use by another process");

namespace {

pid_t ReadHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = std::strtol(buf, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

kit::Status HoldFolderLock(const std::string& dir, pid_t* holder) {
  if (holder) *holder = 0;
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return kit::Fail(PathError("open", dir, errno));
  // Close-on-exec: a program this process starts must not hold the lock
  // past this process's end.
  int fd = ::openat(dfd, kFolderLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  int open_err = errno;
  ::close(dfd);
  std::string path = dir + "/" + kFolderLockName;
  if (fd < 0) return kit::Fail(PathError("open", path, open_err));
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int err = errno;
    pid_t other = err == EWOULDBLOCK ? ReadHolder(fd) : 0;
    ::close(fd);
    if (err != EWOULDBLOCK) return kit::Fail(PathError("lock", path, err));
    if (holder) *holder = other;
    return kit::Fail(kit::Error(ErrFolderInUse.message(), {ErrFolderInUse}));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  // The descriptor stays open, and the lock held, until the process ends.
  return {};
}

}  // namespace internal::platform
