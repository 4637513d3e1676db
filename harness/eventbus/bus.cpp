#include "harness/eventbus/bus.h"

#include <algorithm>

namespace harness::eventbus {

namespace {

bool IsDelta(const core::Event& ev) {
  return ev.Type == core::kEventMessageDelta || ev.Type == core::kEventThinkingDelta;
}

// Whether next, the event of the same instance that follows prev, may be
// joined to it: both deltas of one kind, within the bound.
bool Joinable(const core::Event& prev, const core::Event& next) {
  return IsDelta(prev) && prev.Type == next.Type && prev.Text.size() + next.Text.size() <= kMaxJoinedText;
}

}  // namespace

core::Event& Queue::Item::Own() {
  if (!joined) {
    joined = std::make_shared<core::Event>(*shared);
    shared.reset();
  }
  return *joined;
}

std::shared_ptr<const core::Event> Queue::PopLocked() {
  if (items_.empty()) return nullptr;
  auto ev = items_.front().Take();
  items_.pop_front();
  return ev;
}

bool Queue::JoinLocked(const std::shared_ptr<const core::Event>& ev) {
  if (!IsDelta(*ev)) return false;
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->ev().InstanceID != ev->InstanceID) continue;
    if (!Joinable(it->ev(), *ev)) return false;
    it->Own().Text += ev->Text;
    return true;
  }
  return false;
}

bool Queue::CompactLocked() {
  for (size_t i = 0; i < items_.size(); ++i) {
    const core::Event& prev = items_[i].ev();
    if (!IsDelta(prev)) continue;
    for (size_t j = i + 1; j < items_.size(); ++j) {
      const core::Event& next = items_[j].ev();
      if (next.InstanceID != prev.InstanceID) continue;
      if (!Joinable(prev, next)) break;
      items_[i].Own().Text += next.Text;  // prev is gone from here on
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(j));
      return true;
    }
  }
  return false;
}

kit::Result<std::shared_ptr<const core::Event>> Queue::Receive(const kit::Context& ctx) {
  {
    kit::MutexLock lk(mu_);
    if (auto ev = PopLocked()) return ev;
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
  if (auto ev = PopLocked()) return ev;
  if (closed_) return nullptr;
  return kit::Fail(*ctx.Err());
}

std::shared_ptr<const core::Event> Queue::TryReceive() {
  kit::MutexLock lk(mu_);
  return PopLocked();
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
    if (items_.size() >= kQueueSize) {
      if (JoinLocked(ev)) return;
      if (!CompactLocked()) items_.pop_front();  // a slow receiver loses its oldest
    }
    items_.push_back(Item{std::move(ev), nullptr});
    // A receiver waits only on an empty queue, so only the first event
    // after one needs to wake it.
    if (items_.size() > 1) return;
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
