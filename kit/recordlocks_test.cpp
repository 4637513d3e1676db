#include "kit/recordlocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Read, work, write back: with the record's lock held over the span no
// increment is lost, while other records go on meanwhile.
TEST(RecordLocks, ASpanUnderTheRecordLockLosesNoWriteOfThatRecord) {
  kit::RecordLocks locks;
  int a = 0, b = 0;  // guarded by the record locks "a" and "b"
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto held = locks.Lock(t % 2 == 0 ? "a" : "b");
        int& v = t % 2 == 0 ? a : b;
        int read = v;
        std::this_thread::yield();
        v = read + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(a, 2000);
  EXPECT_EQ(b, 2000);
}

TEST(RecordLocks, AnotherRecordIsFreeWhileOneIsHeldAndAReleasedKeyCanBeTakenAgain) {
  kit::RecordLocks locks;
  auto held = locks.Lock("page-1");
  std::atomic<bool> other{false};
  std::thread([&] {
    auto h = locks.Lock("page-2");
    other = true;
  }).join();
  EXPECT_TRUE(other.load());
  { auto moved = std::move(held); }
  std::thread([&] { auto again = locks.Lock("page-1"); }).join();
}

}  // namespace
