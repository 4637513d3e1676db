/*
 * Runs real children, mostly sh with small scripts, and checks what the parent learns of them and
 * what they inherit. Children run to completion are judged by the returned output and status. A
 * detached child returns nothing, so it reports through a file that the test polls for, and its
 * reaping is seen by probing its pid. These tests need sh, cat and readlink on PATH and a mounted
 * /proc.
 */
#include "internal/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kit/path.h"
#include "kit/text.h"
#include "testing/wait/wait.h"

namespace internal::platform {
namespace {

std::string MakeTempDir() {
  std::string tmpl = testing::TempDir() + "frame-process-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real name afterwards.
  char* dir = ::mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr);
  return tmpl;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (bounded) for a file that a detached child writes.
bool WaitForFile(const std::string& path) {
  return ::testing::wait::WaitUntil([&] { return std::filesystem::exists(path); });
}

TEST(ExecutablePath, NamesThisTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->front(), '/');
  EXPECT_EQ(kit::BaseName(*path), "internal_platform_test");
}

TEST(RunProgram, CapturesOutputErrorAndExitStatus) {
  auto r = RunProgram({"sh", "-c", "printf 'out'; printf 'err' >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->Success());
  EXPECT_EQ(r->Describe(), "exit status 3");
}

TEST(RunProgram, ReportsDeathBySignal) {
  // $$ is the shell's own pid, so the direct child dies by the signal instead of exiting with a
  // status.
  auto r = RunProgram({"sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->Describe(), "signal: killed");
}

TEST(RunProgram, PassesEachArgumentWholeWithoutAShell) {
  // The "sh" after the script becomes $0 and the last three become $1 to $3. printf repeats its
  // format for each, so the brackets show where every argument begins and ends, and $(id) comes
  // back unexpanded.
  auto r = RunProgram({"sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b&c", "$(id)", "';x"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "[a b&c][$(id)][';x]");
}

TEST(RunProgram, MissingProgramIsAnError) {
  auto r = RunProgram({"halvora-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "exec: \"halvora-no-such-program\": executable file not found in $PATH");
  // The slash rules out a PATH search, so the message names the path and the system's reason.
  auto abs = RunProgram({"/nonexistent/prog"});
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().message(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_FALSE(RunProgram({}));
}

TEST(RunProgram, ChildGetsDefaultSignalsEvenWhenWeIgnoreSigpipe) {
  // The old action is kept and put back right after the run, because the disposition belongs to
  // the whole test process.
  struct sigaction old{};
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  // /proc/self is resolved by cat, so the masks read are the child's and not this process's.
  auto r = RunProgram({"cat", "/proc/self/status"});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  // Reads the 16 hex digits after the key, a colon and a tab. Signal n is bit n - 1, so SIGPIPE,
  // 13, is 0x1000.
  auto mask = [&](const std::string& key) {
    size_t at = r->out.find(key + ":\t");
    EXPECT_NE(at, std::string::npos) << r->out;
    return std::stoull(r->out.substr(at + key.size() + 2, 16), nullptr, 16);
  };
  // glibc keeps two internal real-time signals ignored; SIGPIPE must not be.
  EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(mask("SigBlk"), 0u);
}

TEST(SpawnDetached, RunsInOwnSessionOnDevNullAndIsReaped) {
  std::string dir = MakeTempDir();
  std::string out = dir + "/out";
  // Field 6 of /proc/<pid>/stat is the session id ("(sh)" has no blank).
  // The links are read before any redirection of the shell's own fds.
  // A descriptor left open across exec, as the server's sockets are, is
  // not the child's.
  int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be replaced by the child's standard streams and prove nothing about
  // inherited descriptors.
  ASSERT_GE(leaked, 3);
  // $1 is saved in out first because set -- overwrites the positional parameters. The report is
  // written under another name and then moved, so once the file exists it is complete.
  std::string script =
      "out=$1; set -- $(cat /proc/$$/stat); "
      "fds=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"; "
      "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then fds=\"$fds inherited\"; fi; "
      "echo $$ $6 $fds > \"$out.tmp\"; mv \"$out.tmp\" \"$out\"";
  ASSERT_TRUE(SpawnDetached({"sh", "-c", script, "sh", out}));
  ::close(leaked);
  ASSERT_TRUE(WaitForFile(out));
  std::istringstream lines(Slurp(out));
  pid_t pid = 0, sid = 0;
  lines >> pid >> sid;
  EXPECT_GT(pid, 0);
  // A process that starts a session gives it its own pid as the id.
  EXPECT_EQ(sid, pid) << "the child leads its own session";
  std::string fd;
  for (int i = 0; i < 3; ++i) {
    lines >> fd;
    EXPECT_EQ(fd, "/dev/null");
  }
  // The report ends after three links unless the script found the leaked descriptor and added the
  // word "inherited".
  EXPECT_FALSE(lines >> fd) << "the child has " << fd;
  // Reaped: a zombie would still answer kill(pid, 0).
  bool gone = ::testing::wait::WaitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  EXPECT_TRUE(gone) << "child " << pid << " was not reaped";
  std::filesystem::remove_all(dir);
}

TEST(SpawnDetached, MissingProgramIsAnError) {
  // The failed start comes back from the call itself, although nothing waits for a detached child.
  auto st = SpawnDetached({"halvora-no-such-program", "x"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::HasPrefix(st.error().message(), "exec: \"halvora-no-such-program\""));
}

}  // namespace
}  // namespace internal::platform
