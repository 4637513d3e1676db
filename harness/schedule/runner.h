// The scheduled-task runner: a background loop that turns due tasks into
// agent runs. It sleeps until the earliest next run of a task that can run
// (no timer at all when there is none), a kick, a step of its wall clock, or
// the end of its context;
// each due task runs on a thread of its own through the Starter. Kick is safe
// from any thread and never blocks; Run is started once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "harness/persist/scheduled_tasks.h"
#include "harness/port/runs.h"
#include "harness/schedule/service.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/executor.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace harness::schedule {

// Starts one agent session and runs it to its end before returning: the new
// instance's id (empty when none was created) and the run's error. The
// instance manager.
using Starter = port::ScheduledStarter;

// What the runner reads of time; tests put in their own.
struct RunnerOptions {
  // The clock of passes and runs; the real one when null.
  std::shared_ptr<const kit::WallClock> clock = kit::RealClock();
  // Waits d unless ctx ends first, and tells whether it ended; the
  // context's WaitFor when unset. Used for the one-second pauses after a
  // failure.
  std::function<bool(const kit::Context& ctx, std::chrono::nanoseconds d)> pause;
  // Told, after each pass, how long the loop will wait (nothing: no timer).
  std::function<void(std::optional<std::chrono::nanoseconds> wait)> on_wait;
};

class Runner : public Alarm, public std::enable_shared_from_this<Runner> {
 public:
  // Puts a signal in the one-slot wake queue unless one is waiting.
  void Kick() override;
  // The start-up repair of the stored tasks (Service::RestoreOnStartup),
  // ahead of Run, so that the first requests already see what the last
  // process left behind repaired. Once it has succeeded, Run does not
  // repair again, which could mark a run that a request began meanwhile
  // as interrupted; after a failure, Run tries again.
  kit::Status Repair(const kit::Context& ctx);
  // Registers as the service's alarm, repairs the stored tasks unless
  // Repair did, then runs passes until ctx ends; returns the context's
  // error once every run it started has ended (the runs share ctx, so they
  // stop with it).
  kit::Status Run(const kit::Context& ctx);
  // One pass: begins every due task that is not in flight here and starts
  // its run on the runner's own threads; returns without waiting for them.
  kit::Status Tick(const kit::Context& ctx);
  // Whether a kick waits for the loop.
  bool Pending();

 private:
  friend kit::Result<std::shared_ptr<Runner>> NewRunner(std::shared_ptr<Service> service,
                                                        std::shared_ptr<Starter> starter, RunnerOptions options);
  Runner() = default;

  // A pass, telling whether a begin failed in it.
  kit::Result<bool> tick(const kit::Context& ctx);
  // A pass and the wait after it.
  std::optional<std::chrono::nanoseconds> sync(const kit::Context& ctx);
  void runOne(const kit::Context& ctx, const persist::ScheduledTask& task);
  bool occupy(const std::string& id);
  void release(const std::string& id);
  kit::Time now() const;
  bool pause(const kit::Context& ctx, std::chrono::nanoseconds d) const;

  std::shared_ptr<Service> service_;
  std::shared_ptr<Starter> starter_;
  RunnerOptions options_;

  kit::Mutex mu_;  // guards in_flight_
  std::set<std::string> in_flight_ GUARDED_BY(mu_);

  std::atomic<bool> repaired_{false};  // the start-up repair has succeeded

  kit::Mutex wake_mu_;  // guards woken_ and stopping_
  kit::CondVar wake_cv_;
  bool woken_ GUARDED_BY(wake_mu_) = false;     // the one-slot wake queue
  bool stopping_ GUARDED_BY(wake_mu_) = false;  // the context of Run has ended

  // The run threads; last, so that it is the first member destroyed.
  kit::Executor runs_;
};

// Fails with "schedule service is required" or "scheduled session starter
// is required".
kit::Result<std::shared_ptr<Runner>> NewRunner(std::shared_ptr<Service> service, std::shared_ptr<Starter> starter,
                                               RunnerOptions options = {});

}  // namespace harness::schedule
