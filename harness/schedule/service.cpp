/*
 * Turns caller input into task rows and keeps the repository and the alarm in step. Create and
 * Update both pass their input through build, which trims it, validates it and computes the next
 * run; Patch merges its fields over the stored row and hands the result to Update. Create, Update
 * and Delete kick the alarm only after the repository has accepted the write, so a refused edit
 * wakes nobody.
 */
#include "harness/schedule/service.h"

#include <utility>

#include "harness/schedule/next.h"
#include "kit/id.h"
#include "kit/text.h"

namespace harness::schedule {

kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<persist::ScheduledTaskRepository> repo) {
  if (!repo) return kit::Fail("scheduled task repository is required");
  return std::shared_ptr<Service>(new Service(std::move(repo)));
}

void Service::SetAlarm(std::shared_ptr<Alarm> alarm) {
  kit::MutexLock lock(mu_);
  alarm_ = std::move(alarm);
}

void Service::SetClock(std::shared_ptr<const kit::WallClock> clock) {
  clock_ = clock ? std::move(clock) : kit::RealClock();
}

kit::Time Service::now() const { return clock_->Now().UTC(); }

// Copies the pointer under the lock and calls Kick outside it, so the mutex is not held while the
// alarm's code runs, and the copy keeps the alarm alive if SetAlarm replaces it meanwhile.
void Service::kick() {
  std::shared_ptr<Alarm> alarm;
  {
    kit::MutexLock lock(mu_);
    alarm = alarm_;
  }
  if (alarm) alarm->Kick();
}

// Sets next only on success. Status, history, model and timestamps stay at their defaults for the
// caller to fill in.
kit::Result<persist::ScheduledTask> Service::build(std::string_view id, const Input& in, const kit::Time& now,
                                                   kit::Time& next) const {
  persist::ScheduledTask t;
  t.id = std::string(id);
  t.title = std::string(kit::TrimSpace(in.title));
  if (t.title.empty()) return kit::Fail("title is required");
  t.goal = std::string(kit::TrimSpace(in.goal));
  if (t.goal.empty()) return kit::Fail("goal is required");
  // Counted after trimming and in code points: 4000 three-byte characters pass although they take
  // 12000 bytes.
  if (kit::RuneCount(t.goal) > kMaxGoalRunes) return kit::Failf("goal must be <= {} characters", kMaxGoalRunes);
  t.schedule_kind = std::string(kit::TrimSpace(in.schedule_kind));
  t.schedule_expr = std::string(kit::TrimSpace(in.schedule_expr));
  // This is also the only check of the kind and the expression, so it runs for disabled tasks too.
  auto n = NextRunAt(t.schedule_kind, t.schedule_expr, kTimezone, now);
  if (!n) return kit::Fail(n.error());
  next = *n;
  t.workspace = std::string(kit::TrimSpace(in.workspace));
  t.enabled = in.enabled;
  t.timezone = std::string(kTimezone);
  return t;
}

kit::Result<std::vector<persist::ScheduledTask>> Service::List(const kit::Context& ctx) { return repo_->List(ctx); }

kit::Result<persist::ScheduledTask> Service::Get(const kit::Context& ctx, std::string_view id) {
  if (kit::TrimSpace(id).empty()) return kit::Fail("scheduled task id is required");
  return repo_->Get(ctx, id);
}

kit::Result<persist::ScheduledTask> Service::Create(const kit::Context& ctx, const Input& in) {
  const kit::Time at = now();
  kit::Time next;
  auto t = build("", in, at, next);
  if (!t) return t;
  t->id = kit::NewID();
  t->last_status = std::string(kStatusIdle);
  t->next_run_at = next;
  t->created_at = at;
  t->updated_at = at;
  if (auto st = repo_->Create(ctx, *t); !st) return kit::Fail(st.error());
  kick();
  return t;
}

kit::Result<persist::ScheduledTask> Service::Update(const kit::Context& ctx, std::string_view id, const Input& in) {
  if (kit::TrimSpace(id).empty()) return kit::Fail("scheduled task id is required");
  auto stored = repo_->Get(ctx, id);
  if (!stored) return stored;
  const kit::Time at = now();
  kit::Time next;
  auto t = build(stored->id, in, at, next);
  if (!t) return t;
  // build knows nothing of these fields, and the update writes the whole row, so one left out here
  // would be blanked in the store.
  t->created_at = stored->created_at;
  t->last_run_at = stored->last_run_at;
  t->last_status = stored->last_status;
  t->last_error = stored->last_error;
  t->last_instance_id = stored->last_instance_id;
  t->model_id = stored->model_id;
  // build has trimmed both values, so added outer spaces are no change. An unchanged schedule
  // keeps its next run even when that has passed, so renaming a due task does not skip its run.
  bool schedule_changed = t->schedule_kind != stored->schedule_kind || t->schedule_expr != stored->schedule_expr;
  t->next_run_at = schedule_changed ? next : stored->next_run_at;
  t->updated_at = at;
  if (auto st = repo_->Update(ctx, *t); !st) return kit::Fail(st.error());
  kick();
  return t;
}

kit::Result<persist::ScheduledTask> Service::Patch(const kit::Context& ctx, std::string_view id,
                                                   const schedule::Patch& p) {
  if (kit::TrimSpace(id).empty()) return kit::Fail("scheduled task id is required");
  if (!p.title && !p.goal && !p.enabled && !p.schedule_kind && !p.schedule_expr && !p.workspace) {
    return kit::Fail("at least one field is required to update");
  }
  auto stored = repo_->Get(ctx, id);
  if (!stored) return stored;
  Input in{stored->title,         stored->goal,          stored->enabled,
           stored->schedule_kind, stored->schedule_expr, stored->workspace};
  // A field that is present but empty still replaces the stored one: it clears the workspace,
  // while an empty title is then refused by build.
  if (p.title) in.title = *p.title;
  if (p.goal) in.goal = *p.goal;
  if (p.enabled) in.enabled = *p.enabled;
  if (p.schedule_kind) in.schedule_kind = *p.schedule_kind;
  if (p.schedule_expr) in.schedule_expr = *p.schedule_expr;
  if (p.workspace) in.workspace = *p.workspace;
  return Update(ctx, id, in);
}

kit::Status Service::Delete(const kit::Context& ctx, std::string_view id) {
  if (kit::TrimSpace(id).empty()) return kit::Fail("scheduled task id is required");
  if (auto st = repo_->Delete(ctx, id); !st) return st;
  kick();
  return {};
}

}  // namespace harness::schedule
