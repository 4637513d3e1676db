#include "harness/eventbus/bus.h"

#include <algorithm>

namespace harness::eventbus {

kit::Result<std::shared_ptr<const core::Event>> Queue::Receive(const kit::Context& ctx) {
  {
    kit::MutexLock lk(mu_);
    if (!items_.empty()) {
      auto ev = std::move(items_.front());
      items_.pop_front();
      return ev;
    }
    if (closed_) return nullptr;
  }
  // Wake the wait below when ctx ends. The callback may outlive this call on
  // the cancelling thread, so it keeps the queue alive itself.
  kit::Context::Registration reg;
  if (ctx) {
    reg = ctx.OnDone([self = shared_from_this()] {
      kit::MutexLock lk(self->mu_);
      self->cv_.SignalAll();
    });
  }
  kit::MutexLock lk(mu_);
  while (items_.empty() && !closed_ && !(ctx && ctx.Done())) cv_.Wait(mu_);
  if (!items_.empty()) {
    auto ev = std::move(items_.front());
    items_.pop_front();
    return ev;
  }
  if (closed_) return nullptr;
  return kit::Fail(*ctx.Err());
}

std::shared_ptr<const core::Event> Queue::TryReceive() {
  kit::MutexLock lk(mu_);
  if (items_.empty()) return nullptr;
  auto ev = std::move(items_.front());
  items_.pop_front();
  return ev;
}

bool Queue::Closed() const {
  kit::MutexLock lk(mu_);
  return closed_;
}

size_t Queue::Buffered() const {
  kit::MutexLock lk(mu_);
  return items_.size();
}

void Queue::Offer(std::shared_ptr<const core::Event> ev) {
  {
    kit::MutexLock lk(mu_);
    if (closed_) return;
    if (items_.size() >= kQueueSize) items_.pop_front();  // a slow receiver loses its oldest
    items_.push_back(std::move(ev));
  }
  cv_.SignalAll();
}

void Queue::Close() {
  {
    kit::MutexLock lk(mu_);
    closed_ = true;
  }
  cv_.SignalAll();
}

Bus::Bus() : state_(std::make_shared<State>()) {}

Bus::~Bus() {
  kit::MutexLock lk(state_->mu);
  for (auto& q : state_->subs) q->Close();
  state_->subs.clear();
}

void Bus::Emit(core::Event ev) {
  kit::MutexLock lk(state_->mu);
  if (state_->subs.empty()) return;
  auto shared = std::make_shared<const core::Event>(std::move(ev));
  for (auto& q : state_->subs) q->Offer(shared);
}

std::pair<std::shared_ptr<Queue>, std::function<void()>> Bus::Subscribe() {
  auto q = std::make_shared<Queue>();
  {
    kit::MutexLock lk(state_->mu);
    state_->subs.push_back(q);
  }
  std::weak_ptr<State> weak = state_;
  auto unsubscribe = [weak, q] {
    auto st = weak.lock();
    if (!st) {
      q->Close();  // the bus is gone and closed its queues already
      return;
    }
    kit::MutexLock lk(st->mu);
    auto it = std::find(st->subs.begin(), st->subs.end(), q);
    if (it == st->subs.end()) return;
    st->subs.erase(it);
    q->Close();
  };
  return {q, unsubscribe};
}

size_t Bus::Subscribers() const {
  kit::MutexLock lk(state_->mu);
  return state_->subs.size();
}

}  // namespace harness::eventbus
