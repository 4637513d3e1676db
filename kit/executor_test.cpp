#include "kit/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kit {
namespace {

TEST(Executor, ShutdownReturnsOnlyAfterEveryTaskEnded) {
  Executor ex;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ex.Submit([open, &finished] {
      open.wait();
      finished.fetch_add(1);
    }));
  }
  std::thread closer([&] { ex.Shutdown(); });
  gate.set_value();
  closer.join();
  EXPECT_EQ(finished.load(), 3);
}

TEST(Executor, RefusesTasksOnceShutDown) {
  Executor ex;
  ex.Shutdown();
  bool ran = false;
  EXPECT_FALSE(ex.Submit([&] { ran = true; }));
  ex.Shutdown();  // a second call changes nothing
  EXPECT_FALSE(ran);
}

TEST(Executor, ManyShortTasksAllRunAndTheDestructorWaits) {
  std::atomic<int> n{0};
  {
    Executor ex;
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(ex.Submit([&] { n.fetch_add(1); }));
  }
  EXPECT_EQ(n.load(), 200);
}

// A task may hand more work to its own executor while it runs.
TEST(Executor, ATaskMaySubmitAnother) {
  std::atomic<bool> inner{false};
  Executor ex;
  std::promise<void> submitted;
  ASSERT_TRUE(ex.Submit([&] {
    ex.Submit([&] { inner = true; });
    submitted.set_value();
  }));
  submitted.get_future().wait();
  ex.Shutdown();
  EXPECT_TRUE(inner.load());
}

}  // namespace
}  // namespace kit
