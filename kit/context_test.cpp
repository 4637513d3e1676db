#include "kit/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kit {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndValuesAreInherited) {
  static const int kKey = 0;
  auto [parent, cancel] = WithCancel(Context::Background());
  Context valued = WithValue(parent, &kKey, std::string("env"));
  auto [child, child_cancel] = WithCancel(valued);
  ASSERT_NE(child.ValueAs<std::string>(&kKey), nullptr);
  EXPECT_EQ(*child.ValueAs<std::string>(&kKey), "env");
  EXPECT_FALSE(child.Done());
  std::atomic<bool> fired = false;
  auto reg = child.OnDone([&] { fired = true; });
  std::thread t([&] { child.Wait(); });
  cancel();
  t.join();
  EXPECT_TRUE(fired);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_TRUE(valued.Done());
  child_cancel();
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired = false;
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(10s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // The timer thread fires callbacks shortly after the deadline.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));  // the first reason stays
}

TEST(Context, BackgroundNeverEndsAndEmptyIsNoContext) {
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
  EXPECT_FALSE(static_cast<bool>(Context()));
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool fired = false;
  { auto reg = ctx.OnDone([&] { fired = true; }); }
  cancel();
  EXPECT_FALSE(fired);
}

// A callback that holds the last reference to a child's cancel function:
// dropping its registration drops the child's own registration on the same
// parent. Both unregister from one node, on one thread, without deadlock.
TEST(Context, DroppingACallbackThatHoldsAChildsCancelDoesNotDeadlock) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::atomic<bool> done{false};
  std::thread t([&, parent = parent] {
    for (int i = 0; i < 100; ++i) {
      auto [child, child_cancel] = WithTimeout(parent, 1h);
      auto reg = parent.OnDone([child_cancel = std::move(child_cancel)]() mutable { child_cancel(); });
    }
    done = true;
  });
  // A deadlock never ends; a sound run ends at once.
  for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done) << "unregistering deadlocked";
  t.join();
  cancel();
}


// A request's cancel function runs at its end and, from another thread, when
// its connection closes. Both at once must drop the registration once.
TEST(Context, CopiesOfOneCancelFunctionRunAtOnce) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  for (int round = 0; round < 200; ++round) {
    auto [child, cancel] = WithCancel(parent);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, cancel = cancel] {
        ++ready;
        while (ready < 4) {
        }
        cancel();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(child.Err(), ErrCanceled);
    // The parent's state is intact: a new child still registers with it.
    auto [next, cancel_next] = WithCancel(parent);
    EXPECT_FALSE(next.Err());
    cancel_next();
  }
  cancel_parent();
}

}  // namespace
}  // namespace kit
