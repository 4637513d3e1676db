#include "internal/platform/disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/writefile.h"
#include "testing/fixtures/tempdir.h"
#include "testing/fixtures/unprivileged.h"

namespace internal::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::fixtures::TempDir;

// A data folder that is its user's own, below a folder that may be passed
// but not listed: walking the path needs no right to list what is on it.
TEST(MakeFolders, WalksPastAFolderThatMayBePassedButNotListed) {
  TempDir tmp("makefolders");
  const std::string data = tmp.Path("locked/data");
  fs::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  ASSERT_EQ(::testing::fixtures::MakePassOnly(tmp.Path("locked")), "");

  ::testing::fixtures::OnUnprivilegedThread([&] {
    // The folder above really refuses a listing on this thread.
    int listed = ::open(tmp.Path("locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = errno;
    if (listed >= 0) ::close(listed);
    ASSERT_LT(listed, 0) << "the folder above can be listed";
    ASSERT_EQ(err, EACCES);

    auto there = MakeFolders(data, 0700);
    EXPECT_TRUE(there) << there.error().message();
    auto below = MakeFolders(data + "/sqlite/indexes", 0700);
    EXPECT_TRUE(below) << below.error().message();
  });
  struct stat st {};
  ASSERT_EQ(::lstat((data + "/sqlite/indexes").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::chmod(tmp.Path("locked").c_str(), 0700), 0);
}

}  // namespace
}  // namespace internal::platform
