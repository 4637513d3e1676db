// Session: one agent instance. The instance manager owns it (shared_ptr);
// the turn loop, the approvals, the sub-agent scheduler and the HTTP layer
// reach it through the manager. Thread safety: the lock guards every field
// except ID, Role and ParentID, which are fixed when the instance is built.
// Hold it only for a copy or an update, never while calling another
// component, a model, a tool or an emitter. Snapshot, ListItem and
// MarshalJSON take it themselves: callers must not hold it then.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "harness/core/instance.h"
#include "harness/core/list.h"
#include "harness/core/message.h"
#include "harness/core/message_list.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::core {

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Take and release the instance's lock. lock/unlock make a Session usable
  // with std::lock_guard and std::unique_lock.
  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }
  void lock() const { mu_.lock(); }
  void unlock() const { mu_.unlock(); }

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
  // use it on an instance that is not shared yet.
  kit::Status UnmarshalJSON(std::string_view data);

 private:
  // Guards every field below except ID, Role and ParentID.
  mutable std::mutex mu_;

 public:
  std::string ID;  // fixed
  core::Status Status;
  std::string Workspace;  // absolute path of the working folder
  std::string ModelID;    // the model record in use
  std::string Model;      // the endpoint's model name in use
  std::string Title;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
  std::string ParentID;  // fixed; a sub-agent's parent instance
  int64_t Depth = 0;     // 0 top-level; a sub-agent has its parent's plus one
  SessionRole Role;      // fixed
  std::string Label;     // "context-summary" for a compaction sub-agent
  std::string PreviousResponseID;  // Responses API chaining
  std::string Progress;            // what the instance does now; empty when idle
  std::string Color;
  std::string CategoryID;
  MessageList Messages;  // the visible conversation, never shortened
  List<Todo> Todos;
  List<Pause> Pending;  // pauses waiting for the user, in order
  List<FunctionOutput> PartialOutputs;  // outputs of the interrupted step
  int64_t Step = 0;                     // model calls over the instance's life
  int64_t ExtraSteps = 0;               // granted beyond the model's MaxSteps
  int64_t LastInputTokens = 0;
  // The model-facing conversation once compacted; empty until then, and
  // while not empty every new message goes to both lists.
  List<Message> ModelMessages;
};

}  // namespace harness::core
