/*
 * Drives the rotating log against real temporary folders and checks what is left on disk: names,
 * sizes, modes and contents. A cap of 4096 bytes makes rotations frequent, so short loops cover
 * many of them. The cases go from plain volume and repeated starts to an oversized line, links
 * planted at the log names, and a folder that disappears while the log is open. Two helpers list a
 * folder's names and add up its bytes.
 */
#include "internal/platform/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fixtures/tempdir.h"

namespace internal::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::fixtures::TempDir;

std::vector<std::string> LogNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Links are left out of the sum, since file_size would follow one and count the bytes of a file
// outside the folder.
uint64_t LogBytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!fs::is_symlink(e.symlink_status()) && e.is_regular_file()) total += fs::file_size(e.path());
  }
  return total;
}

constexpr RotatingLogFile::Options kSmall{.file_cap = 4096, .files = 3};

TEST(RotatingLogFile, ManyLinesNeverTakeTheFolderPastTheCap) {
  TempDir dir;
  auto log = RotatingLogFile::Open(dir.path(), "halvora.log", kSmall);
  ASSERT_TRUE(log) << log.error().message();
  std::string last;
  for (int i = 0; i < 20000; ++i) {
    // The padding runs from 0 to 96 characters, so lines differ in length and rotations come at
    // different fill levels, not at one repeated offset.
    last = fmt::format("2026/12/18 06:00:00 line {} {}\n", i, std::string(i % 97, 'x'));
    ASSERT_EQ((*log)->Write(last), "");
    if (i % 500 == 0) {
      // The bound is checked during the run as well as after it, so a folder that grew too large
      // and shrank again would still be noticed.
      ASSERT_LE(LogBytes(dir.path()), 3u * 4096) << i;
      ASSERT_LE(fs::file_size(dir.path() + "/halvora.log"), 4096u) << i;
    }
  }
  EXPECT_EQ(LogNames(dir.path()), (std::vector<std::string>{"halvora.log", "halvora.log.1", "halvora.log.2"}));
  EXPECT_LE(LogBytes(dir.path()), 3u * 4096);
  for (const auto& name : LogNames(dir.path())) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    // Rotation happens between lines: every file holds whole lines.
    std::string text = dir.Read(name);
    // A line split across two files would leave one without the date at its start or without the
    // newline at its end.
    EXPECT_EQ(text.rfind("2026/", 0), 0u) << name;
    EXPECT_EQ(text.back(), '\n') << name;
  }
  std::string newest = dir.Read("halvora.log");
  EXPECT_EQ(newest.substr(newest.size() - last.size()), last);
}

TEST(RotatingLogFile, EachStartRotatesAndKeepsOnlyTheNewestFiles) {
  TempDir dir;
  // Each pass drops its log and opens the folder anew, as a restart would. Of starts 0 to 5 the
  // last three remain, one file each.
  for (int start = 0; start < 6; ++start) {
    auto log = RotatingLogFile::Open(dir.path(), "halvora.log", kSmall);
    ASSERT_TRUE(log) << log.error().message();
    ASSERT_EQ((*log)->Write(fmt::format("start {}\n", start)), "");
  }
  EXPECT_EQ(LogNames(dir.path()), (std::vector<std::string>{"halvora.log", "halvora.log.1", "halvora.log.2"}));
  EXPECT_EQ(dir.Read("halvora.log"), "start 5\n");
  EXPECT_EQ(dir.Read("halvora.log.1"), "start 4\n");
  EXPECT_EQ(dir.Read("halvora.log.2"), "start 3\n");
}

TEST(RotatingLogFile, ALineLongerThanAFileIsCutToFit) {
  TempDir dir;
  auto log = RotatingLogFile::Open(dir.path(), "halvora.log", kSmall);
  ASSERT_TRUE(log);
  ASSERT_EQ((*log)->Write("short\n"), "");
  // This line is 1048577 bytes. The 6 bytes of "short" already in the file force a rotation first,
  // so the cut line gets a new file to itself and fills it to exactly 4096.
  ASSERT_EQ((*log)->Write(std::string(1 << 20, 'y') + "\n"), "");
  std::string text = dir.Read("halvora.log");
  EXPECT_EQ(text.size(), 4096u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(dir.Read("halvora.log.1"), "short\n");
}

// A link at any of the names, to a file outside, is moved or replaced as
// itself: the outside file is never written or truncated.
TEST(RotatingLogFile, LinksAtTheNamesAreNeverWrittenThrough) {
  // Each position meets a different step: the first name and .1 are sources of a rename, while .2
  // is only ever a target.
  for (std::string at : {"halvora.log", "halvora.log.1", "halvora.log.2"}) {
    TempDir dir, outside;
    outside.Write("precious", "keep me");
    dir.Link(outside.Path("precious"), at);
    {
      auto log = RotatingLogFile::Open(dir.path(), "halvora.log", kSmall);
      ASSERT_TRUE(log) << at << ": " << log.error().message();
      // The lines add up to 18890 bytes, more than four full files, so rotations go on until the
      // planted link has been pushed off the end.
      for (int i = 0; i < 2000; ++i) ASSERT_EQ((*log)->Write(fmt::format("line {}\n", i)), "");
    }
    EXPECT_EQ(outside.Read("precious"), "keep me") << at;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.path() + "/halvora.log"))) << at;
    EXPECT_LE(LogBytes(dir.path()), 3u * 4096) << at;
  }
}

TEST(RotatingLogFile, AFailureIsSaidOnceAndTheFileComesBack) {
  TempDir dir;
  std::string folder = dir.Path("data");
  dir.Mkdir("data");
  auto log = RotatingLogFile::Open(folder, "halvora.log", kSmall);
  ASSERT_TRUE(log);
  ASSERT_EQ((*log)->Write("before\n"), "");
  // The log still holds its descriptor, so writes to the removed file keep succeeding until a
  // rotation has to open the folder.
  fs::remove_all(folder);
  // The next rotation cannot make its file: said once, then quiet.
  std::string big(3000, 'z');
  // Now 3001 bytes: with the 7 of "before" that makes 3008, under the cap, while a second one
  // would reach 6009 and force the rotation that fails.
  big += "\n";
  ASSERT_EQ((*log)->Write(big), "");  // still fits in the open file
  std::string said = (*log)->Write(big);
  EXPECT_NE(said.find("log file: open " + folder), std::string::npos) << said;
  // The rotation is tried and fails again here; the empty result only means that the failure was
  // already reported.
  EXPECT_EQ((*log)->Write(big), "");
  // Once the folder is back, a new file is made and written.
  dir.Mkdir("data");
  EXPECT_EQ((*log)->Write("after\n"), "");
  EXPECT_EQ(dir.Read("data/halvora.log"), "after\n");
  // The slash in the name is refused before the folder is touched.
  EXPECT_FALSE(RotatingLogFile::Open(folder, "../halvora.log"));
}

}  // namespace
}  // namespace internal::platform
