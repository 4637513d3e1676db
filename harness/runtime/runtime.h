// Runtime: the instance manager. It owns every agent instance held in memory
// and every run that is going: creates, lists, renames and cancels
// instances, accepts messages and hands each run of the turn loop to its
// executor (one thread per run, joined by Shutdown), decides approvals,
// answers and step-limit grants, runs scheduled and onboarding instances
// and lends its maps to the sub-agent scheduler. An instance's status moves
// only through its lifecycle's transitions (harness/core/lifecycle.h).
// Thread safety: every method may be called from any thread, but Shutdown
// (and the destructor) never from a run's own thread. Lock order: mu_
// before an instance's lock, never the reverse; neither lock is held while
// the loop, the historian, the model source, a tool or the emitter is
// called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "harness/core/event.h"
#include "harness/core/instance.h"
#include "harness/core/message.h"
#include "harness/core/model.h"
#include "harness/core/session.h"
#include "harness/core/tool.h"
#include "harness/loop/loop.h"
#include "harness/port/history.h"
#include "harness/port/models.h"
#include "harness/port/runs.h"
#include "harness/port/tools.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/executor.h"
#include "kit/mutex.h"

namespace harness::tool {
class Source;
}

namespace harness::runtime {

inline constexpr char kDefaultTitle[] = "新对话";
inline constexpr size_t kTitleMaxRunes = 24;
inline constexpr int64_t kStepLimitGrant = loop::kStepLimitGrant;

// The input of one run of the turn loop.
using Start = loop::Start;

// The part of the turn loop the manager drives: the turn loop itself.
using Loop = port::TurnLoop;
// The model settings.
using ModelSource = port::ModelSource;
// The history.
using Historian = port::Historian;
// The tool preferences.
using AutoGranter = port::AutoGranter;

class ChildCanceller {
 public:
  virtual ~ChildCanceller() = default;
  virtual kit::Status CancelChildren(std::string_view parent_id) = 0;
};

using DefaultWorkspaceFunc = std::function<kit::Result<std::string>(const kit::Context&)>;

// A message a person sends to an instance: its text, the model to answer
// with (empty: the instance's own) and the page of the UI it was sent from,
// which the run passes on to the prompt.
struct UserMessage {
  std::string_view content;
  std::string_view model_id;
  std::string_view ui_page;
  std::string_view ui_path;
  std::string_view ui_detail;
};

class Runtime;

// The sub-agent scheduler's view of the manager: its maps and its writes.
class SubagentHost : public port::SubagentHost {
 public:
  explicit SubagentHost(Runtime* rt) : rt_(rt) {}
  kit::Result<std::shared_ptr<core::Session>> LoadSession(std::string_view id) override;
  void StoreSession(const std::shared_ptr<core::Session>& s) override;
  void RemoveSession(std::string_view id) override;
  void RangeSessions(const std::function<bool(const std::shared_ptr<core::Session>&)>& fn) override;
  void TrackCancel(std::string_view id, kit::CancelFunc cancel) override;
  void UntrackCancel(std::string_view id) override;
  void FireCancel(std::string_view id) override;
  kit::Status SaveSession(const std::shared_ptr<core::Session>& s) override;
  kit::Result<core::ModelConfig> ModelConfig(const kit::Context& ctx, std::string_view model_id) override;

 private:
  Runtime* rt_;
};

// The instance details a person edits: title, mark colour, category and
// workspace. A view of the manager, which hands it out.
class Details {
 public:
  explicit Details(Runtime* rt) : rt_(rt) {}
  kit::Result<core::SnapshotInstance> Rename(std::string_view id, std::string_view title);
  kit::Result<core::SnapshotInstance> SetColor(std::string_view id, std::string_view color);
  kit::Result<core::SnapshotInstance> SetCategory(std::string_view id, std::string_view category_id);
  // Gives the held instances of ids the category in memory only, for a
  // move the history has stored already.
  void RememberCategories(const std::vector<std::string>& ids, std::string_view category_id);
  kit::Result<core::SnapshotInstance> SetWorkspace(std::string_view id, std::string_view path);

 private:
  Runtime* rt_;
};

// Also the scheduled-task runner's starter.
class Runtime : public std::enable_shared_from_this<Runtime>, public port::ScheduledStarter {
 public:
  // Errors, in this order: "loop is required", "registry is required",
  // "emitter is required", "model source is required", "historian is
  // required", "auto granter is required", "dataDir is required"; then the
  // stored instances are loaded ("running" ones become "failed").
  static kit::Result<std::shared_ptr<Runtime>> New(std::shared_ptr<Loop> loop,
                                                   std::shared_ptr<const tool::Source> registry,
                                                   std::shared_ptr<core::Emitter> emitter,
                                                   std::shared_ptr<ModelSource> models,
                                                   std::shared_ptr<Historian> historian,
                                                   std::shared_ptr<AutoGranter> granter, std::string data_dir,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());
  // As New, but the stored instances load on a thread of their own once
  // BeginLoad is called, so that a start need not wait for them: every
  // call that reads or changes the instances begins the load if it has not
  // begun and waits until it ended. A load that fails is handed to
  // on_load_error on that thread.
  static kit::Result<std::shared_ptr<Runtime>> NewLoadingInBackground(
      std::shared_ptr<Loop> loop, std::shared_ptr<const tool::Source> registry,
      std::shared_ptr<core::Emitter> emitter, std::shared_ptr<ModelSource> models,
      std::shared_ptr<Historian> historian, std::shared_ptr<AutoGranter> granter, std::string data_dir,
      std::function<void(const kit::Error&)> on_load_error,
      std::shared_ptr<const kit::WallClock> clock = kit::RealClock());
  // Begins the load of NewLoadingInBackground; later calls, and calls after
  // New or Shutdown, change nothing.
  void BeginLoad();
  // Begins the load and returns once the stored instances are loaded (at
  // once after New).
  void AwaitLoad();
  // The end of the runs: refuses new ones, cancels every run that is going
  // (their instances keep the status the cancel finds) and returns once
  // every worker and the load have ended. Later calls change nothing.
  void Shutdown();
  // Shutdown.
  ~Runtime();

  // Set once before requests arrive; read without a lock afterwards.
  void SetDefaultWorkspace(DefaultWorkspaceFunc fn);
  void SetChildCanceller(std::shared_ptr<ChildCanceller> canceller);

  kit::Result<core::SnapshotInstance> Create(std::string_view workspace, std::string_view title,
                                             std::string_view model_id);
  kit::Result<std::vector<core::SnapshotInstance>> List(int limit);
  kit::Result<core::Snapshot> Get(std::string_view id);
  runtime::Details Details() { return runtime::Details(this); }
  kit::Status Send(std::string_view id, const UserMessage& message);
  kit::Status Cancel(std::string_view id);
  kit::Status Forget(const std::vector<std::string>& ids);

  // Approvals and answers. Approve returns after an approved tool finished.
  kit::Status Approve(std::string_view id, std::string_view call_id, bool approved, bool permanent, bool skip);
  kit::Status Answer(std::string_view id, const std::map<std::string, std::string>* answers, bool skip);

  // Runs a scheduled instance to its end on the calling thread.
  std::pair<std::string, kit::Status> StartScheduled(const kit::Context& ctx, std::string_view title,
                                                     std::string_view goal, std::string_view workspace,
                                                     std::string_view model_id, std::string_view label) override;
  kit::Result<core::SnapshotInstance> StartOnboarding(std::string_view workspace, std::string_view model_id,
                                                      std::string_view title, std::string_view kickoff);
  std::pair<core::SnapshotInstance, bool> ActiveOnboarding();
  SubagentHost Host() { return SubagentHost(this); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  friend class SubagentHost;
  friend class Details;
  Runtime() = default;

  // A run's registration; the id tells a worker its own entry from a newer one.
  struct CancelEntry {
    uint64_t run = 0;
    kit::CancelFunc cancel;
  };

  static kit::Result<std::shared_ptr<Runtime>> build(std::shared_ptr<Loop> loop,
                                                     std::shared_ptr<const tool::Source> registry,
                                                     std::shared_ptr<core::Emitter> emitter,
                                                     std::shared_ptr<ModelSource> models,
                                                     std::shared_ptr<Historian> historian,
                                                     std::shared_ptr<AutoGranter> granter, std::string data_dir,
                                                     std::shared_ptr<const kit::WallClock> clock);
  kit::Status loadAll();
  // mu_, for a use of sessions_, once the stored instances are loaded.
  kit::Mutex& sessionsLock() RETURN_CAPABILITY(mu_);
  kit::Result<std::shared_ptr<core::Session>> session(std::string_view id);
  kit::Status persist(const std::shared_ptr<core::Session>& s);
  // resumed: the caller marked the instance running under its lock; a
  // cancel that came before the run was registered then stops it here.
  void start(const std::shared_ptr<core::Session>& s, Start st, bool resumed = false);
  kit::Result<core::ModelConfig> resolveModel(const kit::Context& ctx, std::string_view model_id);
  kit::Result<std::string> resolveWorkspace(const kit::Context& ctx, std::string_view requested,
                                            std::string_view id);
  std::string sessModelID(const std::shared_ptr<core::Session>& s);
  // Registers cancel under id, cancelling an older run; gives the run number
  // (from 1). With held_only, an id no longer in sessions_ registers nothing
  // and gives 0, as does any id once Shutdown began; without it, a run that
  // registers after Shutdown began is cancelled at once.
  uint64_t track(const std::string& id, kit::CancelFunc cancel, bool held_only = false);
  // Removes run's registration under id; once no run is registered, the
  // heap the runs freed goes back to the system.
  void untrack(const std::string& id, uint64_t run);
  // REQUIRES: the instance's lock is held. Counts one more decision of the
  // instance's current pause set and gives the set's number.
  uint64_t beginDecision(const std::string& id);
  kit::Status resume(const std::shared_ptr<core::Session>& s, const core::FunctionOutput& out, uint64_t set);
  kit::Status answerStepLimit(std::string_view id, const std::shared_ptr<core::Session>& s,
                              kit::ScopedLock<core::Session>& lock, const core::Pause& pause,
                              std::vector<core::Pause> kept, const std::map<std::string, std::string>* answers,
                              bool skip) RELEASE(lock) REQUIRES(*s);
  kit::Result<std::shared_ptr<core::Session>> newInstance(const kit::Context& ctx, std::string_view workspace,
                                                          std::string_view model_id, const std::string& title,
                                                          const std::string& role, const std::string& label,
                                                          const std::string& text);
  void emit(core::Event ev);

  // Guards load_begun_ and loaded_; load_cv_ is signalled when loaded_
  // turns true.
  kit::Mutex load_mu_;
  kit::CondVar load_cv_;
  bool load_begun_ GUARDED_BY(load_mu_) = false;
  bool loaded_ GUARDED_BY(load_mu_) = false;
  // Set once by NewLoadingInBackground, before the load can begin.
  std::function<void(const kit::Error&)> on_load_error_;

  // Guards sessions_, cancels_, child_canceller_, next_run_ and stopping_.
  kit::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<core::Session>> sessions_ GUARDED_BY(mu_);
  std::unordered_map<std::string, CancelEntry> cancels_ GUARDED_BY(mu_);
  std::shared_ptr<ChildCanceller> child_canceller_ GUARDED_BY(mu_);
  uint64_t next_run_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;  // set once by Shutdown

  // Decisions taken from one set of pauses whose outputs are not recorded
  // yet. A cancel drops the entry, so a decision still running then finds
  // another set (or none) and its output feeds no later turn.
  struct Deciding {
    uint64_t set = 0;  // unique for the life of the manager
    int n = 0;
  };
  // Guards deciding_ and next_set_. Taken only while the instance's lock is
  // held and never held while taking another lock, so a decision reads the
  // pending list and the count as one.
  kit::Mutex decide_mu_;
  std::unordered_map<std::string, Deciding> deciding_ GUARDED_BY(decide_mu_);
  uint64_t next_set_ GUARDED_BY(decide_mu_) = 0;

  std::shared_ptr<Loop> loop_;
  std::shared_ptr<const tool::Source> registry_;
  std::shared_ptr<core::Emitter> emitter_;
  std::shared_ptr<ModelSource> models_;
  std::shared_ptr<Historian> historian_;
  std::shared_ptr<AutoGranter> granter_;
  std::string data_dir_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the instances and their messages
  DefaultWorkspaceFunc default_workspace_;
  // The threads of the runs and of the load; last, so that it goes first.
  kit::Executor runs_;
};

// The answer payload: {"skipped":true} with skip, else the answers with
// their keys in ascending order.
kit::Result<std::string> marshalAnswerPayload(const std::map<std::string, std::string>* answers, bool skip);

// The first non-empty text, else "".
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace harness::runtime
