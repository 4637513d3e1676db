// The data model every part of the agent engine shares: conversation entries,
// tool calls and results, pauses, model configuration and requests, the tool
// execution environment and the live Event, plus the Emitter, Completer and
// Tool interfaces. Records are plain values (copy freely, no shared state);
// their JSON forms live in harness/core/codec.h. Helpers here keep no state
// and are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "harness/core/list.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/timefmt.h"

namespace harness::core {

// ---- Enumerations (text, compared exactly) ----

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

// What the tool runner does with a call.
using Permission = std::string;
inline constexpr char kPermissionAuto[] = "auto";
inline constexpr char kPermissionConfirm[] = "confirm";
inline constexpr char kPermissionDeny[] = "deny";

// Roles of a Message.
inline constexpr char kMessageUser[] = "user";
inline constexpr char kMessageAssistant[] = "assistant";
inline constexpr char kMessageTool[] = "tool";

// Kinds of a Pause.
inline constexpr char kPauseApproval[] = "approval";
inline constexpr char kPauseQuestion[] = "question";
inline constexpr char kPauseConfirm[] = "confirm";
inline constexpr char kPauseStepLimit[] = "step_limit";

// Chat modes of a model endpoint.
inline constexpr char kChatModeCompletions[] = "completions";
inline constexpr char kChatModeResponses[] = "responses";

// Kinds of an Event ("type").
inline constexpr char kEventInstanceStatus[] = "instance.status";
inline constexpr char kEventInstanceCompleted[] = "instance.completed";
inline constexpr char kEventLoopPrepare[] = "loop.prepare";
inline constexpr char kEventLoopStep[] = "loop.step";
inline constexpr char kEventMessage[] = "message";
inline constexpr char kEventMessageDelta[] = "message.delta";
inline constexpr char kEventThinkingDelta[] = "thinking.delta";
inline constexpr char kEventThinkingDone[] = "thinking.done";
inline constexpr char kEventGenerating[] = "generating";
inline constexpr char kEventToolPending[] = "tool.pending";
inline constexpr char kEventToolCompleted[] = "tool.completed";
inline constexpr char kEventToolApprovalRequired[] = "tool.approval_required";
inline constexpr char kEventTodoUpdated[] = "todo.updated";
inline constexpr char kEventPreviewOpen[] = "preview.open";
inline constexpr char kEventPreviewUpdate[] = "preview.update";
inline constexpr char kEventError[] = "error";

// ---- Records ----
// Field names are the JSON members' names in PascalCase; the JSON keys and
// which members are left out when empty are listed in codec.cpp.

// An image given to the model with a user message; URL may be a data: URL.
struct ImageInput {
  std::string Name;
  std::string MIME;
  std::string URL;
  friend bool operator==(const ImageInput&, const ImageInput&) = default;
};

// A model's request to run a tool. ID is the provider's id of the call item
// (in chat-completions mode the call id; empty for a call rebuilt from a
// pause); CallID ties the call to its output, pause and approval.
struct ToolCall {
  std::string ID;
  std::string CallID;
  std::string Name;
  std::string Arguments;  // JSON text
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The answer fed back to the model for one call.
struct FunctionOutput {
  std::string CallID;
  std::string Name;
  std::string Output;
  bool IsError = false;
  friend bool operator==(const FunctionOutput&, const FunctionOutput&) = default;
};

// One entry of an instance's conversation. Role is "user", "assistant" or
// "tool"; a tool message carries the call it answers and the fed-back output.
struct Message {
  std::string ID;
  std::string Role;
  std::string Content;
  std::string ReasoningContent;
  List<ImageInput> Images;
  std::optional<core::ToolCall> ToolCall;
  std::optional<FunctionOutput> ToolResult;
  kit::Time Time;
  friend bool operator==(const Message&, const Message&) = default;
};

// Token counts of one model call.
struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CachedTokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// One entry of an instance's todo list.
struct Todo {
  std::string ID;
  std::string Content;
  std::string Status;
  friend bool operator==(const Todo&, const Todo&) = default;
};

// One question put to the user.
struct Question {
  std::string ID;
  std::string Prompt;
  List<std::string> Options;
  bool AllowOther = false;  // an answer other than the options is allowed
  bool Multiple = false;    // several options may be chosen
  friend bool operator==(const Question&, const Question&) = default;
};

// Why an instance waits for the user. Kind is one of kPause*.
struct Pause {
  std::string Kind;
  std::string CallID;
  std::string Name;
  std::string Arguments;
  List<Question> Questions;
  std::string Title;
  std::string Message;
  int64_t Grant = 0;  // step_limit: further steps confirming adds
  friend bool operator==(const Pause&, const Pause&) = default;
};

// Asks the web UI to open or refresh an HTML preview.
struct PreviewHint {
  std::string Path;  // relative to the instance's preview folder
  std::string Abs;   // absolute file path
  friend bool operator==(const PreviewHint&, const PreviewHint&) = default;
};

// The contract of a tool as the registry and the model see it. Timeout,
// Source, Group and Scope never appear in the tool's JSON.
struct ToolSpec {
  std::string Name;
  std::string Description;
  kit::JSON Parameters;  // JSON schema object; null when absent
  core::Permission Permission;
  bool Parallel = false;  // may run concurrently with other parallel calls of a step
  std::chrono::nanoseconds Timeout{0};  // per call; 0: none
  std::string Type;    // non-empty: a hosted tool of the Responses API
  std::string Source;  // "builtin", "app" or "mcp" (set by the registry)
  std::string Group;   // set by the registry
  std::string Scope;   // set by the registry; "subagent" for sub-agent MCP tools
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

// A ToolSpec as written into a request snapshot (no timeout).
struct SnapshotTool {
  std::string Name;
  std::string Description;
  kit::JSON Parameters;
  core::Permission Permission;
  bool Parallel = false;
  std::string Type;
  std::string Source;
  std::string Group;
  std::string Scope;
  friend bool operator==(const SnapshotTool&, const SnapshotTool&) = default;
};

// What a tool's execution gives. A set Pause means the call waits for the
// user instead of finishing; a set Todos is the instance's new todo list.
struct ToolResult {
  std::string Output;
  bool IsError = false;
  std::optional<core::Pause> Pause;
  List<Todo> Todos;
  std::optional<PreviewHint> Preview;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// The execution environment of a tool call, carried in the call's context
// (WithEnv/EnvFrom) and never serialised.
struct ExecEnv {
  std::string InstanceID;
  std::string Workspace;  // the instance's folder
  int64_t Depth = 0;
  SessionRole Role;
  friend bool operator==(const ExecEnv&, const ExecEnv&) = default;
};

// A resolved model; never serialised.
struct ModelConfig {
  std::string ID;     // model record id
  std::string Name;   // display name
  std::string Model;  // the endpoint's model name
  std::string APIKey;
  std::string BaseURL;
  std::string ChatMode;  // kChatModeCompletions or kChatModeResponses
  std::string SystemPrompt;
  kit::JSON ExtraBody;  // object merged into every request body; null when absent
  int64_t MaxSteps = 0;
  int64_t ContextWindow = 0;  // tokens; 0 or less: unknown
};

// The request as recorded: a CompleteRequest without its API key.
struct RequestSnapshot {
  std::string ModelID;
  std::string Model;
  std::string BaseURL;
  std::string ChatMode;
  kit::JSON ExtraBody;
  std::string Instructions;
  std::string PreviousResponseID;
  std::string UserText;
  List<ImageInput> UserImages;
  List<FunctionOutput> ToolOutputs;
  List<SnapshotTool> Tools;
  List<Message> Messages;
  friend bool operator==(const RequestSnapshot&, const RequestSnapshot&) = default;
};

// One model call; never serialised as such (see Snapshot/SnapshotJSON).
struct CompleteRequest {
  std::string ModelID;
  std::string Model;
  std::string APIKey;
  std::string BaseURL;
  std::string ChatMode;
  kit::JSON ExtraBody;
  std::string Instructions;  // the assembled system instructions
  std::string PreviousResponseID;
  std::string UserText;
  List<ImageInput> UserImages;
  List<FunctionOutput> ToolOutputs;
  List<ToolSpec> Tools;
  List<core::Message> Messages;  // the model-facing conversation

  // Every field but the API key, with copied lists.
  RequestSnapshot Snapshot() const;
  // The snapshot's JSON text; a failure is logged and returned as
  // "marshal request snapshot: <cause>".
  kit::Result<std::string> SnapshotJSON() const;
};

// What one model call gives; never serialised.
struct CompleteResult {
  std::string ResponseID;  // may be empty
  std::string Text;
  std::string ReasoningContent;
  List<core::ToolCall> ToolCalls;
  core::Usage Usage;
};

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

// One live event of an instance. Type is one of kEvent*. RequestJSON (the
// request snapshot of a "loop.step" event, for the history recorder) is never
// serialised. A zero Time is stamped with the current time on the way to the
// bus.
struct Event {
  std::string Type;
  std::string InstanceID;
  kit::Time Time;
  core::Status Status;
  std::string Text;
  std::optional<core::Message> Message;
  std::optional<core::ToolCall> ToolCall;
  std::optional<FunctionOutput> ToolResult;
  std::optional<core::Pause> Pause;
  List<Todo> Todos;
  std::string Error;
  int64_t Step = 0;
  std::optional<core::Usage> Usage;
  std::optional<core::Snapshot> Snapshot;
  std::string Model;
  int64_t DurationMs = 0;
  std::string StopReason;
  bool IsError = false;
  std::string RequestJSON;
  std::optional<PreviewHint> Preview;
  friend bool operator==(const Event&, const Event&) = default;
};

// ---- Interfaces ----

// Takes events. Emit gives no result: an emitter handles its own failures.
// Implementations must be safe to call from many threads.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(Event ev) = 0;
};

// One streamed model call. While it runs it emits "generating",
// "message.delta", "thinking.delta", "thinking.done" and "tool.pending" into
// emit, which may be null (then nothing is emitted).
class Completer {
 public:
  virtual ~Completer() = default;
  virtual kit::Result<CompleteResult> Complete(const kit::Context& ctx, const CompleteRequest& req,
                                               Emitter* emit) = 0;
};

// A tool the model can call. Spec must be cheap and must not call back into
// the registry; Execute receives the call's raw JSON arguments.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolSpec Spec() const = 0;
  virtual kit::Result<ToolResult> Execute(const kit::Context& ctx, std::string_view args) = 0;
};

// ---- Helpers ----

// The identifier of every stored record: 32 lower-case hexadecimal digits
// from the system's secure random source.
inline std::string NewID() { return kit::NewID(); }

// The one-line progress text an event implies, and whether the instance's
// progress should change to it.
std::pair<std::string, bool> LiveProgress(const Event& ev);

// "auto", "confirm" or "deny", exactly; else "permission is required" (empty)
// or "unknown permission: <text>".
kit::Result<Permission> ParsePermission(std::string_view text);

// A context carrying env, under a key private to this package.
kit::Context WithEnv(const kit::Context& ctx, ExecEnv env);
// The environment of ctx; refuses a missing one, an empty instance id and an
// empty workspace, in this order.
kit::Result<ExecEnv> EnvFrom(const kit::Context& ctx);

}  // namespace harness::core
