// Where services read the time of day. A service that decides by time (an
// expiry, an updated-at stamp, a schedule, a backoff, a cache's age) holds a
// WallClock handed to it, the real one by default, so that a test moves time
// with a ManualClock instead of sleeping. (kit::Clock, in context.h, is the
// steady clock of deadlines; this one tells the date.)
//
// Thread safety: Now may be called from any thread at once on either clock;
// ManualClock's Set and Advance too.
#pragma once

#include <chrono>
#include <memory>

#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace kit {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // The current time in the machine's local zone, as kit::Now.
  virtual Time Now() const = 0;
};

// The machine's clock; the one instance lives for the whole program.
std::shared_ptr<const WallClock> RealClock();

// A clock that moves only when told. It starts at the real time of its
// making, so that stamps it gives look like the machine's.
class ManualClock final : public WallClock {
 public:
  ManualClock();
  explicit ManualClock(Time start);

  Time Now() const override;
  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable Mutex mu_;
  Time now_ GUARDED_BY(mu_);
};

}  // namespace kit
