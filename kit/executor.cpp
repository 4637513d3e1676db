#include "kit/executor.h"

#include <utility>

namespace kit {

Executor::~Executor() { Shutdown(); }

bool Executor::Submit(std::function<void()> task) {
  reap();
  std::lock_guard lk(mu_);
  if (closed_) return false;
  const uint64_t n = ++next_;
  // The thread is registered before it can end: it needs mu_ to move itself
  // to ended_, which this scope holds.
  auto slot = running_.emplace(n, std::thread()).first;
  try {
    slot->second = std::thread([this, n, task = std::move(task)] {
      task();
      std::lock_guard done(mu_);
      auto it = running_.find(n);
      ended_.push_back(std::move(it->second));
      running_.erase(it);
      if (running_.empty()) idle_.notify_all();
    });
  } catch (...) {
    running_.erase(slot);
    throw;
  }
  return true;
}

void Executor::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    ended.swap(ended_);
  }
  // Each of these has left its task; join only waits for its last return.
  // The one exception is the caller's own thread: a task that held the last
  // reference to the executor's owner lets go of it after it has left, and
  // the owner's destructor then runs here. That thread touches the executor
  // no more and ends on its own.
  for (auto& t : ended) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void Executor::Wait() {
  {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return running_.empty(); });
  }
  reap();
}

Executor& Unwaited() {
  static Executor* ex = new Executor();  // lives until exit
  return *ex;
}

void Executor::Shutdown() {
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    idle_.wait(lk, [&] { return running_.empty(); });
  }
  reap();
}

}  // namespace kit
