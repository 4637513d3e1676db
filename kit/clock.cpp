#include "kit/clock.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "kit/log.h"

namespace kit {

// The callbacks of a clock's watches. Each runs under mu_, so that a drop
// waits for a callback in progress.
class StepWatchers : public std::enable_shared_from_this<StepWatchers> {
 public:
  std::unique_ptr<StepWatch> Add(std::function<void()> on_step);
  void Notify() {
    MutexLock lk(mu_);
    for (auto& [id, f] : subs_) f();
  }

 private:
  class Watch final : public StepWatch {
   public:
    Watch(std::shared_ptr<StepWatchers> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~Watch() override {
      MutexLock lk(owner_->mu_);
      owner_->subs_.erase(id_);
    }

   private:
    std::shared_ptr<StepWatchers> owner_;
    uint64_t id_;
  };

  Mutex mu_;  // guards next_ and subs_, and is held while a callback runs
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::function<void()>> subs_ GUARDED_BY(mu_);
};

std::unique_ptr<StepWatch> StepWatchers::Add(std::function<void()> on_step) {
  MutexLock lk(mu_);
  const uint64_t id = next_++;
  subs_.emplace(id, std::move(on_step));
  return std::make_unique<Watch>(shared_from_this(), id);
}

namespace {

class NoWatch final : public StepWatch {};

// Sleeps on a realtime timer armed far ahead with TFD_TIMER_CANCEL_ON_SET:
// the kernel cancels it whenever the clock is set, and the read then fails
// with ECANCELED. Started with the first watch; lives for the program.
void WatchRealSteps(const std::shared_ptr<StepWatchers>& watchers) {
  const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
  if (fd < 0) {
    Log("watch wall-clock steps: {}", std::strerror(errno));
    return;
  }
  while (true) {
    itimerspec spec{};
    if (::clock_gettime(CLOCK_REALTIME, &spec.it_value) != 0) break;
    spec.it_value.tv_sec += 365L * 24 * 3600;
    if (::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
      Log("watch wall-clock steps: {}", std::strerror(errno));
      break;
    }
    uint64_t expirations = 0;
    const ssize_t n = ::read(fd, &expirations, sizeof expirations);
    if (n < 0 && errno == ECANCELED) {
      watchers->Notify();
    } else if (n < 0 && errno != EINTR) {
      Log("watch wall-clock steps: {}", std::strerror(errno));
      break;
    }
  }
  ::close(fd);
}

class SystemClock final : public WallClock {
 public:
  Time Now() const override { return kit::Now(); }
  std::unique_ptr<StepWatch> WatchSteps(std::function<void()> on_step) const override {
    auto watch = watchers_->Add(std::move(on_step));
    std::call_once(started_, [w = watchers_] {
      try {
        std::thread([w] { WatchRealSteps(w); }).detach();
      } catch (const std::system_error& e) {
        Log("watch wall-clock steps: {}", e.what());
      }
    });
    return watch;
  }

 private:
  std::shared_ptr<StepWatchers> watchers_ = std::make_shared<StepWatchers>();
  mutable std::once_flag started_;
};

}  // namespace

std::unique_ptr<StepWatch> WallClock::WatchSteps(std::function<void()>) const { return std::make_unique<NoWatch>(); }

std::shared_ptr<const WallClock> RealClock() {
  // Never destroyed: the watching thread may outlive every static.
  static const auto* clock = new std::shared_ptr<const WallClock>(std::make_shared<SystemClock>());
  return *clock;
}

ManualClock::ManualClock() : ManualClock(kit::Now()) {}

ManualClock::ManualClock(Time start) : now_(start), watchers_(std::make_shared<StepWatchers>()) {}

Time ManualClock::Now() const {
  MutexLock lk(mu_);
  return now_;
}

std::unique_ptr<StepWatch> ManualClock::WatchSteps(std::function<void()> on_step) const {
  return watchers_->Add(std::move(on_step));
}

void ManualClock::Set(Time t) {
  {
    MutexLock lk(mu_);
    now_ = t;
  }
  watchers_->Notify();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    MutexLock lk(mu_);
    now_ = now_.Add(d);
  }
  watchers_->Notify();
}

}  // namespace kit
