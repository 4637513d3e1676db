// Session: one agent instance. The instance manager owns it (shared_ptr);
// the turn loop, the approvals, the sub-agent scheduler and the HTTP layer
// reach it through the manager. Thread safety: the lock guards every field
// except ID, Role and ParentID, which are fixed when the instance is built.
// Hold it only for a copy or an update, never while calling another
// component, a model, a tool or an emitter. Snapshot, ListItem and
// MarshalJSON take it themselves: callers must not hold it then.
// The fields the lock guards are marked GUARDED_BY, which clang's
// thread-safety analysis checks (scripts/check-locks). The status is also
// private: only the lifecycle's transitions below change it (lifecycle.h
// has their table), each with the lock held, and each hands back the event
// to publish once the lock is released.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "harness/core/event.h"
#include "harness/core/instance.h"
#include "harness/core/lifecycle.h"
#include "harness/core/list.h"
#include "harness/core/message.h"
#include "harness/core/message_list.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/thread_annotations.h"
#include "kit/timefmt.h"

namespace harness::core {

class CAPABILITY("mutex") Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Take and release the instance's lock (kit::ScopedLock takes it for a
  // scope); lock/unlock make a Session usable with the standard locks too.
  // The capability is the session itself, so the analysis does not look
  // inside these four: they only forward to mu_.
  void Lock() const ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void Unlock() const RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }
  void lock() const ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void unlock() const RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }

  // ---- The lifecycle. Every method of this block REQUIRES the lock, but
  // Create and Restore, which are for an instance not shared yet (or a
  // test's fixture) and take no lock. A transition that is not legal from
  // the current status changes nothing and returns no event (or false).

  const core::Status& Status() const REQUIRES(this) { return life_.Status(); }
  // Created, running or waiting for the user.
  bool Active() const REQUIRES(this) { return core::Active(life_.Status()); }
  // A new instance: "created".
  void Create() NO_THREAD_SAFETY_ANALYSIS { life_.Take(Transition::kCreate); }
  // The status of the stored form, as it is.
  void Restore(core::Status stored) NO_THREAD_SAFETY_ANALYSIS { life_.Restore(std::move(stored)); }
  // "running", UpdatedAt now: the "instance.status" event. Always legal.
  Event BeginRun(kit::Time now) REQUIRES(this);
  // "running" again once every pause is decided; clears the progress.
  bool Resume(kit::Time now) REQUIRES(this);
  // "waiting_approval" with the progress of the first pause: the
  // "instance.status" event. The caller stores the pauses themselves.
  std::optional<Event> PauseForUser(std::string progress) REQUIRES(this);
  // "completed", progress cleared, UpdatedAt now: the "instance.completed"
  // event, at now.
  std::optional<Event> Complete(kit::Time now) REQUIRES(this);
  // "failed", progress cleared: the "error" event carrying error.
  std::optional<Event> Fail(std::string error) REQUIRES(this);
  // "cancelled", progress cleared, UpdatedAt now: the "instance.status"
  // event, at now. Always legal.
  Event Cancel(kit::Time now) REQUIRES(this);
  // "failed", UpdatedAt now, for a run that ended with the process.
  bool Interrupt(kit::Time now) REQUIRES(this);

  // The full view: the instance's list view and copies of its messages,
  // todos and pending pauses (nil lists when it has none).
  core::Snapshot Snapshot() const;
  // The list view.
  SnapshotInstance ListItem() const;

  // The stored JSON form.
  kit::Result<std::string> MarshalJSON() const;
  // Reads the stored JSON form into this instance, replacing every stored
  // field ("progress" and "model_messages" only when present). An empty role
  // becomes "sub" when the instance has a parent, else "main". Takes no lock:
  // use it on an instance that is not shared yet (hence no analysis).
  kit::Status UnmarshalJSON(std::string_view data) NO_THREAD_SAFETY_ANALYSIS;

 private:
  friend class SessionCodec;  // reads and writes life_ for the stored form
  // Guards life_ and every field below except ID, Role and ParentID.
  mutable kit::Mutex mu_;
  Lifecycle life_ GUARDED_BY(this);

 public:
  std::string ID;  // fixed
  std::string Workspace GUARDED_BY(this);  // absolute path of the working folder
  std::string ModelID GUARDED_BY(this);    // the model record in use
  std::string Model GUARDED_BY(this);      // the endpoint's model name in use
  std::string Title GUARDED_BY(this);
  kit::Time CreatedAt GUARDED_BY(this);
  kit::Time UpdatedAt GUARDED_BY(this);
  std::string ParentID;                // fixed; a sub-agent's parent instance
  int64_t Depth GUARDED_BY(this) = 0;  // 0 top-level; a sub-agent has its parent's plus one
  SessionRole Role;                    // fixed
  std::string Label GUARDED_BY(this);  // "context-summary" for a compaction sub-agent
  std::string PreviousResponseID GUARDED_BY(this);  // Responses API chaining
  std::string Progress GUARDED_BY(this);            // what the instance does now; empty when idle
  std::string Color GUARDED_BY(this);
  std::string CategoryID GUARDED_BY(this);
  MessageList Messages GUARDED_BY(this);  // the visible conversation, never shortened
  List<Todo> Todos GUARDED_BY(this);
  List<Pause> Pending GUARDED_BY(this);                  // pauses waiting for the user, in order
  List<FunctionOutput> PartialOutputs GUARDED_BY(this);  // outputs of the interrupted step
  int64_t Step GUARDED_BY(this) = 0;                     // model calls over the instance's life
  int64_t ExtraSteps GUARDED_BY(this) = 0;               // granted beyond the model's MaxSteps
  int64_t LastInputTokens GUARDED_BY(this) = 0;
  // The model-facing conversation once compacted; empty until then, and
  // while not empty every new message goes to both lists.
  List<Message> ModelMessages GUARDED_BY(this);
};

}  // namespace harness::core
