/*
 * Queues each task for an idle thread or starts a new one, which takes tasks in order until it may
 * leave.
 */
#include "internal/httpx/pool.h"

#include <chrono>

namespace internal::httpx::detail {

void WorkerPool::Stop() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  cv_.notify_all();
}

void WorkerPool::Run(std::function<void()> task) {
  std::unique_lock lk(mu_);
  queue_.push_back(std::move(task));
  // A notified worker stays in idle_ until it wakes: with idle_ 1 and two tasks queued, 1 > 1
  // fails and a thread starts.
  if (idle_ > queue_.size() - 1) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  lk.unlock();
  workers_.Submit([self = shared_from_this()] { self->Loop(); });
}

void WorkerPool::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (queue_.empty()) {
      // Looked at only once the queue is empty, so tasks already queued still run after Stop.
      if (stopping_) {
        --threads_;
        return;
      }
      ++idle_;
      bool timed_out =
          !cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (timed_out && queue_.empty() && threads_ > 4) {
        --threads_;
        return;
      }
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task();
    lk.lock();
  }
}

}  // namespace internal::httpx::detail
