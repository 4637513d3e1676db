// The write side of a streamed answer or a WebSocket: how much is still on
// its way to the client, so that a writer facing a slow reader waits
// instead of growing the server's memory. Safe from any thread. Not for use
// outside internal/httpx.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "kit/context.h"
#include "kit/mutex.h"

namespace internal::httpx::detail {

// A writer waits while more than this much is still on its way to a client,
// so a slow reader holds a bounded buffer.
inline constexpr size_t kMaxUnsent = 1 << 20;

// Bytes handed to the connection and not yet written, and whether a write
// failed. Every write's callback runs, with an error when the connection
// went away first.
class Flow {
 public:
  void Add(size_t n) {
    kit::MutexLock lk(mu_);
    unsent_ += n;
  }
  void Written(size_t n, bool failed) {
    {
      kit::MutexLock lk(mu_);
      unsent_ -= std::min(n, unsent_);
      broken_ = broken_ || failed;
    }
    cv_.SignalAll();
  }
  bool Broken() const {
    kit::MutexLock lk(mu_);
    return broken_;
  }
  // False once the connection is broken or the request is cancelled.
  bool WaitBelow(size_t limit, const kit::Context& ctx) {
    kit::MutexLock lk(mu_);
    while (!broken_ && unsent_ > limit) {
      if (ctx.Done()) return false;
      cv_.WaitFor(mu_, std::chrono::milliseconds(100));
    }
    return !broken_;
  }

 private:
  mutable kit::Mutex mu_;  // guards unsent_ and broken_
  kit::CondVar cv_;
  size_t unsent_ GUARDED_BY(mu_) = 0;
  bool broken_ GUARDED_BY(mu_) = false;
};

}  // namespace internal::httpx::detail
