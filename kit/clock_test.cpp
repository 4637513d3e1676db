/*
 * Checks that the manual clock moves exactly as told, under several threads too, and reports its
 * steps, and that the real one agrees with kit::Now. No test sleeps.
 */
#include "kit/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kit {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  auto start = Now();
  ManualClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), start.Add(1500ms));
  clock.Set(start);
  EXPECT_EQ(clock.Now(), start);
}

TEST(ClockTest, ManualClockKeepsTheZoneOffsetOfItsStart) {
  // The third field is the zone offset, here 28800 seconds; Advance must carry it along, or the
  // formatted stamps would differ.
  Time start{63900000000, 5, 8 * 3600};
  ManualClock clock(start);
  clock.Advance(1s);
  EXPECT_EQ(clock.Now().offset_sec, 8 * 3600);
  EXPECT_EQ(FormatRFC3339Nano(clock.Now()), FormatRFC3339Nano(start.Add(1s)));
}

TEST(ClockTest, ManualClockAdvancesFromManyThreadsWithoutLosingAStep) {
  auto start = Now();
  ManualClock clock(start);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&clock] {
      for (int i = 0; i < 1000; ++i) {
        clock.Advance(1ms);
        (void)clock.Now();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads take 1000 steps of 1ms each, so 4000ms; an Advance that read and wrote the time
  // under separate locks could lose some.
  EXPECT_EQ(clock.Now(), start.Add(4000ms));
}

TEST(ClockTest, RealClockIsOneInstanceThatFollowsTheMachine) {
  EXPECT_EQ(RealClock(), RealClock());
  auto before = Now();
  auto got = RealClock()->Now();
  EXPECT_GE(got, before);
  EXPECT_LE(got, Now());
}

TEST(ClockTest, ManualClockTellsItsWatchesOfEachStepUntilTheyAreDropped) {
  ManualClock clock;
  std::atomic<int> a{0}, b{0};
  auto watch_a = clock.WatchSteps([&] { ++a; });
  {
    auto watch_b = clock.WatchSteps([&] { ++b; });
    clock.Advance(62min);
    clock.Set(clock.Now().Add(-62min));
  }
  clock.Advance(1s);
  // A step backwards counts too: a saw both Advances and the Set, while b's watch ended with its
  // block, before the third step.
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 2);
  watch_a.reset();
  clock.Advance(1s);
  EXPECT_EQ(a, 3);
}

}  // namespace
}  // namespace kit
