// One model call: the resolved model, the request with its recorded
// snapshot, the result, and the Completer that streams it. Records are plain
// values; the snapshot's JSON form lives in harness/core/codec.h.
#pragma once

#include <cstdint>
#include <string>

#include "harness/core/list.h"
#include "harness/core/message.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_value.h"

namespace harness::core {

// Chat modes of a model endpoint.
inline constexpr char kChatModeCompletions[] = "completions";
inline constexpr char kChatModeResponses[] = "responses";

// Field names are the JSON members' names in PascalCase; the JSON keys and
// which members are left out when empty are listed in codec.cpp.

// A resolved model; never serialised.
struct ModelConfig {
  std::string ID;     // model record id
  std::string Name;   // display name
  std::string Model;  // the endpoint's model name
  std::string APIKey;
  std::string BaseURL;
  std::string ChatMode;  // kChatModeCompletions or kChatModeResponses
  std::string SystemPrompt;
  kit::JSONValue ExtraBody;  // object merged into every request body; null when absent
  int64_t MaxSteps = 0;
  int64_t ContextWindow = 0;  // tokens; 0 or less: unknown
};

// The request as recorded: a CompleteRequest without its API key.
struct RequestSnapshot {
  std::string ModelID;
  std::string Model;
  std::string BaseURL;
  std::string ChatMode;
  kit::JSONValue ExtraBody;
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
  kit::JSONValue ExtraBody;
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

class Emitter;

// One streamed model call. While it runs it emits "generating",
// "message.delta", "thinking.delta", "thinking.done" and "tool.pending" into
// emit, which may be null (then nothing is emitted).
class Completer {
 public:
  virtual ~Completer() = default;
  virtual kit::Result<CompleteResult> Complete(const kit::Context& ctx, const CompleteRequest& req,
                                               Emitter* emit) = 0;
};

}  // namespace harness::core
