// Bus fans the live events of all agent instances out to the subscribers
// connected at the moment; it stores nothing. Each subscriber has a queue of
// 64 events, so Emit never waits for a receiver. When a queue is full, a new
// text delta (of an answer or of its reasoning) is joined to the event queued
// last for its instance if that is a delta of the same kind; else two queued
// deltas of one instance that follow each other are joined to make room. The
// receiver then gets the same text in fewer events. Only when nothing can be
// joined does the queue drop its oldest event. All operations are safe from
// any thread; the events of one instance, emitted from one thread, reach each
// subscriber in the order they were emitted.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "harness/core/event.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace harness::eventbus {

// Room of each subscriber's queue.
inline constexpr size_t kQueueSize = 64;
// A delta grows by joining only up to this much text, so a subscriber that
// stops reading holds at most kQueueSize of them.
inline constexpr size_t kMaxJoinedText = 64 << 10;

// The receive side of one subscription. Events are shared between all
// receivers and never change after emission.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  // Waits for the next event. Gives the event; nullptr once the queue has
  // been closed and its buffered events received; or the error of ctx when
  // ctx ends first (a default Context waits without limit).
  kit::Result<std::shared_ptr<const core::Event>> Receive(const kit::Context& ctx);
  // The next buffered event without waiting, or nullptr when none is buffered.
  std::shared_ptr<const core::Event> TryReceive();
  // Closed by its unsubscribe function (buffered events may remain).
  bool Closed() const;
  size_t Buffered() const;

 private:
  friend class Bus;
  // One buffered event: the emitted one, shared with the other queues, or
  // one that this queue joined from deltas and alone holds until received.
  struct Item {
    std::shared_ptr<const core::Event> shared;
    std::shared_ptr<core::Event> joined;
    const core::Event& ev() const { return joined ? *joined : *shared; }
    // The event to join to: this queue's own copy, made on first use.
    core::Event& Own();
    std::shared_ptr<const core::Event> Take() { return joined ? std::move(joined) : std::move(shared); }
  };

  // Puts ev in without waiting; when full, joins deltas or else discards
  // the oldest event.
  void Offer(std::shared_ptr<const core::Event> ev);
  void Close();
  std::shared_ptr<const core::Event> PopLocked() REQUIRES(mu_);
  // Joins ev to the delta queued last for its instance when it may follow it
  // there. REQUIRES: the queue is full.
  bool JoinLocked(const std::shared_ptr<const core::Event>& ev) REQUIRES(mu_);
  // Frees a slot by joining the first queued delta that the next event of
  // its instance may follow. REQUIRES: the queue is full.
  bool CompactLocked() REQUIRES(mu_);

  // Guards items_ and closed_; cv_ signals an event put into an empty
  // queue, and the close.
  mutable kit::Mutex mu_;
  kit::CondVar cv_;
  std::deque<Item> items_ GUARDED_BY(mu_);  // at most kQueueSize
  bool closed_ GUARDED_BY(mu_) = false;
};

class Bus : public core::Emitter {
 public:
  Bus();
  // Closes the queues still subscribed.
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  static std::shared_ptr<Bus> New() { return std::make_shared<Bus>(); }

  // Copies ev into every subscribed queue, in subscription order. Never waits.
  void Emit(core::Event ev) override;

  // A new queue and the function that unsubscribes exactly this queue and
  // closes it. Calling the function again does nothing; it stays safe to call
  // after the bus is gone.
  std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe();

  size_t Subscribers() const;

 private:
  struct State {
    // Guards subs. Held while emitting, so that no queue is closed between
    // being picked and receiving the event. Lock order: bus, then queue.
    kit::Mutex mu;
    std::vector<std::shared_ptr<Queue>> subs GUARDED_BY(mu);  // in subscription order
  };
  std::shared_ptr<State> state_;
};

}  // namespace harness::eventbus
