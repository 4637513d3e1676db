/*
 * Runs job for the indices below n on several threads that draw from one shared counter until it
 * runs out or ctx is done.
 */
#include "kit/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "kit/executor.h"

namespace kit {

void RunBounded(size_t n, size_t limit, const Context& ctx, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      if (ctx.Done()) return;
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      job(i);
    }
  };
  size_t helpers = std::min(limit, n);
  // The caller works too: limit 4 and n 10 give 3 helpers.
  if (helpers > 0) --helpers;
  Executor ex;
  for (size_t t = 0; t < helpers; ++t) {
    try {
      ex.Submit(work);
    } catch (const std::system_error&) {
      break;  // the threads there are, the caller's among them, take the rest
    }
  }
  work();
  ex.Shutdown();
}

}  // namespace kit
