// Bus fans the live events of all agent instances out to the subscribers
// connected at the moment; it stores nothing. Each subscriber has a queue of
// 64 events that drops its oldest event when full, so Emit never waits for a
// receiver. All operations are safe from any thread; events from one thread
// reach each subscriber in the order they were emitted.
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
  // Puts ev in without waiting, discarding the oldest event when full.
  void Offer(std::shared_ptr<const core::Event> ev);
  void Close();

  // Guards items_ and closed_; cv_ signals a change of either.
  mutable kit::Mutex mu_;
  kit::CondVar cv_;
  std::deque<std::shared_ptr<const core::Event>> items_;  // at most kQueueSize
  bool closed_ = false;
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
    std::vector<std::shared_ptr<Queue>> subs;  // in subscription order
  };
  std::shared_ptr<State> state_;
};

}  // namespace harness::eventbus
