/*
 * Tests the name rules and the decision directly, with a made-up parent lookup, and then the whole
 * check in real processes. For the latter this test program is started again under the names of
 * the server and the shell, and an environment variable tells the copy which role to play. A copy
 * with a role finishes during static initialization and never reaches the tests.
 */
#include "internal/platform/shellparent.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "kit/path.h"

namespace internal::platform {
namespace {

// Case must not matter, and extra text counts only after a dash: "halvoracore-" may be followed by
// anything, even a further ".exe", while ".bak" or "_" straight after the name makes it another
// program.
TEST(ShellParent, CoreBinaryNames) {
  struct Case {
    const char* name;
    bool core;
  } cases[] = {
      {"halvoracore", true},
      {"HalvoraCore", true},
      {"HALVORACORE.EXE", true},
      {"halvoracore-x86_64-unknown-linux-gnu", true},
      {"HalvoraCore-x86_64-pc-windows-msvc.exe", true},
      {"halvoracore.exe.bak", false},
      {"halvoracore.bak", false},
      {"halvoracore_", false},
      {"server", false},
      {"internal_platform_test", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isCoreBinary(c.name), c.core) << c.name;
}

TEST(ShellParent, ShellNames) {
  struct Case {
    const char* name;
    bool shell;
  } cases[] = {
      {"halvora", true},     {"Halvora.EXE", true}, {"ORVANTA.exe", true}, {"orvanta", true},
      {"halvora.bak", false}, {"bash", false},       {"halvoracore", false}, {"systemd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isShellName(c.name), c.shell) << c.name;
}

TEST(ShellParent, Decision) {
  // The inner lambda keeps its own copy of n, since the parameter is gone by the time the lookup
  // is called.
  auto named = [](std::string n) { return [n]() -> kit::Result<std::string> { return n; }; };
  // Fails the test if it is called at all, which pins that the executable's name is checked before
  // the parent is looked up.
  auto never = []() -> kit::Result<std::string> {
    ADD_FAILURE() << "parent looked up for a developer build";
    return "bash";
  };
  EXPECT_EQ(ShellParentRefusal("/home/dev/build/server", never), std::nullopt);
  EXPECT_EQ(ShellParentRefusal("/opt/halvora/halvoracore.exe.bak", never), std::nullopt);
  EXPECT_EQ(ShellParentRefusal("/opt/halvora/HalvoraCore", named("Halvora")), std::nullopt);
  EXPECT_EQ(ShellParentRefusal("/opt/halvora/halvoracore-x86_64", named("ORVANTA.exe")), std::nullopt);
  // The parent's name is compared in lower case but reported as it was found, hence "Bash".
  EXPECT_EQ(ShellParentRefusal("/opt/halvora/HalvoraCore", named("Bash")),
            "HalvoraCore must be started by Halvora.exe (parent Bash)");
  EXPECT_EQ(ShellParentRefusal("/opt/halvora/HalvoraCore", [] {
              return kit::Result<std::string>(kit::Fail("parent process 42 not found"));
            }),
            "parent process: parent process 42 not found");
}

// Children of the tests below are this program again, under other names.
// The role is taken before the tests start: "check" runs the real start-up
// check; "parent" starts the sibling named halvoracore and passes on its
// exit status.
constexpr const char* kRoleVar = "HALVORA_PLATFORM_TEST_ROLE";

// Initialized before main, so a copy with a role acts before the test framework runs. Without the
// variable it yields 0 and the tests go ahead; a value other than "check" takes the parent's path.
const int kChildRole = [] {
  const char* role = ::getenv(kRoleVar);
  if (role == nullptr) return 0;
  if (std::string(role) == "check") {
    requireShellParent();
    ::_exit(0);
  }
  auto exe = ExecutablePath();
  // 101 and 102 differ from 0 and 1, the check's own results, so a broken setup is not taken for a
  // verdict.
  if (!exe) ::_exit(101);
  ::setenv(kRoleVar, "check", 1);
  // The role has just been switched to "check"; with "parent" inherited, the sibling would start
  // yet another copy, without end.
  auto r = RunProgram({kit::JoinPath(kit::DirName(*exe), "halvoracore")});
  ::_exit(r ? r->exit_code : 102);
}();

class ShellParentProcess : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "frame-shellparent-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so dir_ may be set from tmpl only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto exe = ExecutablePath();
    ASSERT_TRUE(exe);
    exe_ = *exe;
  }
  // The role must be cleared, or programs started by later tests would inherit it.
  void TearDown() override {
    ::unsetenv(kRoleVar);
    std::filesystem::remove_all(dir_);
  }
  // This test program under another name: a hard link where possible.
  std::string Alias(const std::string& name) {
    std::string path = dir_ + "/" + name;
    // A symbolic link would not do: /proc/<pid>/exe gives the file it leads to, and so the test
    // program's real name. A hard link cannot cross file systems, hence the copy.
    if (::link(exe_.c_str(), path.c_str()) != 0) {
      std::filesystem::copy_file(exe_, path);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    return path;
  }

  std::string dir_;
  std::string exe_;
};

TEST_F(ShellParentProcess, RefusesAnyParentButTheShell) {
  std::string core = Alias("halvoracore");
  ::setenv(kRoleVar, "check", 1);
  auto r = RunProgram({core});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 1);
  // The expected parent is this test program's own file name, so renaming its binary means
  // changing this text.
  EXPECT_NE(r->err.find("HalvoraCore must be started by Halvora.exe (parent internal_platform_test)"),
            std::string::npos)
      << r->err;
}

TEST_F(ShellParentProcess, AcceptsTheShellAsParent) {
  // The path is not needed: the copy named halvora finds halvoracore in its own folder.
  Alias("halvoracore");
  std::string shell = Alias("halvora");
  ::setenv(kRoleVar, "parent", 1);
  auto r = RunProgram({shell});
  ASSERT_TRUE(r) << r.error().message();
  // The status passes through two processes: halvoracore ends with 0 when the check lets it go on,
  // and halvora exits with the same value.
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
}

}  // namespace
}  // namespace internal::platform
