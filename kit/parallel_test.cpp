/*
 * Runs small jobs that record what happened to them, then checks the records once RunBounded has
 * returned. The cases cover the bound, the order of results, an ended context and the calling
 * thread.
 */
#include "kit/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kit {
namespace {

TEST(RunBounded, ReachesTheBoundNeverPassesItAndKeepsResultsInInputOrder) {
  // Each of the first three jobs waits until three run at once, which only
  // a bound of three lets happen.
  constexpr size_t kLimit = 3;
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0, peak = 0, met = 0;
  bool all_met = true;
  std::vector<size_t> out(40);
  RunBounded(out.size(), kLimit, Context::Background(), [&](size_t i) {
    {
      std::unique_lock lk(mu);
      peak = std::max(peak, ++running);
      if (i < kLimit) {
        ++met;
        cv.notify_all();
        // Waiting lets go of mu, so the other jobs can enter and count themselves; after 30
        // seconds it gives false and the test fails instead of hanging.
        all_met &= cv.wait_for(lk, std::chrono::seconds(30), [&] { return met == kLimit; });
      }
    }
    // Needs no lock, as each job writes an element of its own.
    out[i] = i * i;
    std::lock_guard lk(mu);
    --running;
  });
  EXPECT_TRUE(all_met);
  EXPECT_EQ(peak, kLimit);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * i);
}

TEST(RunBounded, TakesNoJobOnceTheContextEndedButFinishesTheTakenOnes) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<int> ran(10, 0);
  RunBounded(ran.size(), 1, ctx, [&, cancel = cancel](size_t i) {
    if (i == 3) cancel();
    ran[i] = 1;
  });
  // Job 3 cancels while it runs yet still writes its 1; job 4 is not taken.
  EXPECT_EQ(ran, (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));

  bool any = false;
  // This context has already ended, so not even job 0 starts.
  RunBounded(5, 4, ctx, [&](size_t) { any = true; });
  EXPECT_FALSE(any);
}

TEST(RunBounded, ABoundOfOneRunsEveryJobOnTheCallingThread) {
  std::vector<std::thread::id> ids(6);
  RunBounded(ids.size(), 1, Context(), [&](size_t i) { ids[i] = std::this_thread::get_id(); });
  for (const auto& id : ids) EXPECT_EQ(id, std::this_thread::get_id());
  RunBounded(0, 4, Context(), [](size_t) { ADD_FAILURE() << "no job to run"; });
}

}  // namespace
}  // namespace kit
