#include "kit/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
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

TEST(Executor, WaitReturnsOnceTheTasksEndedAndTakesMoreAfterwards) {
  Executor ex;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> finished{0};
  ASSERT_TRUE(ex.Submit([open, &finished] {
    open.wait();
    finished.fetch_add(1);
  }));
  std::thread waiter([&] { ex.Wait(); });
  gate.set_value();
  waiter.join();
  EXPECT_EQ(finished.load(), 1);
  ASSERT_TRUE(ex.Submit([&finished] { finished.fetch_add(1); }));
  ex.Wait();
  EXPECT_EQ(finished.load(), 2);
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

// The owner's last reference goes with the task that held it: the owner
// and its executor are destroyed on that task's own thread.
TEST(Executor, ATaskMayReleaseTheLastReferenceToItsOwner) {
  std::promise<void> gone;
  struct Signal {
    std::promise<void>& done;
    ~Signal() { done.set_value(); }
  };
  struct Owner {
    explicit Owner(std::promise<void>& done) : signal{done} {}
    Signal signal;  // destroyed after the executor
    Executor ex;
  };
  auto owner = std::make_shared<Owner>(gone);
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  ASSERT_TRUE(owner->ex.Submit([o = owner, released] { released.wait(); }));
  owner.reset();
  let_go.set_value();
  gone.get_future().wait();
}

}  // namespace
}  // namespace kit
