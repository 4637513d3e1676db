// The steps of a run shared by loop.cpp (the step loop, instructions,
// pauses, failure, compaction) and calls.cpp (tool calls and recording).
// Private to this package. Every function here takes the instance's lock
// only for a copy or an update and never across a call to a collaborator or
// the emitter.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness/core/event.h"
#include "harness/core/instance.h"
#include "harness/core/message.h"
#include "harness/core/model.h"
#include "harness/core/session.h"
#include "harness/core/tool.h"
#include "harness/loop/loop.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::loop {

class Loop::Impl {
 public:
  using SessionPtr = std::shared_ptr<core::Session>;

  // The run after its session check: every step of Run.
  static kit::Status Steps(Loop& l, const kit::Context& ctx, const SessionPtr& s, const Start& start);
  // Stamps the time when the event has none and hands it to the emitter.
  static void Emit(Loop& l, core::Event ev);
  // Sets the instance's progress to the phase label and emits "loop.prepare".
  static void Prepare(Loop& l, const SessionPtr& s, const std::string& id, const char* label);
  // Marks the run failed: "error" event, the error returned.
  static kit::Status Fail(Loop& l, const SessionPtr& s, const std::string& id, kit::Error err);
  // A collaborator's error: a failure, unless the run's context ended, which
  // makes it a cancellation.
  static kit::Status FailOrCancel(Loop& l, const kit::Context& ctx, const SessionPtr& s, const std::string& id,
                                  kit::Error err);
  // The run stopped by its context: the context's error returned.
  static kit::Status Cancelled(Loop& l, const SessionPtr& s, const std::string& id, kit::Error cause);
  // Waits for the user on every pause, in order, keeping the outputs of the
  // turn for the resume (added to those kept, or in their place with
  // replace). A run whose context ended meanwhile changes nothing and is a
  // cancellation: a cancelled instance never turns back into a waiting one.
  static kit::Status Pause(Loop& l, const kit::Context& ctx, const SessionPtr& s, const std::string& id,
                           const std::vector<core::Pause>& pauses, const std::vector<core::FunctionOutput>& outputs,
                           bool replace);
  static kit::Status PauseStepLimit(Loop& l, const kit::Context& ctx, const SessionPtr& s, const std::string& id,
                                    const std::vector<core::FunctionOutput>& outputs, int64_t limit);
  static kit::Result<std::string> Instructions(Loop& l, const kit::Context& ctx, const kit::Context& env_ctx,
                                               const SessionPtr& s, const std::string& id,
                                               const core::SessionRole& role, const core::ModelConfig& model,
                                               const Start& start);
  static kit::Status CompactIfNeeded(Loop& l, const kit::Context& ctx, const SessionPtr& s, const std::string& id,
                                     const core::ModelConfig& model);

  // The calls of one answer: the parallel ones together, then the others
  // one by one. Fills the outputs of the recorded calls and the pauses.
  static kit::Status RunCalls(Loop& l, const kit::Context& ctx, const SessionPtr& s,
                              const std::vector<core::ToolCall>& calls, std::vector<core::FunctionOutput>& outputs,
                              std::vector<core::Pause>& pauses);
  static void EmitPending(Loop& l, const SessionPtr& s, const std::string& id, const core::ToolCall& call);
  static void EmitPreview(Loop& l, const std::string& id, const std::string& workspace, const core::ToolCall& call,
                          const core::ToolResult& result);
};

// Whole milliseconds of d, cut toward zero.
inline int64_t Millis(std::chrono::nanoseconds d) { return static_cast<int64_t>(d.count() / 1'000'000); }

}  // namespace harness::loop
