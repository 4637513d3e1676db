/*
 * Holds the rules of the status machine as two switches, one for where a transition may start and
 * one for where it leads. Take joins them: it asks Legal about the current status and stores
 * Target's answer if allowed.
 */
#include "harness/core/lifecycle.h"

#include <utility>

namespace harness::core {

bool Legal(Transition t, std::string_view from) {
  switch (t) {
    case Transition::kCreate:
      return from.empty();
    case Transition::kBeginRun:
    case Transition::kCancel:
      return true;
    case Transition::kResume:
      return from == kStatusWaitingApproval;
    case Transition::kPause:
    case Transition::kFail:
    case Transition::kInterrupt:
      return from == kStatusRunning;
    case Transition::kComplete:
      return from == kStatusRunning || from == kStatusWaitingApproval;
  }
  // Reached just for a value outside the enum, which is refused.
  return false;
}

const char* Target(Transition t) {
  switch (t) {
    case Transition::kCreate:
      return kStatusCreated;
    case Transition::kBeginRun:
    case Transition::kResume:
      return kStatusRunning;
    case Transition::kPause:
      return kStatusWaitingApproval;
    case Transition::kComplete:
      return kStatusCompleted;
    case Transition::kFail:
    case Transition::kInterrupt:
      return kStatusFailed;
    case Transition::kCancel:
      return kStatusCancelled;
  }
  return "";
}

bool Active(std::string_view s) {
  return s == kStatusCreated || s == kStatusRunning || s == kStatusWaitingApproval;
}

// From completed, kPause returns false and the status stays completed; kBeginRun makes it running.
bool Lifecycle::Take(Transition t) {
  if (!Legal(t, status_)) return false;
  status_ = Target(t);
  return true;
}

// Skips Legal on purpose, since stored text may match no known status.
void Lifecycle::Restore(core::Status stored) { status_ = std::move(stored); }

}  // namespace harness::core
