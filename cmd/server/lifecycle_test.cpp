// The background tasks and the close actions as main runs them.
#include "cmd/server/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/context.h"
#include "testing/fixtures/logcapture.h"
#include "testing/wait/wait.h"

namespace cmd::server {
namespace {

using ::testing::wait::WaitUntil;

// A failure before the shutdown is one line; a cancellation, or whatever a
// task meets once the shutdown has cancelled the context, is none. Join
// returns only when every task has ended.
TEST(BackgroundTasksTest, LogsAFailureOnceAndNothingAfterTheShutdown) {
  testing::fixtures::LogCapture log;
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::atomic<int> started{0}, ended{0};
  {
    BackgroundTasks tasks(ctx);
    tasks.Start("restore mcp", [&](const kit::Context&) -> kit::Status {
      ++started;
      ++ended;
      return kit::Fail("dial tcp: connection refused");
    });
    tasks.Start("schedule runner", [&](const kit::Context& c) -> kit::Status {
      ++started;
      (void)c.WaitFor(std::chrono::hours(1));
      ++ended;
      return kit::Fail(*c.Err());
    });
    tasks.Start("fts indexer", [&](const kit::Context& c) -> kit::Status {
      ++started;
      (void)c.WaitFor(std::chrono::hours(1));
      ++ended;
      return kit::Fail(kit::Wrap(*c.Err(), "fts run"));
    });
    // A store closed under the task after the cancellation.
    tasks.Start("archive scanner", [&](const kit::Context& c) -> kit::Status {
      ++started;
      (void)c.WaitFor(std::chrono::hours(1));
      ++ended;
      return kit::Fail("scan: database is closed");
    });
    tasks.Start("knowledge fts indexer", [&](const kit::Context&) -> kit::Status {
      ++started;
      ++ended;
      return {};
    });
    tasks.Open();
    // Every task has begun, and the first task's line is in, before the
    // shutdown starts: a task whose thread finds the context cancelled
    // does not run at all.
    WaitUntil([&] { return started.load() >= 5 && log.HasPart("restore mcp:"); });
    cancel();
    tasks.Join();
    EXPECT_EQ(ended.load(), 5);
  }
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"restore mcp: dial tcp: connection refused"}));
}

// The close actions run last registered first; a failing one is logged
// under its name and the next still runs; an unnamed one says nothing.
TEST(ClosersTest, RunInReverseAndLogEachFailure) {
  testing::fixtures::LogCapture log;
  std::vector<std::string> order;
  Closers closers;
  for (const char* name : {"close persist", "close appstore", "close fts", "close mcp catalog", "close knowledge fts"}) {
    closers.Add(name, [&order, name]() -> kit::Status {
      order.push_back(name);
      if (std::string(name) == "close fts") return kit::Fail("database is locked");
      return {};
    });
  }
  closers.Add("", [&order]() -> kit::Status {
    order.push_back("join");
    return kit::Fail("not logged");
  });
  closers.RunAll();
  EXPECT_EQ(order, (std::vector<std::string>{"join", "close knowledge fts", "close mcp catalog", "close fts",
                                             "close appstore", "close persist"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"close fts: database is locked"}));
}

// Nothing runs before Open, also a task started after it runs; a Join
// before Open ends the waiting tasks without running them.
TEST(BackgroundTasksTest, TasksRunOnlyOnceOpened) {
  std::atomic<int> ran{0};
  std::atomic<bool> opened{false}, early{false};
  {
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    BackgroundTasks tasks(ctx);
    tasks.Start("first", [&](const kit::Context&) -> kit::Status {
      if (!opened.load()) early = true;
      ++ran;
      return {};
    });
    opened = true;
    tasks.Open();
    tasks.Start("second", [&](const kit::Context&) -> kit::Status {
      ++ran;
      return {};
    });
    WaitUntil([&] { return ran.load() >= 2; });
    EXPECT_EQ(ran.load(), 2);
    EXPECT_FALSE(early.load());
    cancel();
    tasks.Join();
  }
  {
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    BackgroundTasks tasks(ctx);
    tasks.Start("never", [&](const kit::Context&) -> kit::Status {
      ++ran;
      return {};
    });
    cancel();
    tasks.Join();
  }
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace cmd::server
