#include "internal/platform/folderlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "internal/platform/syserror.h"
#include "kit/mutex.h"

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

// The folders this process holds, by device and inode: a second hold of
// one of them (a composition made again in the same process) is no second
// server.
kit::Mutex held_mu;
std::set<std::pair<dev_t, ino_t>> held GUARDED_BY(held_mu);

}  // namespace

kit::Status HoldFolderLock(const std::string& dir, pid_t* holder) {
  if (holder) *holder = 0;
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return kit::Fail(PathError("open", dir, errno));
  struct stat st {};
  if (::fstat(dfd, &st) != 0) {
    int err = errno;
    ::close(dfd);
    return kit::Fail(PathError("stat", dir, err));
  }
  kit::MutexLock lk(held_mu);
  if (held.contains({st.st_dev, st.st_ino})) {
    ::close(dfd);
    return {};
  }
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
  held.insert({st.st_dev, st.st_ino});
  // The descriptor stays open, and the lock held, until the process ends.
  return {};
}

}  // namespace internal::platform
