// The turn loop drives one run of one agent instance: at each step it checks
// the step limit, compacts a nearly full context, assembles the instructions,
// calls the model with streaming events, records the answer and runs the tool
// calls, until the model answers without calls, a call waits for the user,
// the step limit is reached, a step fails or the run is cancelled. A Loop
// keeps no per-run state (everything that lasts is in the Session), so one
// Loop serves every instance; Run, RecordResult and ToolsForSession may be
// called from many threads at once. SetPreview and SetCompactor are called
// once, before the first run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/core/event.h"
#include "harness/core/message.h"
#include "harness/core/model.h"
#include "harness/core/session.h"
#include "harness/core/tool.h"
#include "harness/port/models.h"
#include "harness/port/prompts.h"
#include "harness/port/runs.h"
#include "harness/port/tools.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::preview {
class Store;
}

namespace harness::loop {

// ---- What the loop needs of its collaborators ----

// Runs tool calls: the tool runner of the tool layer, or a sub-agent's.
using Runner = port::ToolRunner;
// Turns an instance's model id into its configuration: the model settings.
using ModelResolver = port::ModelResolver;
// One section of the instructions. An empty text leaves the section out.
using PromptSource = port::PromptSource;

using ExperiencePrompt = PromptSource;
using RulePrompt = PromptSource;
using AgentPrompt = PromptSource;
// Asked with a context that carries the run's execution environment.
using SystemInfoPrompt = PromptSource;

// The skills section, and the copy of the enabled skills into a workspace.
using SkillPrompt = port::SkillPrompt;

// Summarises the older part of a long conversation (the sub-agent scheduler
// does it with a summarising child run).
class Compactor {
 public:
  virtual ~Compactor() = default;
  virtual kit::Result<std::string> Compact(const kit::Context& ctx, const std::shared_ptr<core::Session>& session,
                                           const core::ModelConfig& model,
                                           const std::vector<core::Message>& older) = 0;
};

// A section source that has nothing to say: its section is left out. For
// loops that tests build without a capability; the server wires them all.
class EmptyPrompt : public SkillPrompt {
 public:
  kit::Result<std::string> Prompt(const kit::Context&) override { return std::string(); }
  kit::Status SyncWorkspace(const kit::Context&, std::string_view) override { return {}; }
};

// ---- The input of one run ----

using Start = port::Start;

// ---- Texts ----

inline constexpr char kPhaseSyncSkills[] = "同步技能";
inline constexpr char kPhaseLoadContext[] = "加载上下文";
inline constexpr char kPhaseCompact[] = "压缩上下文";
inline constexpr char kPhaseWaitModel[] = "等待模型响应";
inline constexpr int64_t kStepLimitGrant = 40;
// Label of the summarising instance, which is never compacted itself.
inline constexpr char kContextSummaryLabel[] = "context-summary";

// ---- The loop ----

// The instance manager drives it through its TurnLoop port.
class Loop : public port::TurnLoop {
 public:
  Loop(std::shared_ptr<core::Completer> completer, std::shared_ptr<Runner> runner,
       std::shared_ptr<core::Emitter> emitter, std::shared_ptr<SkillPrompt> skills,
       std::shared_ptr<ExperiencePrompt> experiences, std::shared_ptr<RulePrompt> rules,
       std::shared_ptr<AgentPrompt> agents, std::shared_ptr<SystemInfoPrompt> system_info,
       std::shared_ptr<ModelResolver> models, std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  // Lets writes of preview pages refresh the preview.
  void SetPreview(std::shared_ptr<const preview::Store> preview);
  // Summarises nearly full contexts; without one nothing is compacted.
  void SetCompactor(std::shared_ptr<Compactor> compactor);
  // The model caller (child loops of sub-agents use the same one).
  const std::shared_ptr<core::Completer>& Completer() const { return completer_; }

  // One run of the instance. Success: completed, or paused for the user.
  // Failure after the run set "running" marks the instance "failed" and
  // emits "error"; a cancelled run returns the context's error and leaves
  // the status to its canceller.
  kit::Status Run(const kit::Context& ctx, const std::shared_ptr<core::Session>& session, const Start& start) override;

  // Records one finished call as a "tool" message of the instance with its
  // events ("tool.completed", "message", "todo.updated", the preview event)
  // and gives the output to feed back. duration 0 leaves duration_ms out.
  std::vector<core::FunctionOutput> RecordResult(const std::shared_ptr<core::Session>& session,
                                                 const core::ToolCall& call, const core::ToolResult& result,
                                                 std::chrono::nanoseconds duration);
  // RecordResult for the instance manager: the first output to feed back
  // (the call's own output when none was recorded).
  core::FunctionOutput RecordDecision(const std::shared_ptr<core::Session>& session, const core::ToolCall& call,
                                      const core::ToolResult& result, int64_t duration_ms) override;

 private:
  // The steps of a run and of tool execution, in loop.cpp and calls.cpp.
  class Impl;
  friend class Impl;

  const std::shared_ptr<core::Completer> completer_;
  const std::shared_ptr<Runner> runner_;
  const std::shared_ptr<core::Emitter> emitter_;
  const std::shared_ptr<SkillPrompt> skills_;
  const std::shared_ptr<ExperiencePrompt> experiences_;
  const std::shared_ptr<RulePrompt> rules_;
  const std::shared_ptr<AgentPrompt> agents_;
  const std::shared_ptr<SystemInfoPrompt> system_info_;
  const std::shared_ptr<ModelResolver> models_;
  const std::shared_ptr<const kit::WallClock> clock_;  // stamps the messages, events and runs
  // Set once before the first run, read without a lock afterwards.
  std::shared_ptr<const preview::Store> preview_;
  std::shared_ptr<Compactor> compactor_;
};

// Checks the collaborators in argument order; the first missing one fails
// with "completer is required", "tool runner is required", "emitter is
// required", "skill prompt is required", "experience prompt is required",
// "rule prompt is required", "agent prompt is required", "system info prompt
// is required" or "model resolver is required".
kit::Result<std::shared_ptr<Loop>> New(std::shared_ptr<core::Completer> completer, std::shared_ptr<Runner> runner,
                                       std::shared_ptr<core::Emitter> emitter, std::shared_ptr<SkillPrompt> skills,
                                       std::shared_ptr<ExperiencePrompt> experiences,
                                       std::shared_ptr<RulePrompt> rules, std::shared_ptr<AgentPrompt> agents,
                                       std::shared_ptr<SystemInfoPrompt> system_info,
                                       std::shared_ptr<ModelResolver> models,
                                       std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

// The tools an instance may see, in the order given: hosted tools only under
// the "responses" chat mode; role "scheduled" without the tools that ask the
// user; role "onboarding" only its three profile tools; roles "main" and
// "scheduled" without app tools and without sub-agent MCP tools.
std::vector<core::ToolSpec> ToolsForSession(const std::vector<core::ToolSpec>& specs, std::string_view role,
                                            const core::ModelConfig& model);

// Context compaction helpers: whether the last input filled at least 95 %
// of the window, and the split before the last user message.
bool ShouldCompact(int64_t last_input_tokens, int64_t context_window);
// A conservative count of the tokens a text takes, for models that report
// no usage: a token for every three bytes of ASCII (tokenizers take about
// four), one for each two-byte character and two for each longer one (CJK
// text takes one to two tokens a character).
int64_t EstimateTokens(std::string_view text);
// Whether a model call failed because its request is longer than the
// model's window ("context_length_exceeded", "maximum context length").
bool IsContextLengthRefusal(const kit::Error& err);
struct Split {
  std::vector<core::Message> older;
  std::vector<core::Message> tail;
};
Split SplitTail(const std::vector<core::Message>& messages);

// The plain-text transcript the summarising agent reads: per message a
// "## <role>" heading (with the tool's name for a tool message), then its
// content; tool outputs are clipped to kTranscriptToolRunes code points.
inline constexpr size_t kTranscriptToolRunes = 2000;
std::string RenderTranscript(const std::vector<core::Message>& messages);
// The first limit code points of text, or text unchanged when it has no
// more than that; a cut text is re-encoded as valid UTF-8.
std::string clipRunes(std::string_view text, size_t limit);

}  // namespace harness::loop
