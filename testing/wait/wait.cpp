/*
 * Calls a predicate and sleeps by turns until it holds or a steady-clock deadline passes, so
 * wall-clock changes do not alter the wait.
 */
#include "testing/wait/wait.h"

#include <thread>

namespace testing::wait {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline,
               std::chrono::milliseconds poll) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace testing::wait
