#include "harness/core/session.h"

namespace harness::core {

namespace {

// REQUIRES: s's lock is held.
SnapshotInstance ListItemLocked(const Session& s) {
  SnapshotInstance v;
  v.ID = s.ID;
  v.Status = s.Status;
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

}  // namespace

SnapshotInstance Session::ListItem() const {
  std::lock_guard lk(mu_);
  return ListItemLocked(*this);
}

core::Snapshot Session::Snapshot() const {
  std::lock_guard lk(mu_);
  core::Snapshot snap;
  snap.Instance = ListItemLocked(*this);
  snap.Messages = Messages.CopyOrNil();
  snap.Todos = Todos.CopyOrNil();
  snap.Pending = Pending.CopyOrNil();
  return snap;
}

}  // namespace harness::core
