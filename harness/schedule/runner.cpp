#include "harness/schedule/runner.h"

#include <algorithm>

#include "kit/log.h"

namespace harness::schedule {

namespace {

constexpr std::chrono::nanoseconds kRunnerRetry = std::chrono::seconds(1);
// Waits beyond a century are taken as a century, so that the deadline of
// the timer stays within the clock's range.
constexpr std::chrono::nanoseconds kRunnerLongestWait = std::chrono::hours(24 * 365 * 100);

}  // namespace

kit::Result<std::shared_ptr<Runner>> NewRunner(std::shared_ptr<Service> service, std::shared_ptr<Starter> starter,
                                               RunnerOptions options) {
  if (!service) return kit::Fail("schedule service is required");
  if (!starter) return kit::Fail("scheduled session starter is required");
  auto r = std::shared_ptr<Runner>(new Runner());
  r->service_ = std::move(service);
  r->starter_ = std::move(starter);
  r->options_ = std::move(options);
  if (!r->options_.clock) r->options_.clock = kit::RealClock();
  return r;
}

kit::Time Runner::now() const { return options_.clock->Now().UTC(); }

bool Runner::pause(const kit::Context& ctx, std::chrono::nanoseconds d) const {
  if (options_.pause) return options_.pause(ctx, d);
  return ctx.WaitFor(d);
}

void Runner::Kick() {
  kit::MutexLock lock(wake_mu_);
  if (woken_) return;
  woken_ = true;
  wake_cv_.SignalAll();
}

bool Runner::Pending() {
  kit::MutexLock lock(wake_mu_);
  return woken_;
}

bool Runner::occupy(const std::string& id) {
  kit::MutexLock lock(mu_);
  return in_flight_.insert(id).second;
}

void Runner::release(const std::string& id) {
  kit::MutexLock lock(mu_);
  in_flight_.erase(id);
}

kit::Status Runner::Repair(const kit::Context& ctx) {
  if (!ctx) return kit::Fail("context is required");
  if (repaired_) return {};
  auto st = service_->RestoreOnStartup(ctx, now());
  if (st) repaired_ = true;
  return st;
}

kit::Status Runner::Run(const kit::Context& ctx) {
  if (!ctx) return kit::Fail("context is required");
  service_->SetAlarm(shared_from_this());
  struct ClearAlarm {
    Service* service;
    ~ClearAlarm() { service->SetAlarm(nullptr); }
  } clear_alarm{service_.get()};
  // The waits below run on the steady clock towards a wall time: a step of
  // the wall clock (a suspend, an NTP step) makes a pass at once, which
  // reads the time again.
  auto steps = options_.clock->WatchSteps([this] { Kick(); });
  {
    kit::MutexLock lock(wake_mu_);
    stopping_ = false;
  }
  auto on_done = ctx.OnDone([this] {
    kit::MutexLock lock(wake_mu_);
    stopping_ = true;
    wake_cv_.SignalAll();
  });

  while (true) {
    auto st = Repair(ctx);
    if (st) break;
    if (auto err = ctx.Err()) return kit::Fail(*err);
    kit::Log("restore scheduled tasks: {}", st.error());
    if (pause(ctx, kRunnerRetry)) return kit::Fail(*ctx.Err());
  }

  while (true) {
    auto wait = sync(ctx);
    if (options_.on_wait) options_.on_wait(wait);
    kit::MutexLock lock(wake_mu_);
    if (wait) {
      const auto deadline = std::chrono::steady_clock::now() + std::min(*wait, kRunnerLongestWait);
      while (!woken_ && !stopping_) {
        if (!wake_cv_.WaitUntil(wake_mu_, deadline)) break;
      }
    } else {
      while (!woken_ && !stopping_) wake_cv_.Wait(wake_mu_);
    }
    if (stopping_) break;
    woken_ = false;
  }
  runs_.Wait();
  auto err = ctx.Err();
  return kit::Fail(err ? *err : kit::ErrCanceled);
}

std::optional<std::chrono::nanoseconds> Runner::sync(const kit::Context& ctx) {
  auto pass = tick(ctx);
  if (!pass) {
    if (!ctx.Done()) kit::Log("schedule sync: {}", pass.error());
    return kRunnerRetry;
  }
  auto at = now();
  auto next = service_->EarliestNext(ctx, at);
  if (!next) {
    if (!ctx.Done()) kit::Log("schedule sync: {}", next.error());
    return kRunnerRetry;
  }
  std::optional<std::chrono::nanoseconds> wait;
  if (!next->IsZero()) wait = std::max(next->Instant() - at.Instant(), std::chrono::nanoseconds::zero());
  // A due task that could not begin stays due: pace the passes as after a
  // failed one instead of spinning on it.
  if (*pass && wait && *wait < kRunnerRetry) wait = kRunnerRetry;
  return wait;
}

kit::Status Runner::Tick(const kit::Context& ctx) {
  auto pass = tick(ctx);
  if (!pass) return kit::Fail(pass.error());
  return {};
}

kit::Result<bool> Runner::tick(const kit::Context& ctx) {
  if (!ctx) return kit::Fail("context is required");
  if (auto err = ctx.Err()) return kit::Fail(*err);
  auto due = service_->ListDue(ctx, now());
  if (!due) return kit::Fail(due.error());
  bool begin_failed = false;
  for (const auto& t : *due) {
    if (!occupy(t.id)) continue;
    // Listed before a run of it ended, which moved its next run on.
    auto begun = service_->BeginRun(ctx, t.id, now());
    if (!begun && begun.error().Is(ErrNotDue)) {
      release(t.id);
      continue;
    }
    if (!begun) {
      kit::Log("begin scheduled task {}: {}", t.id, begun.error());
      release(t.id);
      begin_failed = true;
      continue;
    }
    // A run holds the runner (and through it the service and the starter),
    // so nothing it touches is freed while it goes on.
    if (!runs_.Submit([self = shared_from_this(), ctx, task = std::move(*begun)] { self->runOne(ctx, task); })) {
      release(t.id);
    }
  }
  return begin_failed;
}

void Runner::runOne(const kit::Context& ctx, const persist::ScheduledTask& task) {
  struct Release {
    Runner* r;
    const std::string& id;
    ~Release() { r->release(id); }
  } release_on_exit{this, task.id};

  auto [instance_id, run] =
      starter_->StartScheduled(ctx, "schedule:" + task.title, task.goal, task.workspace, task.model_id, task.id);
  std::optional<kit::Error> run_err;
  if (!run) run_err = run.error();
  auto fin = service_->FinishRun(ctx, task.id, instance_id, run_err, now());
  // A passing storage error must not leave the task "running" until the next
  // start: try twice more, a second apart, each with a context of its own,
  // unless the runner is stopping.
  for (int retry = 0; !fin && retry < 2; ++retry) {
    kit::Log("finish scheduled task {}: {}", task.id, fin.error());
    if (ctx.Done() || pause(ctx, kRunnerRetry)) return;
    fin = service_->FinishRun(kit::Context::Background(), task.id, instance_id, run_err, now());
  }
  if (!fin) kit::Log("finish scheduled task {}: {}", task.id, fin.error());
}

}  // namespace harness::schedule
