#include "kit/clock.h"

namespace kit {
namespace {

class SystemClock final : public WallClock {
 public:
  Time Now() const override { return kit::Now(); }
};

}  // namespace

std::shared_ptr<const WallClock> RealClock() {
  static const std::shared_ptr<const WallClock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock() : ManualClock(kit::Now()) {}

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::Now() const {
  MutexLock lk(mu_);
  return now_;
}

void ManualClock::Set(Time t) {
  MutexLock lk(mu_);
  now_ = t;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  MutexLock lk(mu_);
  now_ = now_.Add(d);
}

}  // namespace kit
