/*
 * Walks one scratch folder through the cases of making a private folder: new with missing parents,
 * made again, already there with a wider mode, and blocked by a plain file.
 */
#include "internal/platform/privatedir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace internal::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateDirTest, MakesThePrivateFolderKeepsAnExistingOneAndRefusesFiles) {
  // The process id keeps runs at the same time apart; remove_all clears what an earlier process
  // with that id left.
  fs::path root = fs::temp_directory_path() / ("privatedir_test_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // The folder and its missing parents; a trailing "/" names the same folder.
  fs::path dir = root / "a" / "b" / "data";
  ASSERT_EQ(MakePrivateDir(dir.string() + "/"), 0);
  EXPECT_EQ(FolderMode(dir.string()), 0700);
  EXPECT_EQ(MakePrivateDir(dir.string()), 0);  // again: nothing to do

  fs::path shared = root / "shared";
  fs::create_directory(shared);
  // Set outright, because the umask may narrow the mode create_directory gives.
  fs::permissions(shared, fs::perms(0755));
  EXPECT_EQ(MakePrivateDir(shared.string()), 0);
  EXPECT_EQ(FolderMode(shared.string()), 0755);

  fs::path file = root / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(MakePrivateDir(file.string()), EEXIST);
  EXPECT_EQ(MakePrivateDir((file / "sub").string()), ENOTDIR);
  EXPECT_EQ(FolderMode(file.string()), -1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace internal::platform
