/*
 * Runs real children through ChildProcess and checks the contract callers rely on: a failed start
 * names its cause, an ended child stays pollable until Wait reaps it, and a killed one reports its
 * signal. The children run a stub executable steered by STUB_ environment entries. Each test that
 * starts a child closes the returned stderr descriptor itself and ends with Wait, as destroying a
 * ChildProcess does not reap.
 */
#include "src/server/child.h"
#include "testing/wait/wait.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace src::server {
namespace {

// Entries in extra follow the inherited ones without replacing them, so a key present in both
// appears twice, inherited first.
std::vector<std::string> Env(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (std::string& e : extra) env.push_back(std::move(e));
  return env;
}

TEST(ChildProcessTest, StartFailuresNameTheProgramAndLeaveNoChild) {
  kit::Result<Spawned> missing = ChildProcess::Spawn({"/nonexistent/HalvoraCore", "/", Env({})});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "start /nonexistent/HalvoraCore: no such file or directory");

  // The program exists here, so the failure comes from the chdir step, and the message must name
  // both.
  kit::Result<Spawned> bad_dir = ChildProcess::Spawn({HALVORA_STUBCORE, "/nonexistent", Env({})});
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().message(),
            std::string("start ") + HALVORA_STUBCORE + ": chdir /nonexistent: no such file or directory");
}

TEST(ChildProcessTest, AnEndedChildStaysReservedUntilItIsReaped) {
  kit::Result<Spawned> s = ChildProcess::Spawn({HALVORA_STUBCORE, "/tmp", Env({"STUB_HEALTH=exit:7",
                                                                               "STUB_RECORD="})});
  ASSERT_TRUE(s) << s.error().message();
  ::close(s->stderr_fd);
  EXPECT_TRUE(s->warnings.empty());
  EXPECT_TRUE(s->child.has_group());

  std::optional<ExitStatus> ended;
  bool failed = false;
  ::testing::wait::WaitUntil([&] {
    auto polled = s->child.TryWait();
    failed = !polled;
    if (polled) ended = *polled;
    // A poll error also ends the wait; failed then tells it apart from an exit.
    return failed || ended.has_value();
  });
  ASSERT_FALSE(failed);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Describe(), "exit code: 7");
  // Not reaped: the pid still names our zombie, and asking again agrees.
  EXPECT_EQ(::kill(s->child.pid(), 0), 0);
  EXPECT_EQ((*s->child.TryWait())->Describe(), "exit code: 7");

  // Killing an ended child must succeed without changing its status: Wait still reports code 7,
  // not signal 9.
  EXPECT_TRUE(s->child.Kill());
  EXPECT_TRUE(s->child.KillGroup());
  auto waited = s->child.Wait();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->Describe(), "exit code: 7");
  // After the reap nothing is signalled any more.
  EXPECT_TRUE(s->child.Kill());
  EXPECT_TRUE(s->child.KillGroup());
  EXPECT_EQ(s->child.Wait()->Describe(), "exit code: 7");
}

TEST(ChildProcessTest, KillEndsARunningChild) {
  kit::Result<Spawned> s =
      ChildProcess::Spawn({HALVORA_STUBCORE, "/tmp", Env({"STUB_HEALTH=none", "STUB_RECORD="})});
  ASSERT_TRUE(s) << s.error().message();
  ::close(s->stderr_fd);
  // The dereference unwraps the Result; the empty optional inside means the child is still
  // running.
  EXPECT_FALSE(*s->child.TryWait());
  ASSERT_TRUE(s->child.Kill());
  auto waited = s->child.Wait();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->Describe(), "killed by signal 9");
}

}  // namespace
}  // namespace src::server
