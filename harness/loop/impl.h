// The steps of a run shared by loop.cpp (the step loop, instructions,
// pauses, failure, compaction) and calls.cpp (tool calls and recording).
// Private to this package: the loop calls the four entry points, and the
// steps call one another. Every function here takes the instance's lock
// only for a copy or an update and never across a call to a collaborator or
// the emitter. A run's status moves only through the instance's lifecycle
// transitions (harness/core/lifecycle.h), each under that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

// EstimateTokens over what a request sends: the instructions, the tools'
// names, descriptions and schemas, the tool outputs and the conversation.
int64_t EstimateRequestTokens(std::string_view instructions, const std::vector<core::ToolSpec>& tools,
                              const std::vector<core::FunctionOutput>& outputs,
                              const std::vector<core::Message>& conversation);

class Loop::Impl {
 public:
  using SessionPtr = std::shared_ptr<core::Session>;

  // The run after its session check: the phases below, a step at a time.
  static kit::Status Steps(Loop& l, const kit::Context& ctx, const SessionPtr& s, const Start& start);
  // A collaborator's error: a failure, unless the run's context ended, which
  // makes it a cancellation.
  static kit::Status FailOrCancel(Loop& l, const kit::Context& ctx, const SessionPtr& s, const std::string& id,
                                  kit::Error err);
  // The events of one recorded call: "tool.completed", "message", and
  // "todo.updated" when the call wrote the todos.
  static void EmitRecorded(Loop& l, const std::string& id, const core::ToolCall& call, const core::FunctionOutput& out,
                           core::Message msg, const core::ToolResult& result, std::chrono::nanoseconds duration);
  static void EmitPreview(Loop& l, const std::string& id, const std::string& workspace, const core::ToolCall& call,
                          const core::ToolResult& result);

 private:
  // One run as it goes: what its phases read and carry from one to the
  // next. Lives on the run's thread only.
  struct RunState {
    Loop& l;
    const kit::Context& ctx;
    const SessionPtr& s;
    const Start& start;
    // Copied from the instance as the run begins.
    std::string id, workspace, model_id;
    int64_t depth = 0;
    core::SessionRole role;
    core::Event running;  // sent once the model is resolved
    core::ModelConfig model;
    kit::Context env_ctx;                       // ctx with the execution environment
    std::vector<core::FunctionOutput> outputs;  // fed to the next request
    std::string user_text;                      // the new message; first request only
    int64_t number = 0;                         // the step being taken
    // The estimate of the last instructions sent, for a model that reports
    // no usage (0 before the first request of the run).
    int64_t instruction_tokens = 0;
    // A refusal of this step's request as longer than the window: the step
    // is compacted and tried once more.
    std::optional<kit::Error> refusal;
  };
  // What a phase gives: nothing while the run goes on, else how it ended.
  using Ended = std::optional<kit::Status>;

  // Marks the instance running, unless the run was cancelled before it began.
  static Ended Begin(RunState& r);
  // Resolves the model, announces the run, syncs the skills, then runs the
  // calls the user approved.
  static Ended Prepare(RunState& r);
  static Ended RunApproved(RunState& r);
  // Counts the next step, pausing (main instances) or failing at the limit.
  static Ended NextStep(RunState& r);
  // Compacts when needed and builds the step's model request. After a
  // refusal for length it compacts whatever the count, and fails with the
  // refusal when there is nothing to compact.
  static Ended Request(RunState& r, core::CompleteRequest& req);
  // The images of the new message and of the conversation's user messages.
  static kit::Status EncodeImages(const std::string& user_text, core::CompleteRequest& req,
                                  core::List<core::Message>& conversation);
  // Calls the model and records the step ("loop.step"). The first refusal
  // for length is kept in the run state instead of failing the run.
  static Ended Complete(RunState& r, const core::CompleteRequest& req, core::CompleteResult& result);
  // Records the answer's text; an answer without calls completes the run.
  static Ended Record(RunState& r, const core::CompleteResult& result);
  // The answer's text and reasoning as an assistant message with its
  // "message" event; nothing when both are empty.
  static void RecordMessage(RunState& r, std::string text, std::string reasoning);
  static kit::Status Finish(RunState& r);
  // Runs the answer's calls; pauses when one waits for the user.
  static Ended Calls(RunState& r, const core::CompleteResult& result);

  // Stamps the time when the event has none and hands it to the emitter.
  static void Emit(Loop& l, core::Event ev);
  // Sets the instance's progress to the phase label and emits "loop.prepare".
  static void Phase(Loop& l, const SessionPtr& s, const std::string& id, const char* label);
  // Marks the run failed: "error" event, the error returned.
  static kit::Status Fail(Loop& l, const SessionPtr& s, const std::string& id, kit::Error err);
  // The run stopped by its context: the context's error returned.
  static kit::Status Cancelled(Loop& l, const SessionPtr& s, const std::string& id, kit::Error cause);
  // Waits for the user on every pause, in order, keeping the outputs of the
  // turn for the resume (added to those kept, or in their place with
  // replace). A run whose context ended meanwhile changes nothing and is a
  // cancellation: a cancelled instance never turns back into a waiting one.
  static kit::Status Pause(Loop& l, const kit::Context& ctx, const SessionPtr& s, const std::string& id,
                           const std::vector<core::Pause>& pauses, const std::vector<core::FunctionOutput>& outputs,
                           bool replace);
  // The pauses' events, then the status event; a cancel that landed
  // meanwhile is sent again, so that the live view ends on it.
  static void Announce(Loop& l, const SessionPtr& s, const std::string& id, const std::vector<core::Pause>& pauses,
                       core::Event waiting);
  static kit::Status PauseStepLimit(Loop& l, const kit::Context& ctx, const SessionPtr& s, const std::string& id,
                                    const std::vector<core::FunctionOutput>& outputs, int64_t limit);
  static kit::Result<std::string> Instructions(Loop& l, const kit::Context& ctx, const kit::Context& env_ctx,
                                               const SessionPtr& s, const std::string& id,
                                               const core::SessionRole& role, const core::ModelConfig& model,
                                               const Start& start);
  // Compacts when the last call's input (or, when the model reported none,
  // estimate) nears the window, or whatever the count when forced. Whether
  // it compacted.
  static kit::Result<bool> CompactIfNeeded(Loop& l, const kit::Context& ctx, const SessionPtr& s,
                                           const std::string& id, const core::ModelConfig& model, int64_t estimate,
                                           bool force);

  // The calls of one answer: the parallel ones together, then the others
  // one by one. Fills the outputs of the recorded calls and the pauses.
  static kit::Status RunCalls(Loop& l, const kit::Context& ctx, const SessionPtr& s,
                              const std::vector<core::ToolCall>& calls, std::vector<core::FunctionOutput>& outputs,
                              std::vector<core::Pause>& pauses);
  static void EmitPending(Loop& l, const SessionPtr& s, const std::string& id, const core::ToolCall& call);
};

// Whole milliseconds of d, cut toward zero.
inline int64_t Millis(std::chrono::nanoseconds d) { return static_cast<int64_t>(d.count() / 1'000'000); }

}  // namespace harness::loop
