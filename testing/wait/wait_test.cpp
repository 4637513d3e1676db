/*
 * Checks the polling wait with a flag set by another thread, a zero deadline and a condition that
 * never holds.
 */
#include "testing/wait/wait.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace testing::wait {
namespace {

using namespace std::chrono_literals;

TEST(WaitTest, HoldsAsSoonAsAnotherThreadMakesItTrue) {
  std::atomic<bool> set{false};
  std::thread t([&] { set = true; });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }));
  t.join();
}

TEST(WaitTest, AsksOnceMoreAtTheDeadline) {
  int calls = 0;
  // A zero deadline still asks: a condition already true holds.
  EXPECT_TRUE(WaitUntil([&] { return ++calls >= 1; }, 0ms));
  // With 0ms the loop body is never entered, so the one call is the final check after it.
  EXPECT_EQ(calls, 1);
}

TEST(WaitTest, SaysFalseWhenTheConditionNeverHolds) {
  int calls = 0;
  EXPECT_FALSE(WaitUntil([&] { ++calls; return false; }, 30ms, 5ms));
  EXPECT_GE(calls, 2);
}

}  // namespace
}  // namespace testing::wait
