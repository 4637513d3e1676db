/*
 * Moves an instance through its run states and builds the copies that others read. A transition
 * asks life_ first and only then touches Progress or UpdatedAt and builds its event, if it has
 * one. Nothing is published here: the caller holds the lock across the call and emits the event
 * afterwards. The two views lock for themselves.
 */
#include "harness/core/session.h"

namespace harness::core {

namespace {

// Relies on the caller's lock, so Snapshot can fill this part and copy its lists under a single
// hold, with no change slipping in between.
SnapshotInstance ListItemLocked(const Session& s) REQUIRES(s) {
  SnapshotInstance v;
  v.ID = s.ID;
  v.Status = s.Status();
  v.Workspace = s.Workspace;
  v.ModelID = s.ModelID;
  v.Model = s.Model;
  v.Title = s.Title;
  v.Role = s.Role;
  v.Label = s.Label;
  v.ParentID = s.ParentID;
  v.Progress = s.Progress;
  v.Color = s.Color;
  v.CategoryID = s.CategoryID;
  v.CreatedAt = s.CreatedAt;
  v.UpdatedAt = s.UpdatedAt;
  return v;
}

// Leaves Time zero; Complete and Cancel set it themselves so that it equals UpdatedAt.
Event StatusEvent(const char* type, const std::string& id, const char* status) {
  Event ev;
  ev.Type = type;
  ev.InstanceID = id;
  ev.Status = status;
  return ev;
}

}  // namespace

SnapshotInstance Session::ListItem() const {
  kit::ScopedLock lk(*this);
  return ListItemLocked(*this);
}

core::Snapshot Session::Snapshot() const {
  kit::ScopedLock lk(*this);
  core::Snapshot snap;
  snap.Instance = ListItemLocked(*this);
  snap.Messages = Messages.CopyOrNil();
  snap.Todos = Todos.CopyOrNil();
  snap.Pending = Pending.CopyOrNil();
  return snap;
}

Event Session::BeginRun(kit::Time now) {
  // The result is dropped because this transition is legal from every status. Progress keeps its
  // text.
  life_.Take(Transition::kBeginRun);
  UpdatedAt = now;
  return StatusEvent(kEventInstanceStatus, ID, kStatusRunning);
}

bool Session::Resume(kit::Time now) {
  // Tested before any write, so a refused resume leaves Progress and UpdatedAt as they were.
  if (!life_.Take(Transition::kResume)) return false;
  Progress.clear();
  UpdatedAt = now;
  return true;
}

std::optional<Event> Session::PauseForUser(std::string progress) {
  if (!life_.Take(Transition::kPause)) return std::nullopt;
  Progress = std::move(progress);
  return StatusEvent(kEventInstanceStatus, ID, kStatusWaitingApproval);
}

std::optional<Event> Session::Complete(kit::Time now) {
  if (!life_.Take(Transition::kComplete)) return std::nullopt;
  Progress.clear();
  UpdatedAt = now;
  Event ev = StatusEvent(kEventInstanceCompleted, ID, kStatusCompleted);
  ev.Time = now;
  return ev;
}

// Receives no clock value, so UpdatedAt stays and the event's Time is left zero.
std::optional<Event> Session::Fail(std::string error) {
  if (!life_.Take(Transition::kFail)) return std::nullopt;
  Progress.clear();
  Event ev = StatusEvent(kEventError, ID, kStatusFailed);
  ev.Error = std::move(error);
  return ev;
}

Event Session::Cancel(kit::Time now) {
  life_.Take(Transition::kCancel);
  Progress.clear();
  UpdatedAt = now;
  Event ev = StatusEvent(kEventInstanceStatus, ID, kStatusCancelled);
  ev.Time = now;
  return ev;
}

bool Session::Interrupt(kit::Time now) {
  if (!life_.Take(Transition::kInterrupt)) return false;
  UpdatedAt = now;
  return true;
}

}  // namespace harness::core
