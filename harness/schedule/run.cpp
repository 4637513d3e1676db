// The runner's side of the service: the start-up repair, the due tasks, the
// begin and finish of a run and the earliest next run.
#include <string>

#include "harness/schedule/next.h"
#include "harness/schedule/service.h"
#include "kit/log.h"
#include "kit/text.h"

namespace harness::schedule {

// Runner::tick tests for this error to tell a task whose next run has moved on since it was listed
// from a begin that failed; only the latter slows the next pass.
const kit::Error ErrNotDue("scheduled task is not due");

namespace {

const char* const kRunNowRequired = "now is required";

std::string RunSecond(const kit::Time& t) { return kit::FormatRFC3339(t.UTC()); }

// The mark is stored, so it outlives the process. ListDue and BeginRun turn such a task away until
// FinishRun or RestoreOnStartup replaces the status.
bool TaskRunning(const persist::ScheduledTask& t) { return t.last_status == kStatusRunning; }

// Settles the schedule of an enabled task at start.
kit::Status restoreSchedule(persist::ScheduledTask& t, const kit::Time& now) {
  // For cron the computed time is after now, so the check below returns. A once_at instant may
  // already be past and then goes on to expire.
  if (t.next_run_at.IsZero()) {
    auto n = NextRunAt(t.schedule_kind, t.schedule_expr, t.timezone, now);
    if (!n) return kit::Fail(n.error());
    t.next_run_at = *n;
  }
  if (t.next_run_at > now) return {};
  // Missed slots are not made up: an hourly task due at 09:00 and restored at 12:20 moves straight
  // to 13:00.
  if (t.schedule_kind == kKindCron) {
    auto n = NextRunAt(t.schedule_kind, t.schedule_expr, t.timezone, now);
    if (!n) return kit::Fail(n.error());
    t.next_run_at = *n;
    kit::Log("scheduled task {} skipped missed cron at restart; next {}", t.id, RunSecond(*n));
    return {};
  }
  if (t.schedule_kind == kKindOnceAt) {
    kit::Log("scheduled task {} once_at expired at process restart (was {})", t.id, RunSecond(t.next_run_at));
    t.enabled = false;
    t.next_run_at = kit::Time{};
    // An earlier error is kept, such as the interruption that RestoreOnStartup may have just
    // recorded.
    if (t.last_status != kStatusError) {
      t.last_status = std::string(kStatusError);
      t.last_error = "expired at process restart";
    }
    return {};
  }
  return kit::Fail("schedule_kind must be cron or once_at");
}

// Compares the fields that the repair can change, so untouched tasks are not written. A further
// field changed by the repair must be added here, or its change alone would not be stored.
bool restoreChanged(const persist::ScheduledTask& a, const persist::ScheduledTask& b) {
  return a.enabled != b.enabled || a.last_status != b.last_status || a.last_error != b.last_error ||
         a.next_run_at != b.next_run_at;
}

}  // namespace

// Must come before any run begins, since it takes every "running" task for one cut off by the
// restart. A failed list or update ends it midway, with earlier repairs already stored.
kit::Status Service::RestoreOnStartup(const kit::Context& ctx, const kit::Time& now) {
  if (now.IsZero()) return kit::Fail(kRunNowRequired);
  auto tasks = repo_->List(ctx);
  if (!tasks) return kit::Fail(tasks.error());
  for (const auto& listed : *tasks) {
    persist::ScheduledTask t = listed;
    if (TaskRunning(t)) {
      kit::Log("scheduled task {} interrupted by process restart", t.id);
      t.last_status = std::string(kStatusError);
      t.last_error = "interrupted by process restart";
    }
    if (t.enabled) {
      // A schedule that cannot be settled is recorded on its own task, and the others are still
      // repaired.
      if (auto st = restoreSchedule(t, now); !st) {
        kit::Log("scheduled task {} restore: {}", t.id, st.error());
        t.last_status = std::string(kStatusError);
        t.last_error = st.error().message();
      }
    }
    if (restoreChanged(t, listed)) {
      t.updated_at = now.UTC();
      if (auto st = repo_->Update(ctx, t); !st) return st;
    }
  }
  kick();
  return {};
}

kit::Result<std::vector<persist::ScheduledTask>> Service::ListDue(const kit::Context& ctx, const kit::Time& now) {
  if (now.IsZero()) return kit::Fail(kRunNowRequired);
  auto tasks = repo_->List(ctx);
  if (!tasks) return kit::Fail(tasks.error());
  std::vector<persist::ScheduledTask> due;
  for (auto& t : *tasks) {
    if (!t.enabled || TaskRunning(t)) continue;
    if (t.next_run_at.IsZero()) {
      // Counting from the last run or the creation keeps a slot that has passed since: a daily
      // 09:00 task created at 08:00 and listed at 09:30 is due now, where counting from now would
      // give tomorrow.
      kit::Time from = !t.last_run_at.IsZero() ? t.last_run_at : !t.created_at.IsZero() ? t.created_at : now;
      auto n = NextRunAt(t.schedule_kind, t.schedule_expr, t.timezone, from);
      t.updated_at = now.UTC();
      if (!n) {
        kit::Log("scheduled task {} next: {}", t.id, n.error());
        // The task stays enabled with its next run unset, so later passes try again, while
        // EarliestNext passes over it.
        t.last_status = std::string(kStatusError);
        t.last_error = n.error().message();
        if (auto st = repo_->Update(ctx, t); !st) return kit::Fail(st.error());
        continue;
      }
      t.next_run_at = *n;
      if (auto st = repo_->Update(ctx, t); !st) return kit::Fail(st.error());
    }
    if (!(t.next_run_at > now)) due.push_back(std::move(t));
  }
  return due;
}

// Reads the task afresh, as the caller's list may be old, and stores "running" before the caller
// starts any work. The next run stays as it is until FinishRun.
kit::Result<persist::ScheduledTask> Service::BeginRun(const kit::Context& ctx, std::string_view id,
                                                      const kit::Time& now) {
  if (kit::TrimSpace(id).empty()) return kit::Fail("scheduled task id is required");
  if (now.IsZero()) return kit::Fail(kRunNowRequired);
  auto t = repo_->Get(ctx, id);
  if (!t) return t;
  if (!t->enabled) return kit::Failf("scheduled task {} is disabled", t->id);
  if (TaskRunning(*t)) return kit::Failf("scheduled task {} is already running", t->id);
  if (t->next_run_at.IsZero() || t->next_run_at > now) return kit::Fail(ErrNotDue);
  t->last_status = std::string(kStatusRunning);
  t->last_error.clear();
  t->last_run_at = now.UTC();
  t->updated_at = now.UTC();
  if (auto st = repo_->Update(ctx, *t); !st) return kit::Fail(st.error());
  return t;
}

kit::Status Service::FinishRun(const kit::Context& ctx, std::string_view id, std::string_view instance_id,
                               const std::optional<kit::Error>& run_err, const kit::Time& now) {
  if (kit::TrimSpace(id).empty()) return kit::Fail("scheduled task id is required");
  if (now.IsZero()) return kit::Fail(kRunNowRequired);
  auto t = repo_->Get(ctx, id);
  if (!t) return kit::Fail(t.error());
  if (!instance_id.empty()) t->last_instance_id = std::string(instance_id);
  if (run_err) {
    kit::Log("scheduled task {} run: {}", t->id, *run_err);
    t->last_status = std::string(kStatusError);
    t->last_error = run_err->message();
  } else {
    t->last_status = std::string(kStatusOK);
    t->last_error.clear();
  }
  t->updated_at = now.UTC();
  // A one-off task is spent after one run, failed or not. A cron task disabled during its run only
  // has the result recorded.
  if (t->schedule_kind == kKindOnceAt) {
    t->enabled = false;
    t->next_run_at = kit::Time{};
  } else if (t->enabled) {
    // From the run's start when the clock has stepped back since: the slot
    // just run is never the next one.
    const kit::Time from = t->last_run_at > now ? t->last_run_at : now;
    // Slots that passed during the run are dropped: a five-minute task begun at 09:00 and finished
    // at 09:12 runs next at 09:15.
    auto n = NextRunAt(t->schedule_kind, t->schedule_expr, t->timezone, from);
    if (n) {
      t->next_run_at = *n;
    } else {
      kit::Log("scheduled task {} next after run: {}", t->id, n.error());
      // The run's own error takes precedence; the scheduling error is then only logged.
      if (t->last_status != kStatusError) {
        t->last_status = std::string(kStatusError);
        t->last_error = n.error().message();
      }
    }
  }
  if (auto st = repo_->Update(ctx, *t); !st) return st;
  // Comes after the update, so that the pass it prompts reads the new next run.
  kick();
  return {};
}

// A zero result means that no timer is needed. The time returned may lie before now, which the
// runner turns into a wait of zero.
kit::Result<kit::Time> Service::EarliestNext(const kit::Context& ctx, const kit::Time& now) {
  if (now.IsZero()) return kit::Fail(kRunNowRequired);
  auto tasks = repo_->List(ctx);
  if (!tasks) return kit::Fail(tasks.error());
  kit::Time best;
  for (const auto& t : *tasks) {
    if (!t.enabled || TaskRunning(t) || t.next_run_at.IsZero()) continue;
    if (best.IsZero() || t.next_run_at < best) best = t.next_run_at;
  }
  return best;
}

}  // namespace harness::schedule
