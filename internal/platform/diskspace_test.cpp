#include "internal/platform/diskspace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace internal::platform {
namespace {

using namespace std::chrono_literals;

TEST(DiskFullProbe, AsksTheSystemAgainOnlyOnceItsAnswerIsOld) {
  std::atomic<int> asks{0};
  std::atomic<bool> full{false};
  const auto t0 = DiskFullProbe::Clock::now();
  DiskFullProbe probe(
      [&] {
        ++asks;
        return full.load();
      },
      250ms, t0);
  EXPECT_EQ(asks.load(), 1);
  EXPECT_FALSE(probe.Full(t0));

  // The disk fills: the remembered answer stands until it is old.
  full = true;
  EXPECT_FALSE(probe.Full(t0 + 249ms));
  EXPECT_EQ(asks.load(), 1);
  EXPECT_TRUE(probe.Full(t0 + 250ms));
  EXPECT_EQ(asks.load(), 2);

  // Many threads that find the answer old at once: one of them asks.
  full = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        (void)probe.Full(t0 + 600ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(asks.load(), 3);
  EXPECT_FALSE(probe.Full(t0 + 600ms));
}

TEST(DiskFullProbe, AFolderThatCannotBeAskedIsNotFull) {
  DiskFullProbe probe("/nonexistent/folder/of/no/one", 1ms);
  EXPECT_FALSE(probe.Full());
  EXPECT_FALSE(probe.Full(DiskFullProbe::Clock::now() + 1s));
}

}  // namespace
}  // namespace internal::platform
