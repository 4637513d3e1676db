// The threads that run the server's request chains. A task never waits for
// a free worker: when none is idle a new one starts, and idle workers beyond
// a few leave. Workers share the pool, so it outlives the server until the
// last one ends; the pool's executor owns their threads, and the last to
// end lets it go. Run and Stop may be called from any thread. Not for use
// outside internal/httpx.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "kit/mutex.h"

#include "kit/executor.h"

namespace internal::httpx::detail {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // Idle workers leave; busy ones leave after their task.
  void Stop();
  void Run(std::function<void()> task);

 private:
  void Loop();

  kit::Mutex mu_;  // guards queue_, idle_, threads_, stopping_
  kit::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t threads_ GUARDED_BY(mu_) = 0;
  kit::Executor workers_;
};

}  // namespace internal::httpx::detail
