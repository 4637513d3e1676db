// A live change hub: it fans small change records out to the subscribers
// present at the moment and keeps no history. Each subscriber has a queue of
// 64 records; a publisher never waits, and a record that does not fit a
// subscriber's queue is dropped for that subscriber alone (the new record,
// not the oldest), with one call of the hub's drop function. All operations
// are safe from any thread; records reach each subscriber in the order the
// publishers took the hub's lock.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace kit {

inline constexpr size_t kHubQueueSize = 64;

// The read end of one subscription.
template <class T>
class HubQueue : public std::enable_shared_from_this<HubQueue<T>> {
 public:
  // Waits for the next record. Gives the record; nullopt once the queue has
  // been closed and its buffered records received; or the error of ctx when
  // ctx ends first (a default Context waits without limit).
  Result<std::optional<T>> Receive(const Context& ctx) {
    {
      MutexLock lk(mu_);
      if (auto r = PopLocked()) return r;
      if (closed_) return std::optional<T>();
    }
    // The callback may run on the cancelling thread after this call has
    // returned, so it keeps the queue alive itself.
    Context::Registration reg;
    if (ctx) {
      reg = ctx.OnDone([self = this->shared_from_this()] {
        MutexLock lk(self->mu_);
        self->cv_.SignalAll();
      });
    }
    MutexLock lk(mu_);
    while (items_.empty() && !closed_ && !(ctx && ctx.Done())) cv_.Wait(mu_);
    if (auto r = PopLocked()) return r;
    if (closed_) return std::optional<T>();
    return Fail(*ctx.Err());
  }

  // The next buffered record without waiting.
  std::optional<T> TryReceive() {
    MutexLock lk(mu_);
    return PopLocked();
  }

  bool Closed() const {
    MutexLock lk(mu_);
    return closed_;
  }

  size_t Buffered() const {
    MutexLock lk(mu_);
    return items_.size();
  }

  // False when the queue is full or closed. Never waits.
  bool TryPush(const T& rec) {
    {
      MutexLock lk(mu_);
      if (closed_ || items_.size() >= kHubQueueSize) return false;
      items_.push_back(rec);
    }
    cv_.SignalAll();
    return true;
  }

  void Close() {
    {
      MutexLock lk(mu_);
      closed_ = true;
    }
    cv_.SignalAll();
  }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> r(std::move(items_.front()));
    items_.pop_front();
    return r;
  }

  // Guards items_ and closed_; cv_ signals a change of either.
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);  // at most kHubQueueSize
  bool closed_ GUARDED_BY(mu_) = false;
};

template <class T>
class Hub {
 public:
  using Queue = HubQueue<T>;
  using Cancel = std::function<void()>;
  // Called under the hub's lock for each record a full queue refused.
  using DropFunc = std::function<void(const T&)>;

  explicit Hub(DropFunc on_drop = nullptr) : state_(std::make_shared<State>()) {
    state_->on_drop = std::move(on_drop);
  }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new queue and the function that removes exactly this queue from the
  // hub and then closes it. A second call of the function does nothing, and
  // it stays safe to call after the hub is gone.
  std::pair<std::shared_ptr<Queue>, Cancel> Subscribe() {
    auto q = std::make_shared<Queue>();
    {
      MutexLock lk(state_->mu);
      state_->subs.push_back(q);
    }
    Cancel cancel = [weak_state = std::weak_ptr<State>(state_), weak_q = std::weak_ptr<Queue>(q)] {
      std::shared_ptr<Queue> sq = weak_q.lock();
      if (!sq) return;
      if (auto st = weak_state.lock()) {
        MutexLock lk(st->mu);
        std::erase(st->subs, sq);
      }
      sq->Close();
    };
    return {q, std::move(cancel)};
  }

  // Offers rec to every subscribed queue without waiting.
  void Publish(const T& rec) {
    MutexLock lk(state_->mu);
    for (const auto& q : state_->subs) {
      if (!q->TryPush(rec) && state_->on_drop) state_->on_drop(rec);
    }
  }

  size_t Subscribers() const {
    MutexLock lk(state_->mu);
    return state_->subs.size();
  }

 private:
  struct State {
    // Guards subs. Held for the whole fan-out, so that a queue leaves subs
    // before it is closed and no push reaches a closed queue.
    Mutex mu;
    std::vector<std::shared_ptr<Queue>> subs GUARDED_BY(mu);
    DropFunc on_drop;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kit
