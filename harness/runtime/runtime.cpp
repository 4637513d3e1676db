/*
 * Keeps the agent instances in memory and drives their turns: a message is checked, appended,
 * saved through the historian, announced as an event and then run by the turn loop on an executor
 * thread. Two maps under mu_ carry the shared state, sessions_ for the held instances and cancels_
 * for the runs that are going. The stored instances must be in sessions_ before it is used, so
 * lookups go through sessionsLock(), which waits for the load. A run is registered before its
 * worker is submitted and unregistered after its instance was saved, so cancel, forget and
 * shutdown can reach it in between.
 */
#include "harness/runtime/runtime.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "harness/chatfile/chatfile.h"
#include "harness/tool/registry.h"
#include "harness/workspace/workspace.h"
#include "internal/platform/heap.h"
#include "internal/platform/writefile.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace harness::runtime {

// Only a zero-length text is passed over; a text of blanks counts as non-empty and is returned as
// it is.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

kit::Result<std::shared_ptr<Runtime>> Runtime::New(std::shared_ptr<Loop> loop,
                                                   std::shared_ptr<const tool::Source> registry,
                                                   std::shared_ptr<core::Emitter> emitter,
                                                   std::shared_ptr<ModelSource> models,
                                                   std::shared_ptr<Historian> historian,
                                                   std::shared_ptr<AutoGranter> granter, std::string data_dir,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  // The load runs on the calling thread here. loaded_ is set even when it failed, so the
  // destructor's BeginLoad finds nothing left to do.
  auto rt = build(std::move(loop), std::move(registry), std::move(emitter), std::move(models), std::move(historian),
                  std::move(granter), std::move(data_dir), std::move(clock));
  if (!rt) return rt;
  auto st = (*rt)->loadAll();
  {
    kit::MutexLock lk((*rt)->load_mu_);
    (*rt)->loaded_ = true;
  }
  if (!st) return kit::Fail(st.error());
  return rt;
}

kit::Result<std::shared_ptr<Runtime>> Runtime::NewLoadingInBackground(
    std::shared_ptr<Loop> loop, std::shared_ptr<const tool::Source> registry, std::shared_ptr<core::Emitter> emitter,
    std::shared_ptr<ModelSource> models, std::shared_ptr<Historian> historian, std::shared_ptr<AutoGranter> granter,
    std::string data_dir, std::function<void(const kit::Error&)> on_load_error,
    std::shared_ptr<const kit::WallClock> clock) {
  auto rt = build(std::move(loop), std::move(registry), std::move(emitter), std::move(models), std::move(historian),
                  std::move(granter), std::move(data_dir), std::move(clock));
  // No load is started here, so the caller can finish its setup first; the first BeginLoad, or the
  // first call that goes through sessionsLock(), starts it.
  if (!rt) return rt;
  (*rt)->on_load_error_ = std::move(on_load_error);
  return rt;
}

void Runtime::BeginLoad() {
  {
    kit::MutexLock lk(load_mu_);
    // Checking and setting under one lock lets two threads call this at once and still submit a
    // single load. loaded_ is tested as well because New loads without setting load_begun_.
    if (load_begun_ || loaded_) return;
    load_begun_ = true;
  }
  auto loaded = [this] {
    {
      kit::MutexLock lk(load_mu_);
      loaded_ = true;
    }
    load_cv_.SignalAll();
  };
  // The load runs as a task of the executor: the shutdown waits for it too.
  bool submitted = runs_.Submit([this, loaded] {
    // Waiters are released after a failed load too, with whatever instances were entered before
    // the error. The error handler runs before that release, so a call in it that waits for the
    // load would never return.
    auto st = loadAll();
    if (!st && on_load_error_) on_load_error_(st.error());
    loaded();
  });
  // Shut down before the load began: nothing is loaded, and nobody waits.
  if (!submitted) loaded();
}

void Runtime::AwaitLoad() {
  BeginLoad();
  kit::MutexLock lk(load_mu_);
  while (!loaded_) load_cv_.Wait(load_mu_);
}

// The wait happens before the caller locks the mutex it gets back. Waiting with mu_ held would
// deadlock, because loadAll needs mu_ to enter the instances.
kit::Mutex& Runtime::sessionsLock() {
  AwaitLoad();
  return mu_;
}

kit::Result<std::shared_ptr<Runtime>> Runtime::build(std::shared_ptr<Loop> loop,
                                                     std::shared_ptr<const tool::Source> registry,
                                                     std::shared_ptr<core::Emitter> emitter,
                                                     std::shared_ptr<ModelSource> models,
                                                     std::shared_ptr<Historian> historian,
                                                     std::shared_ptr<AutoGranter> granter, std::string data_dir,
                                                     std::shared_ptr<const kit::WallClock> clock) {
  if (!loop) return kit::Failf("loop is required");
  if (!registry) return kit::Failf("registry is required");
  if (!emitter) return kit::Failf("emitter is required");
  if (!models) return kit::Failf("model source is required");
  if (!historian) return kit::Failf("historian is required");
  if (!granter) return kit::Failf("auto granter is required");
  if (data_dir.empty()) return kit::Failf("dataDir is required");
  // The same folder that resolveWorkspace falls back to, made here so that an unusable data folder
  // fails at construction rather than at the first Create.
  auto dir = kit::JoinPath(data_dir, "workspaces");
  // Made 0755 less the process umask, which keeps the data folder private.
  if (auto made = internal::platform::MakeFolders(dir, internal::platform::ProcessMode(0755)); !made) {
    kit::Log("mkdir workspaces: {}", made.error());
    return kit::Fail(kit::Wrap(made.error(), "mkdir workspaces"));
  }
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<Runtime> rt(new Runtime());
  rt->loop_ = std::move(loop);
  rt->registry_ = std::move(registry);
  rt->emitter_ = std::move(emitter);
  rt->models_ = std::move(models);
  rt->historian_ = std::move(historian);
  rt->granter_ = std::move(granter);
  rt->data_dir_ = std::move(data_dir);
  // A null clock passed explicitly gets the real one, so later code can use clock_ without a
  // check.
  rt->clock_ = clock ? std::move(clock) : kit::RealClock();
  return rt;
}

void Runtime::SetDefaultWorkspace(DefaultWorkspaceFunc fn) { default_workspace_ = std::move(fn); }

void Runtime::SetChildCanceller(std::shared_ptr<ChildCanceller> canceller) {
  kit::MutexLock lock(mu_);
  child_canceller_ = std::move(canceller);
}

void Runtime::emit(core::Event ev) { emitter_->Emit(std::move(ev)); }

// Enters the stored instances one by one. The first failed save ends the load with its error;
// instances entered before it stay in sessions_, later ones are not entered.
kit::Status Runtime::loadAll() {
  auto all = historian_->LoadAll();
  if (!all) return kit::Fail(all.error());
  for (auto& s : *all) {
    if (!s) continue;
    bool was_running = false;
    {
      kit::ScopedLock lock(*s);
      was_running = s->Interrupt(clock_->Now());
    }
    // Saved only if the interrupt changed something, and after the instance's lock is released,
    // since the historian is not called with it held.
    if (was_running) {
      if (auto st = historian_->Sync(s); !st) return st;
    }
    // App instances are interrupted and saved like the others but not held, so looking one up by
    // id gives "instance not found".
    if (s->Role == core::kRoleApp) continue;
    // mu_ directly, not sessionsLock(): that would wait for the load this very call is carrying
    // out.
    kit::MutexLock lock(mu_);
    sessions_[s->ID] = s;
  }
  return {};
}

kit::Result<std::shared_ptr<core::Session>> Runtime::session(std::string_view id) {
  if (id.empty()) return kit::Failf("instance id is required");
  kit::MutexLock lock(sessionsLock());
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return kit::Failf("instance not found: {}", id);
  return it->second;
}

// Saves the instance, or succeeds without writing in two cases: it is no longer held, so a run
// that ends after Forget does not write it back, or it is a main instance without parent and
// messages, so an unused conversation leaves nothing in the history.
kit::Status Runtime::persist(const std::shared_ptr<core::Session>& s) {
  {
    kit::MutexLock lock(sessionsLock());
    if (!sessions_.contains(s->ID)) return {};
  }
  {
    kit::ScopedLock lock(*s);
    if (s->Role == core::kRoleMain && s->ParentID.empty() && s->Messages.empty()) return {};
  }
  if (auto st = historian_->Sync(s); !st) {
    kit::Log("sync session {}: {}", s->ID, st.error().message());
    return kit::Fail(kit::Wrap(st.error(), "sync session {}", s->ID));
  }
  return {};
}

kit::Result<core::ModelConfig> Runtime::resolveModel(const kit::Context& ctx, std::string_view model_id) {
  std::string id(model_id);
  if (id.empty()) {
    auto def = models_->DefaultID(ctx);
    if (!def) return kit::Fail(def.error());
    id = *def;
  }
  return models_->Resolve(ctx, id);
}

// Picks the first non-blank path of three: the requested one, the configured default, then a
// folder named after the instance. With data folder "/data" and id "a1" the last is
// "/data/workspaces/a1". A default that fails is an error, while a blank one falls through.
kit::Result<std::string> Runtime::resolveWorkspace(const kit::Context& ctx, std::string_view requested,
                                                   std::string_view id) {
  auto path = std::string(kit::TrimSpace(requested));
  if (!path.empty()) return path;
  if (default_workspace_) {
    auto def = default_workspace_(ctx);
    if (!def) {
      kit::Log("default workspace: {}", def.error().message());
      return kit::Fail(kit::Wrap(def.error(), "default workspace"));
    }
    auto trimmed = std::string(kit::TrimSpace(*def));
    if (!trimmed.empty()) return trimmed;
  }
  return kit::JoinPath(kit::JoinPath(data_dir_, "workspaces"), std::string(id));
}

std::string Runtime::sessModelID(const std::shared_ptr<core::Session>& s) {
  kit::ScopedLock lock(*s);
  return s->ModelID;
}

uint64_t Runtime::track(const std::string& id, kit::CancelFunc cancel, bool held_only) {
  kit::MutexLock lock(sessionsLock());
  // Refused before cancels_ is touched, so a refused registration does not cancel the run already
  // listed under the id.
  if (held_only && (stopping_ || !sessions_.contains(id))) return 0;
  // After the shutdown's cancel a run that registers ends as it begins.
  if (stopping_ && cancel) cancel();
  // One run per instance: the older one is told to stop and its entry is overwritten. Numbers
  // start at 1, which leaves 0 free to mean "not registered".
  auto it = cancels_.find(id);
  if (it != cancels_.end() && it->second.cancel) it->second.cancel();
  uint64_t run = ++next_run_;
  cancels_[id] = CancelEntry{run, std::move(cancel)};
  return run;
}

void Runtime::untrack(const std::string& id, uint64_t run) {
  bool none_left = false;
  {
    kit::MutexLock lock(mu_);
    auto it = cancels_.find(id);
    // The number guards a newer run. If run 4 was replaced by run 5, the late untrack of 4 finds 5
    // under the id and leaves it alone.
    if (it != cancels_.end() && it->second.run == run) cancels_.erase(it);
    none_left = cancels_.empty();
  }
  // A turn leaves its request bodies, streamed texts and copies of the
  // history freed in the arenas of the threads that ran it, and those grow
  // with the history. Once no run is left they go back to the system, so the
  // server's size after a day of turns is what it holds, not its busiest
  // moment's; a trim while others still stream would hold up their arenas.
  if (none_left) internal::platform::ReturnFreeHeap();
}

// Registers the run, then hands it to the executor. In that order a cancel arriving just after
// Send finds something to stop even if the worker has not begun.
void Runtime::start(const std::shared_ptr<core::Session>& s, Start st, bool resumed) {
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  // A forgotten instance never runs again, also when a decision on its
  // pauses (an approved tool still executing) ends after it was forgotten.
  uint64_t run = track(s->ID, cancel, /*held_only=*/true);
  if (run == 0) {
    cancel();
    return;
  }
  // The status is read after registering, which closes the gap: an earlier cancel has already
  // moved the status, and a later one finds the registered function.
  if (resumed) {
    bool still = false;
    {
      kit::ScopedLock lock(*s);
      still = s->Status() == core::kStatusRunning;
    }
    // Cancelled between the decision and the registration: that cancel
    // found no run to stop, so none starts.
    if (!still) {
      untrack(s->ID, run);
      cancel();
      return;
    }
  }
  // The worker keeps the manager alive until its run has ended.
  bool started = runs_.Submit([self = shared_from_this(), s, st = std::move(st), ctx = ctx, cancel = cancel, run]() {
    // Exceptions stop here so that the save and the untrack below still happen; otherwise the
    // instance would keep a stale entry in cancels_.
    try {
      auto res = self->loop_->Run(ctx, s, st);
      // An error from a run whose context was cancelled is expected and not logged.
      if (!res && !ctx.Done()) kit::Log("loop {}: {}", s->ID, res.error().message());
    } catch (const std::exception& e) {
      kit::Log("loop {}: {}", s->ID, e.what());
    } catch (...) {
      kit::Log("loop {}: unknown failure", s->ID);
    }
    // Saved whether the loop succeeded or not, so the messages of a failed turn are kept as well.
    try {
      if (auto p = self->persist(s); !p) kit::Log("persist {}: {}", s->ID, p.error().message());
    } catch (const std::exception& e) {
      kit::Log("persist {}: {}", s->ID, e.what());
    } catch (...) {
    }
    self->untrack(s->ID, run);
    cancel();
  });
  // The executor refused the task, so no worker will remove the registration; it is undone here.
  if (!started) {
    untrack(s->ID, run);
    cancel();
  }
}

Runtime::~Runtime() { Shutdown(); }

void Runtime::Shutdown() {
  std::vector<kit::CancelFunc> going;
  {
    // Setting the flag and copying the cancels under one lock leaves no run out: it is either in
    // the copy or sees stopping_ when it registers.
    kit::MutexLock lock(mu_);
    stopping_ = true;
    for (auto& [id, entry] : cancels_) going.push_back(entry.cancel);
  }
  for (auto& cancel : going) {
    if (cancel) cancel();
  }
  // mu_ must be free while this waits, because ending workers take it in persist and untrack.
  runs_.Shutdown();
  // A load that never began ends here, so that no caller waits for it.
  BeginLoad();
}

// The id comes first because the fallback workspace is named after it. Workspace and model are
// settled before the instance is built, so a failure in either leaves nothing in sessions_.
kit::Result<core::SnapshotInstance> Runtime::Create(std::string_view workspace, std::string_view title,
                                                    std::string_view model_id) {
  auto id = core::NewID();
  auto bg = kit::Context::Background();
  auto path = resolveWorkspace(bg, workspace, id);
  if (!path) return kit::Fail(path.error());
  auto ws = workspace::Open(*path);
  if (!ws) return kit::Fail(ws.error());
  auto cfg = resolveModel(bg, model_id);
  if (!cfg) return kit::Fail(cfg.error());
  auto s = std::make_shared<core::Session>();
  s->ID = id;
  s->Create();
  s->Role = core::kRoleMain;
  {
    // Not shared yet: the lock is free, and lets the analysis check the fields.
    kit::ScopedLock lk(*s);
    s->Workspace = ws->Root;
    s->ModelID = cfg->ID;
    s->Model = cfg->Model;
    s->Title = title.empty() ? std::string(kDefaultTitle) : std::string(title);
    s->CreatedAt = clock_->Now();
    s->UpdatedAt = s->CreatedAt;
  }
  {
    // Entered before persist, which skips ids that are not held. As the new instance has no
    // messages yet, that persist writes nothing; the first Send stores it.
    kit::MutexLock lock(sessionsLock());
    sessions_[id] = s;
  }
  if (auto st = persist(s); !st) return kit::Fail(st.error());
  return s->ListItem();
}

// The limit cuts only the instances without a category; those with one all follow. With limit 2,
// five plain and three filed instances give five items: the two newest plain ones, then the three
// filed, each group newest first.
kit::Result<std::vector<core::SnapshotInstance>> Runtime::List(int limit) {
  if (limit < 1) return kit::Failf("limit must be > 0");
  std::vector<core::SnapshotInstance> plain, filed;
  {
    kit::MutexLock lock(sessionsLock());
    for (auto& [id, s] : sessions_) {
      // Keeps out instances that belong to a parent or to the sub-agent, scheduled, onboarding and
      // app roles.
      if (s->Role == core::kRoleSub || s->Role == core::kRoleScheduled || s->Role == core::kRoleOnboarding ||
          s->Role == core::kRoleApp || !s->ParentID.empty()) {
        continue;
      }
      auto item = s->ListItem();
      (item.CategoryID.empty() ? plain : filed).push_back(std::move(item));
    }
  }
  auto newest = [](const core::SnapshotInstance& a, const core::SnapshotInstance& b) {
    return std::pair(a.UpdatedAt.sec, a.UpdatedAt.nsec) > std::pair(b.UpdatedAt.sec, b.UpdatedAt.nsec);
  };
  std::sort(plain.begin(), plain.end(), newest);
  std::sort(filed.begin(), filed.end(), newest);
  if (plain.size() > static_cast<size_t>(limit)) plain.resize(limit);
  plain.insert(plain.end(), filed.begin(), filed.end());
  return plain;
}

kit::Result<core::Snapshot> Runtime::Get(std::string_view id) {
  auto s = session(id);
  if (!s) return kit::Fail(s.error());
  return (*s)->Snapshot();
}

kit::Status Runtime::Send(std::string_view id, const UserMessage& message) {
  const std::string_view content = message.content;
  if (content.empty()) return kit::Failf("message content is required");
  auto sr = session(id);
  if (!sr) return kit::Fail(sr.error());
  auto s = *sr;
  {
    // The lock is let go after this check because resolving the model calls the model source,
    // which must not happen under it.
    kit::ScopedLock lock(*s);
    if (s->Status() == core::kStatusRunning) return kit::Failf("instance {} is running", s->ID);
    if (s->Status() == core::kStatusWaitingApproval) {
      return kit::Failf("instance {} is waiting for approval or answers", s->ID);
    }
  }
  // The message's model wins, then the instance's own; if both are empty, resolveModel asks for
  // the default.
  auto cfg = resolveModel(kit::Context::Background(), firstNonEmpty({message.model_id, sessModelID(s)}));
  if (!cfg) return kit::Fail(cfg.error());
  {
    kit::ScopedLock lock(*s);
    // A response chain is continued only with the model that began it; after a switch the next
    // request starts without one.
    if (s->ModelID != cfg->ID) s->PreviousResponseID.clear();
    s->ModelID = cfg->ID;
    s->Model = cfg->Model;
  }
  core::Message msg;
  msg.ID = core::NewID();
  msg.Role = core::kMessageUser;
  msg.Content = std::string(content);
  msg.Time = clock_->Now();
  // Kept for the undo below, should the save fail.
  std::string title_before;
  kit::Time updated_before;
  bool to_model = false;
  {
    kit::ScopedLock lock(*s);
    title_before = s->Title;
    updated_before = s->UpdatedAt;
    s->Messages.push_back(msg);
    // ModelMessages is extended only if it already holds something. to_model records that choice,
    // so the undo removes the message from the same lists it was added to.
    to_model = !s->ModelMessages.empty();
    if (to_model) s->ModelMessages.push_back(msg);
    s->UpdatedAt = clock_->Now();
    // The title is taken from the text only while it is still the default, so a renamed instance
    // keeps its name. The cut counts characters, not bytes: a preview of 30 characters keeps 24.
    // An empty preview leaves the default.
    if (s->Title == kDefaultTitle) {
      auto preview = chatfile::PreviewTitle(content);
      if (kit::RuneCount(preview) > kTitleMaxRunes) preview = std::string(kit::CutRunes(preview, kTitleMaxRunes));
      if (!preview.empty()) s->Title = preview;
    }
  }
  if (auto st = persist(s); !st) {
    // A message that could not be stored (a full disk) was not accepted:
    // it leaves the session as it was, so that no later save keeps it.
    kit::ScopedLock lock(*s);
    // The id is compared because the lock was free during the save and another message may have
    // been appended since.
    if (!s->Messages.empty() && s->Messages.back().ID == msg.ID) s->Messages.erase(s->Messages.end() - 1);
    if (to_model && !s->ModelMessages.empty() && s->ModelMessages.back().ID == msg.ID) {
      s->ModelMessages.erase(s->ModelMessages.end() - 1);
    }
    s->Title = title_before;
    s->UpdatedAt = updated_before;
    return st;
  }
  // Announced once stored, and before the run starts, so the message event comes ahead of those of
  // its answer.
  core::Event ev;
  ev.Type = core::kEventMessage;
  ev.InstanceID = s->ID;
  ev.Time = msg.Time;
  ev.Message = msg;
  emit(std::move(ev));
  Start run;
  run.UserText = std::string(content);
  run.UIPage = std::string(kit::TrimSpace(message.ui_page));
  run.UIPath = std::string(kit::TrimSpace(message.ui_path));
  run.UIDetail = std::string(kit::TrimSpace(message.ui_detail));
  start(s, std::move(run));
  return {};
}

// Stops the children first, then the run, then moves the instance's own status. If the children
// cannot be cancelled, it returns with the instance untouched.
kit::Status Runtime::Cancel(std::string_view id) {
  auto sr = session(id);
  if (!sr) return kit::Fail(sr.error());
  auto s = *sr;
  std::shared_ptr<ChildCanceller> children;
  {
    kit::MutexLock lock(mu_);
    children = child_canceller_;
  }
  if (children) {
    if (auto st = children->CancelChildren(s->ID); !st) return st;
  }
  kit::CancelFunc cancel;
  {
    // Copied out and called without mu_. The entry stays in cancels_ until the worker's untrack
    // removes it.
    kit::MutexLock lock(mu_);
    auto it = cancels_.find(s->ID);
    if (it != cancels_.end()) cancel = it->second.cancel;
  }
  if (cancel) cancel();
  core::Event ev;
  {
    kit::ScopedLock lock(*s);
    ev = s->Cancel(clock_->Now());
    s->Pending.SetNil();
    // The outputs of the abandoned turn belong to no later one, nor do
    // those of decisions on its pauses that are still running.
    s->PartialOutputs.SetNil();
    {
      // Taken inside the instance's lock, so the pauses and the count of decisions on them
      // disappear together.
      kit::MutexLock d(decide_mu_);
      deciding_.erase(s->ID);
    }
    // A cancelled run cannot continue a chained response: the next message
    // starts a fresh one.
    s->PreviousResponseID.clear();
  }
  emit(std::move(ev));
  // The cancel has taken effect and been announced by now; an error here means only that it was
  // not stored.
  return persist(s);
}

kit::Status Runtime::Forget(const std::vector<std::string>& ids) {
  if (ids.empty()) return kit::Failf("ids are required");
  // All ids are checked before anything changes, so one empty id leaves every instance in place.
  for (const auto& id : ids) {
    if (id.empty()) return kit::Failf("instance id is required");
  }
  kit::MutexLock lock(sessionsLock());
  std::set<std::string> set(ids.begin(), ids.end());
  // Adds descendants until a pass finds none. For a chain A, B, C and ids {A}, the map may visit C
  // before B: the first pass adds B, the second C, the third nothing. One pass could miss C.
  for (bool added = true; added;) {
    added = false;
    for (auto& [id, s] : sessions_) {
      if (!s->ParentID.empty() && set.contains(s->ParentID) && set.insert(id).second) added = true;
    }
  }
  // Ids that are not held are passed over without an error. With the instance gone from sessions_,
  // a worker still winding down finds its persist skipped, and start refuses new runs for it.
  for (const auto& id : set) {
    auto it = cancels_.find(id);
    if (it != cancels_.end()) {
      if (it->second.cancel) it->second.cancel();
      cancels_.erase(it);
    }
    sessions_.erase(id);
  }
  return {};
}

}  // namespace harness::runtime
