/*
 * Drives the pickers and the availability check through a real child process, with a shell script
 * standing in for the dialog. SetUp saves the environment, puts the script first on PATH and
 * starts the log capture. A test then fixes the script's behaviour with Answer, calls a picker,
 * and reads back what the script was given with Args; the files in the temp folder carry all of
 * this between test and child. The environment belongs to the whole process, so TearDown puts it
 * back for the tests that follow.
 */
#include "harness/workspace/picker.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "kit/log.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace harness::workspace {
namespace {

// A fake zenity first on PATH: it records its arguments, prints the file
// "out", writes the file "err" to standard error and exits with the status
// in "code".
class PickerTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* old = ::getenv(v);
      // An unset variable is kept as nullopt, apart from one set to an empty text, so that
      // TearDown can unset the first and set the second.
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // The script ends each argument with a NUL because one of them, the separator, contains a
    // newline. Without a code file it exits with 0, so it also runs before the first Answer.
    std::string script = dir_ + "/zenity";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "d='" << dir_ << "'\n"
                          << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/args\"\n"
                          << "[ -f \"$d/out\" ] && cat \"$d/out\"\n"
                          << "[ -f \"$d/err\" ] && cat \"$d/err\" >&2\n"
                          << "exit $(cat \"$d/code\" 2>/dev/null || echo 0)\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir_ + ":" + saved_["PATH"].value_or("/usr/bin:/bin")).c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    logs_.Start();
  }
  void TearDown() override {
    logs_.Stop();
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  // Sets what each later run of the script does, until the next call. The old argument record is
  // removed first, so Args cannot return that of an earlier run.
  void Answer(const std::string& out, int code, const std::string& err = "") {
    std::filesystem::remove(dir_ + "/args");
    std::ofstream(dir_ + "/out", std::ios::binary) << out;
    std::ofstream(dir_ + "/code") << code;
    std::ofstream(dir_ + "/err") << err;
  }
  // Splits the record at its NUL bytes. If the script has not run since the last Answer there is
  // no file, and the list is empty.
  std::vector<std::string> Args() {
    std::ifstream in(dir_ + "/args", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    return args;
  }

  std::map<std::string, std::optional<std::string>> saved_;
  ::testing::fixtures::TempDir tmp_{"frame-picker"};
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
  ::testing::fixtures::LogCapture logs_{::testing::fixtures::LogCapture::kLater};
};

TEST_F(PickerTest, AvailableOnlyWithADisplayAndZenity) {
  EXPECT_TRUE(PickerAvailable());
  ::unsetenv("DISPLAY");
  // SetUp already removed WAYLAND_DISPLAY, so no display is left; setting that one alone is enough
  // again below.
  EXPECT_FALSE(PickerAvailable());
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(PickerAvailable());
  ::setenv("PATH", "/nonexistent", 1);
  // A display is still set here, so only the missing program can make this false.
  EXPECT_FALSE(PickerAvailable());
}

TEST_F(PickerTest, DirectoryChosen) {
  // The blank before the newline is part of the folder's name; only the line end may be cut.
  Answer("/home/user/My Folder \n", 0);
  auto dir = PickDirectory();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, "/home/user/My Folder ");
  EXPECT_EQ(Args(), (std::vector<std::string>{"--file-selection", "--directory", "--title=选择文件夹"}));
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(PickerTest, FilesChosenInDialogOrder) {
  // Mixes a CRLF end, an empty line and paths out of alphabetical order: the ends and the empty
  // line go, the order stays.
  Answer("/b/two words.md\r\n/a/one.txt\n\n/c/三.pdf\n", 0);
  auto files = PickFiles();
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (std::vector<std::string>{"/b/two words.md", "/a/one.txt", "/c/三.pdf"}));
  EXPECT_EQ(Args(), (std::vector<std::string>{"--file-selection", "--multiple", "--separator=\n",
                                              "--title=选择要添加到工作空间的文件",
                                              "--file-filter=所有文件 (*.*) | *"}));
}

TEST_F(PickerTest, CancelGivesTheSharedValue) {
  // Three ways to choose nothing: status 1, or status 0 with no output or only a line end. Both
  // pickers must treat them alike.
  struct Case {
    std::string out;
    int code;
  } cases[] = {{"", 1}, {"", 0}, {"\n", 0}};
  for (const Case& c : cases) {
    Answer(c.out, c.code);
    auto dir = PickDirectory();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), ErrPickCancelled);
    EXPECT_EQ(dir.error().message(), "folder pick cancelled");
    auto files = PickFiles();
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), ErrPickCancelled);
  }
  // A cancel is the user's choice and not a failure, so it leaves no log line.
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(PickerTest, FailuresAreLoggedAndWrapped) {
  // The rows run in order and their changes to the environment last: the fourth removes DISPLAY,
  // so the fifth sets it again to reach the search for the program. The third has the status of a
  // cancel and is told apart by its error text.
  struct Case {
    std::function<void()> setup;
    std::string cause;
  } cases[] = {
      {[this] { Answer("/ignored\n", 5); }, "exit status 5"},
      {[this] { Answer("", 255); }, "exit status 255"},
      {[this] { Answer("", 1, "(zenity:1): Gtk-WARNING **: cannot open display: :99\n"); }, "cannot open display"},
      {[] { ::unsetenv("DISPLAY"); }, "no graphical display (DISPLAY is not set)"},
      {[this] {
         ::setenv("DISPLAY", ":99", 1);
         ::setenv("PATH", (dir_ + "/none").c_str(), 1);
       },
       "exec: \"zenity\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    c.setup();
    // Cleared for each row, so the check at the end sees exactly one line from each picker.
    logs_.Clear();
    auto dir = PickDirectory();
    ASSERT_FALSE(dir) << c.cause;
    EXPECT_FALSE(kit::Is(dir.error(), ErrPickCancelled));
    EXPECT_EQ(dir.error().message(), "pick directory: " + c.cause);
    auto files = PickFiles();
    ASSERT_FALSE(files) << c.cause;
    EXPECT_EQ(files.error().message(), "pick files: " + c.cause);
    EXPECT_EQ(logs_.Lines(), (std::vector<std::string>{"pick directory: " + c.cause, "pick files: " + c.cause}));
  }
}

}  // namespace
}  // namespace harness::workspace
