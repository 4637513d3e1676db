#include "internal/httpx/pool.h"

#include <chrono>

namespace internal::httpx::detail {

void WorkerPool::Stop() {
  kit::MutexLock lk(mu_);
  stopping_ = true;
  cv_.SignalAll();
}

void WorkerPool::Run(std::function<void()> task) {
  kit::MutexLock lk(mu_);
  queue_.push_back(std::move(task));
  if (idle_ > queue_.size() - 1) {
    cv_.Signal();
    return;
  }
  ++threads_;
  lk.Unlock();
  workers_.Submit([self = shared_from_this()] { self->Loop(); });
}

void WorkerPool::Loop() {
  kit::MutexLock lk(mu_);
  for (;;) {
    while (queue_.empty()) {
      if (stopping_) {
        --threads_;
        return;
      }
      ++idle_;
      bool timed_out = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (queue_.empty() && !stopping_ && !timed_out) timed_out = !cv_.WaitUntil(mu_, deadline);
      timed_out = timed_out && queue_.empty() && !stopping_;
      --idle_;
      if (timed_out && queue_.empty() && threads_ > 4) {
        --threads_;
        return;
      }
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.Unlock();
    task();
    lk.Lock();
  }
}

}  // namespace internal::httpx::detail
