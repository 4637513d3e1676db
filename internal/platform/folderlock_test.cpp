#include "internal/platform/folderlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testing/fixtures/tempdir.h"

namespace internal::platform {
namespace {

// This process holds the folder however often it asks (a composition made
// again); the lock file names it, and the lock is held against any other
// open of the file, as another process's would be.
TEST(FolderLock, OneProcessHoldsAFolder) {
  testing::fixtures::TempDir dir("folderlock");
  ASSERT_TRUE(HoldFolderLock(dir.path()));
  ASSERT_TRUE(HoldFolderLock(dir.path()));
  EXPECT_EQ(dir.Read(kFolderLockName), std::to_string(::getpid()) + "\n");
  int fd = ::open(dir.Path(kFolderLockName).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);

  EXPECT_FALSE(HoldFolderLock(dir.Path("missing")));
}

}  // namespace
}  // namespace internal::platform
