// Where services read the time of day. A service that decides by time (an
// expiry, an updated-at stamp, a schedule, a backoff, a cache's age) holds a
// WallClock handed to it, the real one by default, so that a test moves time
// with a ManualClock instead of sleeping. (kit::Clock, in context.h, is the
// steady clock of deadlines; this one tells the date.)
//
// A wall clock can be stepped (an NTP step, a date set by hand, a resume from
// suspend): whoever sleeps on the steady clock towards a wall time watches the
// steps and wakes on one.
//
// Thread safety: Now and WatchSteps may be called from any thread at once on
// either clock; ManualClock's Set and Advance too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace kit {

// A watch of a clock's steps; dropping it ends the watch. Once the drop has
// returned, its callback is not running and is never called again.
class StepWatch {
 public:
  virtual ~StepWatch() = default;
};

class StepWatchers;

class WallClock {
 public:
  virtual ~WallClock() = default;
  // The current time in the machine's local zone, as kit::Now.
  virtual Time Now() const = 0;
  // Calls on_step, on a thread of the clock's, each time the clock is set
  // instead of running on, until the returned watch is dropped. on_step must
  // not block and must not make or drop a watch of the same clock. A clock
  // that is never stepped never calls it (the default).
  virtual std::unique_ptr<StepWatch> WatchSteps(std::function<void()> on_step) const;
};

// The machine's clock; the one instance lives for the whole program. Its
// steps are seen through a realtime timer that the kernel cancels when the
// clock is set (and on a resume from suspend).
std::shared_ptr<const WallClock> RealClock();

// A clock that moves only when told; each Set and Advance is a step. It
// starts at the real time of its making, so that stamps it gives look like
// the machine's.
class ManualClock final : public WallClock {
 public:
  ManualClock();
  explicit ManualClock(Time start);

  Time Now() const override;
  std::unique_ptr<StepWatch> WatchSteps(std::function<void()> on_step) const override;
  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable Mutex mu_;
  Time now_ GUARDED_BY(mu_);
  std::shared_ptr<StepWatchers> watchers_;
};

}  // namespace kit
