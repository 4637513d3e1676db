// Lifecycle: the status of one agent instance as a state machine. Only its
// transitions change the status, and each first checks that it is legal
// from the status the instance is in; a refused one changes nothing.
// Thread safety: none of its own. core::Session holds one under the
// instance's lock and is the only writer; see session.h.
//
//   transition   legal from                          leads to
//   create       no status (a new instance)          created
//   begin run    every status                        running
//   resume       waiting_approval                    running
//   pause        running                             waiting_approval
//   complete     running; waiting_approval           completed
//                (a declined step-limit grant)
//   fail         running                             failed
//   cancel       every status                        cancelled
//   interrupt    running (a restart cut it short)    failed
//
// Who may begin a run is the manager's decision (a message is refused while
// the instance runs or waits; a resumed run begins on the instance that its
// resume made running), so begin run itself refuses nothing. A stored status is restored as it is,
// whatever its text.
#pragma once

#include <string>
#include <string_view>

#include "harness/core/instance.h"

namespace harness::core {

enum class Transition {
  kCreate,
  kBeginRun,
  kResume,
  kPause,
  kComplete,
  kFail,
  kCancel,
  kInterrupt,
};

// Whether t may be taken from the status from.
bool Legal(Transition t, std::string_view from);
// The status t leads to.
const char* Target(Transition t);
// Whether an instance in status s may still run or wait for the user.
bool Active(std::string_view s);

class Lifecycle {
 public:
  // No status: the instance is being built.
  Lifecycle() = default;

  const core::Status& Status() const { return status_; }

  // Takes t if it is legal and tells whether it did.
  bool Take(Transition t);
  // The status read from the stored form, whatever its text.
  void Restore(core::Status stored);

 private:
  core::Status status_;
};

}  // namespace harness::core
