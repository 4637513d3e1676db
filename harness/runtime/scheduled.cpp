// Scheduled and onboarding runs, and the sub-agent scheduler's host view.
#include "harness/runtime/runtime.h"
#include "harness/workspace/workspace.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/text.h"

namespace harness::runtime {

// Makes an instance that already holds its first user message, makes it known, announces the
// message and stores it, but does not run it. Workspace and model are resolved first, so a bad one
// fails before a session exists.
kit::Result<std::shared_ptr<core::Session>> Runtime::newInstance(const kit::Context& ctx, std::string_view workspace,
                                                                 std::string_view model_id, const std::string& title,
                                                                 const std::string& role, const std::string& label,
                                                                 const std::string& text) {
  // Drawn first because resolving the workspace takes the id.
  auto id = core::NewID();
  auto path = resolveWorkspace(ctx, workspace, id);
  if (!path) return kit::Fail(path.error());
  auto ws = workspace::Open(*path);
  if (!ws) return kit::Fail(ws.error());
  auto cfg = resolveModel(ctx, model_id);
  if (!cfg) return kit::Fail(cfg.error());
  core::Message msg;
  msg.ID = core::NewID();
  msg.Role = core::kMessageUser;
  msg.Content = text;
  msg.Time = clock_->Now();
  auto s = std::make_shared<core::Session>();
  s->ID = id;
  s->Create();
  s->Role = role;
  {
    // Not shared yet: the lock is free, and lets the analysis check the fields.
    kit::ScopedLock lk(*s);
    s->Workspace = ws->Root;
    s->ModelID = cfg->ID;
    s->Model = cfg->Model;
    s->Title = title;
    s->Label = label;
    s->CreatedAt = msg.Time;
    s->UpdatedAt = msg.Time;
    s->Messages.push_back(msg);
  }
  {
    kit::MutexLock lock(sessionsLock());
    // Entered before the event goes out, so that a receiver of the message can already look the
    // instance up.
    sessions_[id] = s;
  }
  core::Event ev;
  ev.Type = core::kEventMessage;
  ev.InstanceID = id;
  ev.Time = msg.Time;
  ev.Message = msg;
  emit(std::move(ev));
  // An instance that cannot be stored is taken out of the map again, so a failed call leaves none
  // behind.
  if (auto st = persist(s); !st) {
    kit::MutexLock lock(sessionsLock());
    sessions_.erase(id);
    return kit::Fail(st.error());
  }
  return s;
}

// Runs the loop on the caller's thread and returns when it ends. An empty id means that no
// instance was kept; an id with an error means that the run or the final store failed.
std::pair<std::string, kit::Status> Runtime::StartScheduled(const kit::Context& ctx, std::string_view title,
                                                            std::string_view goal, std::string_view workspace,
                                                            std::string_view model_id, std::string_view label) {
  if (!ctx) return {"", kit::Failf("context is required")};
  if (auto err = ctx.Err()) return {"", kit::Fail(*err)};
  auto t = std::string(kit::TrimSpace(title));
  auto g = std::string(kit::TrimSpace(goal));
  if (t.empty()) return {"", kit::Failf("scheduled title is required")};
  if (g.empty()) return {"", kit::Failf("scheduled goal is required")};
  auto sr = newInstance(ctx, workspace, model_id, t, core::kRoleScheduled, std::string(kit::TrimSpace(label)), g);
  if (!sr) return {"", kit::Fail(sr.error())};
  auto s = *sr;
  // A child context: the tracked cancel ends this run without ending the caller's context, while a
  // cancel of the caller still reaches the run.
  auto [run_ctx, cancel] = kit::WithCancel(ctx);
  uint64_t run = track(s->ID, cancel);
  Start st;
  st.UserText = g;
  kit::Status res;
  // An exception becomes a failed status, so that the store, the untracking and the cancel below
  // still happen.
  try {
    res = loop_->Run(run_ctx, s, st);
  } catch (const std::exception& e) {
    res = kit::Failf("{}", e.what());
  }
  // A cancelled run is not logged as a failure, but its error is still returned.
  if (!res && !run_ctx.Done()) kit::Log("scheduled loop {}: {}", s->ID, res.error().message());
  // Stored after a failed run too, so that what the run left in the instance is kept.
  auto p = persist(s);
  if (!p) kit::Log("persist scheduled {}: {}", s->ID, p.error().message());
  untrack(s->ID, run);
  cancel();
  // The loop's error comes before a store error, which in that case is only logged.
  if (!res) return {s->ID, res};
  if (!p) return {s->ID, p};
  return {s->ID, {}};
}

kit::Result<core::SnapshotInstance> Runtime::StartOnboarding(std::string_view workspace, std::string_view model_id,
                                                             std::string_view title, std::string_view kickoff) {
  auto t = std::string(kit::TrimSpace(title));
  auto k = std::string(kit::TrimSpace(kickoff));
  if (t.empty()) return kit::Failf("onboarding title is required");
  if (k.empty()) return kit::Failf("onboarding kickoff is required");
  // A background context, since the instance is not bound to the lifetime of any caller.
  auto sr = newInstance(kit::Context::Background(), workspace, model_id, t, core::kRoleOnboarding, "", k);
  if (!sr) return kit::Fail(sr.error());
  Start st;
  st.UserText = k;
  start(*sr, std::move(st));
  return (*sr)->ListItem();
}

// Returns the active onboarding instance updated last, or false when there is none. Of two with
// equal times the first one met stays, as the comparison is strict.
std::pair<core::SnapshotInstance, bool> Runtime::ActiveOnboarding() {
  std::shared_ptr<core::Session> best;
  kit::Time best_at;
  kit::MutexLock lock(sessionsLock());
  for (auto& [id, s] : sessions_) {
    // Read before the instance lock is taken; newInstance sets the role before it shares the
    // session.
    if (s->Role != core::kRoleOnboarding) continue;
    kit::ScopedLock inner(*s);
    if (!s->Active()) continue;
    // Pairs compare seconds first, then nanoseconds: (6, 100) is later than (5, 900).
    if (!best || std::pair(s->UpdatedAt.sec, s->UpdatedAt.nsec) > std::pair(best_at.sec, best_at.nsec)) {
      best = s;
      // Copied, so that the next comparison need not lock the best instance again.
      best_at = s->UpdatedAt;
    }
  }
  if (!best) return {core::SnapshotInstance{}, false};
  // ListItem takes the instance lock; mu_ stays held (mu_ before the instance).
  return {best->ListItem(), true};
}

// ---- SubagentHost

kit::Result<std::shared_ptr<core::Session>> SubagentHost::LoadSession(std::string_view id) {
  return rt_->session(id);
}

void SubagentHost::StoreSession(const std::shared_ptr<core::Session>& s) {
  kit::MutexLock lock(rt_->sessionsLock());
  rt_->sessions_[s->ID] = s;
}

void SubagentHost::RemoveSession(std::string_view id) {
  kit::MutexLock lock(rt_->sessionsLock());
  rt_->sessions_.erase(std::string(id));
}

// Calls fn on a copy of the list with the sessions lock released, so fn may itself store or remove
// sessions. It can therefore be handed one that has been removed meanwhile.
void SubagentHost::RangeSessions(const std::function<bool(const std::shared_ptr<core::Session>&)>& fn) {
  std::vector<std::shared_ptr<core::Session>> all;
  {
    kit::MutexLock lock(rt_->sessionsLock());
    for (auto& [id, s] : rt_->sessions_) all.push_back(s);
  }
  for (auto& s : all) {
    if (!fn(s)) return;
  }
}

void SubagentHost::TrackCancel(std::string_view id, kit::CancelFunc cancel) {
  rt_->track(std::string(id), std::move(cancel));
}

// Drops the entry without calling it; the run goes on.
void SubagentHost::UntrackCancel(std::string_view id) {
  kit::MutexLock lock(rt_->mu_);
  rt_->cancels_.erase(std::string(id));
}

// Copies the function under the lock and calls it after releasing it, so that whatever the cancel
// sets off can take mu_. The entry stays in the map, and an unknown id leaves the function empty
// and does nothing.
void SubagentHost::FireCancel(std::string_view id) {
  kit::CancelFunc cancel;
  {
    kit::MutexLock lock(rt_->mu_);
    auto it = rt_->cancels_.find(std::string(id));
    if (it != rt_->cancels_.end()) cancel = it->second.cancel;
  }
  if (cancel) cancel();
}

kit::Status SubagentHost::SaveSession(const std::shared_ptr<core::Session>& s) { return rt_->persist(s); }

kit::Result<core::ModelConfig> SubagentHost::ModelConfig(const kit::Context& ctx, std::string_view model_id) {
  return rt_->resolveModel(ctx, model_id);
}

}  // namespace harness::runtime
