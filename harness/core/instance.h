// The state, role and views of an agent instance: the list view and the
// full view with its conversation. Plain values; JSON forms in
// harness/core/codec.h, the live instance in harness/core/session.h.
#pragma once

#include <string>

#include "harness/core/list.h"
#include "harness/core/message.h"
#include "kit/timefmt.h"

namespace harness::core {

// State of an instance.
using Status = std::string;
inline constexpr char kStatusCreated[] = "created";
inline constexpr char kStatusRunning[] = "running";
inline constexpr char kStatusWaitingApproval[] = "waiting_approval";
inline constexpr char kStatusCompleted[] = "completed";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusCancelled[] = "cancelled";

// What an instance is for.
using SessionRole = std::string;
inline constexpr char kRoleMain[] = "main";              // the user chats with it
inline constexpr char kRoleSub[] = "sub";                // a sub-agent run for a parent
inline constexpr char kRoleScheduled[] = "scheduled";    // started by a scheduled task
inline constexpr char kRoleOnboarding[] = "onboarding";  // the get-to-know-you conversation
inline constexpr char kRoleApp[] = "app";                // a model call of an app feature

// Field names are the JSON members' names in PascalCase; the JSON keys and
// which members are left out when empty are listed in codec.cpp.

// The list view of an instance.
struct SnapshotInstance {
  std::string ID;
  core::Status Status;
  std::string Workspace;
  std::string ModelID;
  std::string Model;
  std::string Title;
  SessionRole Role;
  std::string Label;
  std::string ParentID;
  std::string Progress;
  std::string Color;
  std::string CategoryID;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
  friend bool operator==(const SnapshotInstance&, const SnapshotInstance&) = default;
};

// The full view of one instance. Lists built from an instance are nil when
// the instance has none, so they are written as null.
struct Snapshot {
  SnapshotInstance Instance;
  List<Message> Messages;
  List<Todo> Todos;
  List<Pause> Pending;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace harness::core
