/*
 * Runs real commands through the shell tools and checks the result text, the errors and the
 * processes left afterwards. One hub is shared by Shell and AwaitShell, so an id cut out of a
 * running result can be handed back to collect the same job. Arguments go in as JSON text, and the
 * workspace is a temporary folder carried by the context. Tests that kill something first wait for
 * a sign that the command is really running, such as a pid file, and then poll until the processes
 * are gone. The later tests call the process, argument, format, buffer and decoding helpers
 * directly, or send calls through the ToolTest fixture.
 */
#include "harness/tool/builtin/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "harness/core/tool.h"
#include "harness/tool/builtin/shell_process.h"
#include "harness/tool/builtin/tooltest_test.h"
#include "kit/context.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/text.h"
#include "testing/fixtures/procs.h"
#include "testing/fixtures/tempdir.h"
#include "testing/wait/wait.h"

namespace harness::tool::builtin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The GBK bytes of "中文输出测试，这是一段比较长的文本内容。".
constexpr char kGBK[] =
    "\xd6\xd0\xce\xc4\xca\xe4\xb3\xf6\xb2\xe2\xca\xd4\xa3\xac\xd5\xe2\xca\xc7\xd2\xbb\xb6\xce\xb1\xc8\xbd\xcf\xb3"
    "\xa4\xb5\xc4\xce\xc4\xb1\xbe\xc4\xda\xc8\xdd\xa1\xa3";
constexpr char kGBKText[] = "中文输出测试，这是一段比较长的文本内容。";

// Gives each test its own hub, workspace and pair of tools, so that no job or file of one test is
// seen by another.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = NewShellHub();
    shell_ = *NewShell(hub_);
    // A login bash reads the machine's profile, which may be slow and
    // noisy; the tests run their commands under sh.
    shell_->SetBashPath("/nonexistent/bash");
    await_ = *NewAwaitShell(hub_);
  }

  // The tools take their workspace from the context, not from a member, so every call needs this
  // environment. A test that wants to cancel passes its own cancellable parent, and the
  // environment is laid over it.
  kit::Context Ctx(const kit::Context& parent = kit::Context::Background()) {
    return core::WithEnv(parent, core::ExecEnv{"inst1", root_.string(), 0, "main"});
  }
  kit::Result<core::ToolResult> Run(const kit::JSON& args, const kit::Context& ctx) {
    return shell_->Execute(ctx, args.dump());
  }
  kit::Result<core::ToolResult> Run(const kit::JSON& args) { return Run(args, Ctx()); }
  // The default of 10 seconds is far longer than the commands awaited here run, so a running
  // answer with it points to a real failure.
  kit::Result<core::ToolResult> Await(const std::string& id, int64_t timeout_ms = 10000) {
    return await_->Execute(Ctx(), kit::JSON{{"shell_id", id}, {"timeout_ms", timeout_ms}}.dump());
  }

  // Cuts the id out of a running result: 32 lowercase hex digits closed by a newline. A finished
  // result has no such line and gives the empty string, which callers must check before they use
  // the id.
  static std::string IdOf(const std::string& output) {
    std::smatch m;
    std::regex re("shell_id: ([0-9a-f]{32})\n");
    if (!std::regex_search(output, m, re)) return "";
    return m[1];
  }

  ::testing::fixtures::TempDir tmp_{"shelltool"};
  // Initialised from tmp_, so it must stay declared after it: members are built in the order of
  // their declaration.
  fs::path root_ = tmp_.path();
  std::shared_ptr<ShellHub> hub_;
  std::shared_ptr<Shell> shell_;
  std::shared_ptr<AwaitShell> await_;
};

// Reads the state letter from /proc/<pid>/stat, whose line looks like "42 (sh) S 1 ...". The name
// in parentheses may itself hold spaces or parentheses, so the last ')' is searched and the letter
// sits two places after it. A zombie (Z) counts as ended, because it runs no more code and only
// waits to be reaped.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto rp = line.rfind(')');
  return rp != std::string::npos && rp + 2 < line.size() && line[rp + 2] != 'Z';
}

// Polls, since the end of a tree is asynchronous: a process may live on for a moment after the
// call that ended it returns.
bool WaitGone(pid_t pid) {
  return ::testing::wait::WaitUntil([&] { return !Alive(pid); });
}

// The shell creates the file before echo writes into it, so an empty or absent file is simply
// tried again. Gives 0 when no positive pid turns up in time; callers must check that, as 0 is no
// process of the command's.
pid_t ReadPid(const fs::path& file) {
  pid_t pid = 0;
  ::testing::wait::WaitUntil([&] {
    std::ifstream in(file);
    return in >> pid && pid > 0;
  });
  return pid > 0 ? pid : 0;
}

TEST_F(ShellTest, FinishedFormsCarryExitCodeAndOutput) {
  // The duration differs from run to run, so the expected text is split around it: head is
  // compared at the start, the duration line only by its pattern, and tail from the end of the
  // command line on.
  struct Case {
    std::string command;
    std::string head;  // the text up to the duration line
    std::string tail;  // what follows the command line
    bool is_error;
  };
  // Output of blanks alone reads as "(no output)", as the printf case shows. A plain non-zero exit
  // sets the error flag but adds no error line, while an end by signal gives code -1 and an error
  // line ahead of the output.
  const Case cases[] = {
      {"true", "exit_code: 0\n", "\n\n(no output)", false},
      {"printf '  \\n'", "exit_code: 0\n", "\n\n(no output)", false},
      {"echo hi", "exit_code: 0\n", "\n\nhi\n", false},
      {"echo out; echo err 1>&2", "exit_code: 0\n", "\n\nout\nerr\n", false},
      {"exit 3", "exit_code: 3\n", "\n\n(no output)", true},
      {"echo bye; kill -TERM $$", "exit_code: -1\n", "\n\nerror: signal: terminated\nbye\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // These cases expect finished forms, so a timeout of 0 must not be taken as "do not wait".
    auto r = Run({{"command", c.command}, {"timeout_ms", 0}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->IsError, c.is_error);
    const std::string& out = r->Output;
    EXPECT_EQ(out.substr(0, c.head.size()), c.head);
    EXPECT_TRUE(std::regex_search(out, std::regex("\nduration: [0-9.]+(ms|s)\n"))) << out;
    std::string cmd_line = "\ncommand: " + c.command;
    auto at = out.find(cmd_line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at + cmd_line.size()), c.tail);
  }
}

TEST_F(ShellTest, SlowCommandGoesToTheBackgroundAndAwaitCollectsIt) {
  // The wait of 100 ms falls inside the sleep of 400 ms, so the call returns while the command has
  // still to print its second line.
  auto r = Run({{"command", "echo first; sleep 0.4; echo second"}, {"timeout_ms", 100}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->IsError);
  std::string id = IdOf(r->Output);
  ASSERT_FALSE(id.empty()) << r->Output;
  // rfind with position 0 can match only at the very start, which makes this a prefix test; the
  // other tests use the same form.
  EXPECT_EQ(r->Output.rfind("status: running\nshell_id: " + id + "\nwaited: ", 0), 0u) << r->Output;
  EXPECT_NE(r->Output.find("\ncommand: echo first; sleep 0.4; echo second\n\n"), std::string::npos) << r->Output;
  EXPECT_TRUE(r->Output.ends_with(
      "\n\nCommand is still running. Use AwaitShell with this shell_id to collect the remaining output."));

  auto done = Await(id);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(done->IsError);
  EXPECT_EQ(done->Output.rfind("exit_code: 0\nduration: ", 0), 0u) << done->Output;
  // AwaitShell leaves the command line empty, and its output starts from the beginning of the job:
  // "first" comes again although the running form could already show it.
  EXPECT_TRUE(done->Output.ends_with("\ncommand: \n\nfirst\nsecond\n")) << done->Output;

  // A finished job answers again with its whole output.
  auto again = Await(id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Output.ends_with("\ncommand: \n\nfirst\nsecond\n"));
}

TEST_F(ShellTest, BackgroundAnswersAtOnceAndAwaitTimesOut) {
  auto r = Run({{"command", "sleep 0.5"}, {"background", true}});
  ASSERT_TRUE(r) << r.error().message();
  std::string id = IdOf(r->Output);
  ASSERT_FALSE(id.empty());
  // A background call does not wait at all, so the waited time is exactly 0s and can be compared
  // as fixed text.
  EXPECT_NE(r->Output.find("\nwaited: 0s\ncommand: sleep 0.5\n\n(no output yet)\n\n"), std::string::npos)
      << r->Output;

  auto waiting = Await(id, 20);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->Output.rfind("status: running\nshell_id: " + id + "\nwaited: ", 0), 0u);
  EXPECT_NE(waiting->Output.find("\ncommand: \n\n(no output yet)"), std::string::npos) << waiting->Output;

  auto done = Await(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Output.rfind("exit_code: 0\n", 0), 0u);
}

TEST_F(ShellTest, CancelledCallKillsTheWholeGroup) {
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  fs::path pidfile = root_ / "child.pid";
  // Cancels only once the pid file is filled. An earlier cancel could end the shell before it had
  // started its child, and the check below would have nothing to look for. The thread keeps its
  // own copy of the cancel function.
  std::thread canceller([&, cancel = cancel] {
    ReadPid(pidfile);
    cancel();
  });
  // The trailing wait keeps the shell alive beside its child, and the timeout of 20 s is long
  // enough that the cancel, not the timeout, ends the call.
  auto r = Run({{"command", "sleep 30 & echo $! > child.pid; wait"}, {"timeout_ms", 20000}}, Ctx(ctx));
  // Joined before the first ASSERT, which returns from the test when it fails: destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), kit::ErrCanceled)) << r.error().message();
  pid_t child = ReadPid(pidfile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WaitGone(child)) << "the command's own child survived the cancel";
}

// Descendants that moved to another session or group, or ignore SIGTERM,
// end with the command that started them: when it finishes, and when a
// background command's call is cancelled.
TEST_F(ShellTest, NothingTheCommandStartedOutlivesIt) {
  using testing::fixtures::LeaveDescendants;
  using testing::fixtures::MarkedProcesses;
  // The random part keeps processes of another run on the same machine from being counted as this
  // test's own.
  const std::string finished = "halvora-shell-fin-" + kit::NewID().substr(0, 8);
  auto r = Run({{"command", LeaveDescendants(finished) + "; echo launched"}, {"timeout_ms", 30000}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Output.ends_with("\n\nlaunched\n")) << r->Output;
  EXPECT_TRUE(testing::wait::WaitUntil([&] { return MarkedProcesses(finished).empty(); }))
      << MarkedProcesses(finished).size() << " left after the command finished";

  // A second marker, so that a leftover of the first half cannot be mistaken for a process of the
  // second.
  const std::string cancelled = "halvora-shell-bg-" + kit::NewID().substr(0, 8);
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  auto bg = Run({{"command", LeaveDescendants(cancelled) + "; sleep 300"}, {"background", true}}, Ctx(ctx));
  ASSERT_TRUE(bg) << bg.error().message();
  // Without this wait the cancel could come before the descendants exist, and an empty list would
  // then prove nothing.
  ASSERT_TRUE(testing::wait::WaitUntil([&] { return MarkedProcesses(cancelled + "-").size() >= 5; }));
  // The call itself returned long ago; the job still hangs on the context it was started under,
  // and that is what ends it.
  cancel();
  EXPECT_TRUE(testing::wait::WaitUntil([&] { return MarkedProcesses(cancelled).empty(); }))
      << MarkedProcesses(cancelled).size() << " left after the cancel";
}

TEST_F(ShellTest, JobLeftRunningIsKilledWhenItsRunEnds) {
  auto [run, end_run] = kit::WithCancel(kit::Context::Background());
  // The pid file is written after "started", so once the file can be read that line is already in
  // the pipe. This makes the output expected after the kill certain, even if the wait of 50 ms was
  // over before the shell got going.
  auto r = Run({{"command", "echo started; echo $$ > ready.pid; sleep 30"}, {"timeout_ms", 50}}, Ctx(run));
  ASSERT_TRUE(r) << r.error().message();
  std::string id = IdOf(r->Output);
  ASSERT_FALSE(id.empty()) << r->Output;
  ASSERT_GT(ReadPid(root_ / "ready.pid"), 0);
  end_run();

  auto done = Await(id);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->IsError);
  // A killed job reports code 1 and no error line, unlike the command above that sent itself a
  // signal and got -1 with one.
  EXPECT_EQ(done->Output.rfind("exit_code: 1\n", 0), 0u) << done->Output;
  EXPECT_EQ(done->Output.find("error:"), std::string::npos) << done->Output;
  EXPECT_TRUE(done->Output.ends_with("\n\nstarted\n")) << done->Output;
}

TEST_F(ShellTest, CommandThatLeavesAChildBehindStillFinishes) {
  auto start = std::chrono::steady_clock::now();
  // The sleep inherits standard output and so holds the pipe open for 30 s. The result cannot wait
  // for the pipe's end: after the shell exits, the process code drains what is there, waits 100 ms
  // at most, reports the exit and then ends the tree. The 5 s limit lies well between the two
  // times.
  auto r = Run({{"command", "sleep 30 & echo $! > left.pid; echo launched"}, {"timeout_ms", 10000}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r->Output.rfind("exit_code: 0\n", 0), 0u) << r->Output;
  EXPECT_TRUE(r->Output.ends_with("\n\nlaunched\n")) << r->Output;
  // The finished command's context ended, and its group with it.
  pid_t left = ReadPid(root_ / "left.pid");
  ASSERT_GT(left, 0);
  EXPECT_TRUE(WaitGone(left));
}

// A program left behind that writes without pause neither holds back the
// end of the command nor starves the rest of its output.
TEST_F(ShellTest, CommandThatLeavesAWriterBehindStillFinishes) {
  // The drain after the exit takes only the number of bytes the pipe held when it was asked, so a
  // writer that never stops cannot keep it busy for ever. Lines of yes may come before or after
  // "launched", hence the search instead of a test of the ending.
  auto r = Run({{"command", "yes & echo launched"}, {"timeout_ms", 60000}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output.rfind("exit_code: 0\n", 0), 0u) << r->Output.substr(0, 200);
  EXPECT_NE(r->Output.find("launched\n"), std::string::npos) << r->Output.substr(0, 200);
}

// An approved call runs under a context that never ends; the hub still
// kills its command, and the command's own child, when the server stops.
TEST_F(ShellTest, KillAllEndsTheJobsNoContextEnds) {
  auto r = Run({{"command", "sleep 600 & echo $! > bg.pid; wait"}, {"background", true}});
  ASSERT_TRUE(r) << r.error().message();
  std::string id = IdOf(r->Output);
  pid_t child = ReadPid(root_ / "bg.pid");
  ASSERT_GT(child, 0);
  // The child's pid is known by now, so the kill meets a job that is fully under way. Await below
  // still finds the job, because KillAll ends commands but the hub keeps its entries.
  hub_->KillAll();
  EXPECT_TRUE(WaitGone(child)) << "the command outlived the hub's kill";
  auto done = Await(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Output.rfind("exit_code: 1\n", 0), 0u) << done->Output;
}

// A descriptor this process left open across exec (as sockets of the HTTP
// server are) is not the command's.
TEST_F(ShellTest, TheCommandInheritsOnlyTheStandardStreams) {
  int fd = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
  // A number below 3 would be a standard stream, which the command has anyway, and the probe would
  // then report it as inherited.
  ASSERT_GE(fd, 3);
  // Looks up the number in the shell's own /proc folder. The second check, on descriptor 2, shows
  // that the lookup works at all; without it a broken probe would also print "clean".
  std::string probe = "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo inherited || echo clean; "
                      "[ -e /proc/$$/fd/2 ] && echo stderr";
  auto r = Run({{"command", probe}, {"timeout_ms", 10000}});
  ::close(fd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Output.ends_with("\n\nclean\nstderr\n")) << r->Output;
}

TEST_F(ShellTest, AwaitCallCancelledLeavesTheJobAlone) {
  auto r = Run({{"command", "sleep 0.3; echo end"}, {"background", true}});
  ASSERT_TRUE(r);
  std::string id = IdOf(r->Output);
  // Derived from Ctx() so that the environment is present and the cancel is the only reason to
  // fail. It is a context of this one await, not the one the job was started under, so the job
  // runs on to exit code 0.
  auto [ctx, cancel] = kit::WithCancel(Ctx());
  cancel();
  auto waited = await_->Execute(ctx, kit::JSON{{"shell_id", id}}.dump());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(kit::Is(waited.error(), kit::ErrCanceled));
  auto done = Await(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Output.rfind("exit_code: 0\n", 0), 0u) << done->Output;
  EXPECT_TRUE(done->Output.ends_with("\n\nend\n"));
}

TEST_F(ShellTest, WorkingDirectory) {
  fs::create_directories(root_ / "sub");
  auto r = Run({{"command", "pwd"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Output.ends_with("\n\n" + root_.string() + "\n")) << r->Output;

  r = Run({{"command", "pwd"}, {"working_directory", "sub"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Output.ends_with("\n\n" + (root_ / "sub").string() + "\n")) << r->Output;

  // A path that leaves the workspace is refused by its form, before anything is started. The
  // missing folder below is inside the workspace, so it passes that check and fails only at the
  // chdir, as the "start command" prefix shows.
  r = Run({{"command", "pwd"}, {"working_directory", "../x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path escapes workspace: ../x");

  r = Run({{"command", "pwd"}, {"working_directory", "missing"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start command: chdir " + (root_ / "missing").string() + ": no such file or directory");
}

TEST_F(ShellTest, ArgumentErrors) {
  auto r = shell_->Execute(Ctx(), R"({"command":""})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command is required");
  r = shell_->Execute(Ctx(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool arguments are required");
  // The arguments are valid here; only the environment that Ctx() would add is absent.
  r = shell_->Execute(kit::Context::Background(), R"({"command":"true"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool exec env is missing from context");

  auto a = await_->Execute(Ctx(), R"({"shell_id":"nope"})");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "unknown shell_id: nope");
  // A missing shell_id is treated like an empty one, which is why the expected message ends in a
  // space.
  a = await_->Execute(Ctx(), R"({})");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "unknown shell_id: ");

  EXPECT_FALSE(NewShell(nullptr));
  EXPECT_EQ(NewAwaitShell(nullptr).error().message(), "hub is required");
}

TEST_F(ShellTest, LegacyConsoleOutputIsDecoded) {
  std::ofstream(root_ / "gbk.txt", std::ios::binary) << kGBK;
  // cat passes the file's bytes on unchanged, so the text can be right only if the tool itself
  // converts them.
  auto r = Run({{"command", "cat gbk.txt"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Output.ends_with(std::string("\n\n") + kGBKText)) << r->Output;
}

TEST_F(ShellTest, RunawayOutputIsBounded) {
  // Writes 3000000 + 1 + 10 = 3000011 bytes. The buffer keeps 1048576 at the head and 262144 at
  // the tail, 1310720 in all, so about 1.69 million are left out. The extra 1000 in the size check
  // leaves room for the header lines and the note between the parts.
  auto r = Run({{"command", "head -c 3000000 /dev/zero | tr '\\0' a; echo; echo last-line"}, {"timeout_ms", 20000}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(r->Output.size(), OutputBuf::kHeadLimit + OutputBuf::kTailLimit + 1000);
  EXPECT_NE(r->Output.find("bytes of output left out ...]"), std::string::npos);
  EXPECT_TRUE(r->Output.ends_with("a\nlast-line\n"));
}

TEST_F(ShellTest, RunsUnderBashWhenPresent) {
  shell_->SetBashPath("/bin/bash");
  // bash sets BASH to the path it was started by, so the output names the program that ran the
  // line. The long timeout allows for a slow login profile.
  auto r = Run({{"command", "echo \"[$BASH]\""}, {"timeout_ms", 60000}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Output.ends_with("[/bin/bash]\n")) << r->Output;
}

// A reader that falls behind (a busy machine) still hands over every byte
// the command wrote before it ended, and the end is reported after them.
TEST(GroupProcessTest, OutputWrittenBeforeTheExitIsNeverDropped) {
  // What the callbacks saw, guarded by mu. at_exit is empty until the exit is reported, so it
  // serves both as the signal waited for and as the copy of the output at that moment.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    std::string out;
    std::optional<std::string> at_exit;
    int exit_code = -1;
  };
  // Shared with the process's threads, which may outlive a failed test.
  auto seen = std::make_shared<Seen>();
  // The first call stalls the pipe. The sink runs under the process's read lock, so the drain
  // after the exit must wait for it, and the wait here is expected to run its full 2 s, twenty
  // times the 100 ms grace. wait_for releases mu meanwhile; otherwise an exit reported too early
  // would block instead of being caught.
  auto sink = [seen](std::string_view bytes) {
    std::unique_lock lk(seen->mu);
    if (!seen->held) {
      seen->held = true;
      // Held back until the end is reported, or long past any grace.
      seen->cv.wait_for(lk, 2s, [&] { return seen->at_exit.has_value(); });
    }
    seen->out.append(bytes);
  };
  auto on_exit = [seen](const ProcessExit& ex) {
    std::lock_guard lk(seen->mu);
    seen->exit_code = ex.exit_code;
    // A copy, so that bytes arriving after the report cannot make up for ones that were missing
    // when it came.
    seen->at_exit = seen->out;
    seen->cv.notify_all();
  };
  auto p = GroupProcess::Start({"/bin/sh", "-c", "printf first; printf ' second'"}, "/", sink, on_exit);
  ASSERT_TRUE(p) << p.error().message();
  std::unique_lock lk(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(lk, 60s, [&] { return seen->at_exit.has_value(); }));
  EXPECT_EQ(seen->exit_code, 0);
  EXPECT_EQ(*seen->at_exit, "first second");
}

// Calls as the engine makes them, through the registry and the runner.
class ShellRunnerTest : public tooltest::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // Both tools must get this same hub, or AwaitShell would know none of the ids that Shell gives
    // out.
    auto hub = NewShellHub();
    auto shell = *NewShell(hub);
    shell->SetBashPath("/nonexistent/bash");
    Add(shell);
    Add(*NewAwaitShell(hub));
  }
};

TEST_F(ShellRunnerTest, ErrorsAndExitCodesAsTheModelSeesThem) {
  EXPECT_EQ(Err("Shell", R"({"command":""})"), tooltest::ExecErr("Shell", "command is required"));
  EXPECT_EQ(Err("AwaitShell", R"({"shell_id":"x"})"), tooltest::ExecErr("AwaitShell", "unknown shell_id: x"));
  // A command that ran but exited with 3 comes back as an error too, yet with the full result text
  // and without the wrapping that a refused call gets.
  std::string out = Err("Shell", R"({"command":"echo no; exit 3"})");
  EXPECT_EQ(out.rfind("exit_code: 3\nduration: ", 0), 0u) << out;
  EXPECT_TRUE(out.ends_with("\ncommand: echo no; exit 3\n\nno\n")) << out;
}

TEST_F(ShellRunnerTest, CutOfALongRunningFormKeepsTheShellId) {
  // Prints 40000 characters, then keeps running past the wait.
  std::string out = Ok("Shell", R"({"command":"head -c 40000 /dev/zero | tr '\\0' x; sleep 4","timeout_ms":1000})");
  EXPECT_EQ(out.rfind("status: running\nshell_id: ", 0), 0u) << out.substr(0, 200);
  // The cut takes the end of the text, so the closing hint is lost while the status and shell_id
  // survive, because they stand at the top. Whoever changes the order of the running form must
  // keep the id ahead of the output, or a long job could no longer be collected.
  EXPECT_TRUE(out.ends_with("x\n[truncated]")) << out.substr(out.size() - 100);
  EXPECT_EQ(out.find("Command is still running."), std::string::npos);
}

TEST(ShellArgvTest, BashWhenPresentElseSh) {
  // The whole command line stays one argument with its quotes untouched; splitting it is left to
  // the shell.
  EXPECT_EQ(ShellArgv("echo 'a b'"), (std::vector<std::string>{"/bin/bash", "-lc", "echo 'a b'"}));
  EXPECT_EQ(ShellArgv("echo 'a b'", "/nonexistent/bash"), (std::vector<std::string>{"/bin/sh", "-c", "echo 'a b'"}));
}

TEST(ShellFormatTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // Durations are rounded to whole milliseconds: 1234567 us is 1234.567 ms and gives 1.235s, 400
  // us falls to 0s, and 999600 us rises to 1000 ms and is written as 1s, not 1000ms. From a minute
  // up the smaller units are written even when zero, as in 2m0s.
  const Case cases[] = {
      {0ns, "0s"},          {250ms, "250ms"},  {1500ms, "1.5s"},    {2min, "2m0s"},
      {1h + 5250ms, "1h0m5.25s"}, {1234567us, "1.235s"}, {400us, "0s"}, {999600us, "1s"},
  };
  for (const auto& c : cases) {
    std::string out = formatShellResult("c", "", ShellExit{}, c.d, false, "id");
    EXPECT_EQ(out, "exit_code: 0\nduration: " + c.text + "\ncommand: c\n\n(no output)");
  }
  // The reason is shown when the code is -1, but the "exit status 2" of the next case is left out,
  // since its exit_code line already says it.
  ShellExit failed{-1, kit::Error("wait: boom")};
  EXPECT_EQ(formatShellResult("c", "x", failed, 1ms, false, "id"),
            "exit_code: -1\nduration: 1ms\ncommand: c\n\nerror: wait: boom\nx");
  ShellExit code2{2, kit::Error("exit status 2")};
  EXPECT_EQ(formatShellResult("c", " \n", code2, 1ms, false, "id"), "exit_code: 2\nduration: 1ms\ncommand: c\n\n(no output)");
}

TEST(OutputBufTest, KeepsHeadAndTailAndCutsCharactersCleanly) {
  OutputBuf buf;
  // "é" is two bytes; an odd filler puts a character across the head limit.
  std::string head(OutputBuf::kHeadLimit - 1, 'h');
  EXPECT_EQ(buf.Write(head), head.size());
  EXPECT_EQ(buf.Write("é"), 2u);
  std::string middle(3 * OutputBuf::kTailLimit, 'm');
  buf.Write(middle);
  // One byte short of the tail limit, so the last 262144 bytes are a single m and then all the
  // t's. That one m after the note shows that the tail is kept to its exact size.
  std::string tail(OutputBuf::kTailLimit - 1, 't');
  buf.Write(tail);
  std::string text = buf.String();
  EXPECT_TRUE(text.starts_with(head + "\n[... "));
  EXPECT_NE(text.find(" bytes of output left out ...]\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" bytes of output left out ...]\nm" + tail)) << text.substr(text.size() - 80);
  EXPECT_TRUE(kit::ValidUTF8(text));
}

TEST(DecodeConsoleBytesTest, Table) {
  EXPECT_EQ(decodeConsoleBytes(""), "");
  // The leading byte order mark is kept as well, since valid input is handed back byte for byte.
  EXPECT_EQ(decodeConsoleBytes("\xEF\xBB\xBFok"), "\xEF\xBB\xBFok");  // valid UTF-8 stays as it is
  EXPECT_EQ(decodeConsoleBytes(kGBK), kGBKText);
}

}  // namespace
}  // namespace harness::tool::builtin
