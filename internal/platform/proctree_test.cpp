/*
 * Runs real bash commands through ProcessTree::Start and compares what the tree reports with what
 * is left running. A test that leaves descendants behind puts a marker of its own in its command
 * and looks processes up by it, so the tree's word is checked against an independent count.
 * WaitExit answers for the program alone and WaitGone for the whole tree, so the tests call them
 * in that order.
 */
#include "internal/platform/proctree.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "kit/id.h"
#include "testing/fixtures/procs.h"
#include "testing/fixtures/tempdir.h"
#include "testing/wait/wait.h"

namespace internal::platform {
namespace {

using std::chrono::steady_clock;
using testing::fixtures::LeaveDescendants;
using testing::fixtures::MarkedProcesses;
using testing::wait::kGenerousDeadline;
using testing::wait::WaitUntil;

std::string Marker() { return "halvora-tree-" + kit::NewID().substr(0, 12); }

// The grace is cut from the default 2000 ms to 300 ms, because a process that survives SIGTERM
// holds its test up for the whole grace. The streams stay at -1, which is /dev/null, unless a test
// sets them.
TreeSpec Bash(const std::string& command) {
  TreeSpec spec;
  spec.argv = {"/bin/bash", "-c", command};
  spec.grace = std::chrono::milliseconds(300);
  return spec;
}

// Worked out anew at each call, so a slow first wait takes nothing from the time of the next one.
steady_clock::time_point Deadline() { return steady_clock::now() + kGenerousDeadline; }

// Polls, because ending a tree only asks its keeper to act: processes may still be there when the
// call returns.
bool AllGone(const std::string& marker) {
  return WaitUntil([&] { return MarkedProcesses(marker).empty(); });
}

// The five ways a command may try to outlive its end, against the three
// ways a tree is ended here.
TEST(ProcessTree, EndsEveryDescendantWhateverSessionOrGroup) {
  enum class How { kEnd, kKill, kDrop };
  for (How how : {How::kEnd, How::kKill, How::kDrop}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::string m = Marker();
    auto tree = ProcessTree::Start(Bash(LeaveDescendants(m)));
    ASSERT_TRUE(tree) << tree.error().message();
    auto exit = (*tree)->WaitExit(Deadline());
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exit_code, 0);
    // The command has ended; what it started runs on, in five forms.
    EXPECT_GE(MarkedProcesses(m).size(), 5u);
    switch (how) {
      case How::kEnd:
        (*tree)->End();
        EXPECT_TRUE((*tree)->WaitGone(Deadline()));
        break;
      case How::kKill:
        (*tree)->Kill();
        EXPECT_TRUE((*tree)->WaitGone(Deadline()));
        break;
      case How::kDrop:
        // Destroying the tree closes the control socket; the keeper reads end of file there and
        // begins the same SIGTERM round as for End. No tree is left to call WaitGone on, so only
        // the poll below can tell when it is over. The watcher thread holds its own reference to
        // the state and still reaps the keeper.
        tree->reset();
        break;
    }
    EXPECT_TRUE(AllGone(m)) << MarkedProcesses(m).size() << " left";
  }
  // Every keeper was reaped by its own waiter.
  EXPECT_TRUE(WaitUntil([] { return testing::fixtures::ZombieChildren(::getpid()).empty(); }));
}

TEST(ProcessTree, EndingWhileTheProgramRunsReportsItsSignal) {
  const std::string m = Marker();
  // Atomic because on_exit runs on the watcher's thread while the test reads the count on its own.
  std::atomic<int> calls = 0;
  // exec replaces bash with sleep under the same pid, so the tree's program is the sleep itself,
  // and -a gives it a name that can be looked up.
  TreeSpec spec = Bash(LeaveDescendants(m) + "; exec -a " + m + "-main sleep 300");
  spec.on_exit = [&](const ProgramExit&) { ++calls; };
  auto tree = ProcessTree::Start(std::move(spec));
  ASSERT_TRUE(tree) << tree.error().message();
  // Start returns once bash is running, which is before it has worked through its command. Ending
  // the tree earlier could catch bash halfway, with descendants not yet started.
  ASSERT_TRUE(WaitUntil([&] { return MarkedProcesses(m + "-main").size() == 1; }));
  (*tree)->End();
  auto exit = (*tree)->WaitExit(Deadline());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_EQ(exit->exit_code, -1);
  EXPECT_TRUE((*tree)->WaitGone(Deadline()));
  EXPECT_TRUE(AllGone(m));
  // Read only after WaitGone: the watcher wakes WaitExit before it calls on_exit, so straight
  // after WaitExit the count could still be 0. It marks the tree gone after that call has
  // returned.
  EXPECT_EQ(calls.load(), 1);
}

TEST(ProcessTree, ReportsHowTheProgramEnded) {
  struct Case {
    std::string command;
    int exit_code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"kill -KILL $$", -1, SIGKILL},
      {"kill -TERM $$", -1, SIGTERM},
  };
  // "exit 3" arrives as wait status 768, which is 3 * 256, and gives exit_code 3 with signal 0. In
  // the two kill cases $$ is bash's own pid, so the signal is reported and exit_code keeps its
  // default of -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto tree = ProcessTree::Start(Bash(c.command));
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_GT((*tree)->pid(), 0);
    auto exit = (*tree)->WaitExit(Deadline());
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exit_code, c.exit_code);
    EXPECT_EQ(exit->signal, c.signal);
    // Nothing else ran: the tree ends with its program.
    EXPECT_TRUE((*tree)->WaitGone(Deadline()));
  }
}

TEST(ProcessTree, GivesTheProgramItsStreamsFolderAndEnvironment) {
  testing::fixtures::TempDir dir("tree");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  TreeSpec spec = Bash("pwd; echo \"$TREE_VALUE\"; echo err >&2");
  spec.dir = dir.path();
  // The list replaces the inherited environment instead of adding to it, so PATH has to be given
  // as well.
  spec.env = std::vector<std::string>{"TREE_VALUE=seen", "PATH=/usr/bin:/bin"};
  // Both streams share one pipe, so the lines arrive in the order they were written. This process
  // must close its own write end after Start, or the read loop would never see the end of the
  // output.
  spec.stdout_fd = out[1];
  spec.stderr_fd = out[1];
  auto tree = ProcessTree::Start(std::move(spec));
  ::close(out[1]);
  ASSERT_TRUE(tree) << tree.error().message();
  std::string got;
  char buf[256];
  ssize_t n;
  // The end of the output comes when the program ends: the keeper holds no
  // copy of its pipe.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(got, dir.path() + "\nseen\nerr\n");
  EXPECT_TRUE((*tree)->WaitGone(Deadline()));
}

TEST(ProcessTree, StartErrorsNameTheCause) {
  testing::fixtures::TempDir dir("tree");
  TreeSpec missing;
  missing.argv = {dir.Path("nope")};
  auto a = ProcessTree::Start(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "fork/exec " + dir.Path("nope") + ": no such file or directory");

  TreeSpec bad_dir = Bash("true");
  // The folder is entered before the program is executed, so the error names the folder although
  // /bin/bash exists.
  bad_dir.dir = dir.Path("absent");
  auto b = ProcessTree::Start(bad_dir);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "chdir " + dir.Path("absent") + ": no such file or directory");

  // An empty argv is turned down before any fork. The two failed starts above did fork a keeper,
  // which Start reaps before it returns; the check below confirms that.
  EXPECT_FALSE(ProcessTree::Start(TreeSpec{}));
  EXPECT_TRUE(WaitUntil([] { return testing::fixtures::ZombieChildren(::getpid()).empty(); }));
}

}  // namespace
}  // namespace internal::platform
