// The live Event of an instance and the Emitter that takes it. Events are
// plain values; their JSON form lives in harness/core/codec.h. LiveProgress
// keeps no state and is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "harness/core/instance.h"
#include "harness/core/list.h"
#include "harness/core/message.h"
#include "kit/timefmt.h"

namespace harness::core {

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

// Takes events. Emit gives no result: an emitter handles its own failures.
// Implementations must be safe to call from many threads.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(Event ev) = 0;
};

// The one-line progress text an event implies, and whether the instance's
// progress should change to it.
std::pair<std::string, bool> LiveProgress(const Event& ev);

}  // namespace harness::core
