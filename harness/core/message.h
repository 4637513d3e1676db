// The entries of a conversation: messages with their images, tool calls and
// fed-back outputs, token usage, todos, the pauses that wait for the user
// and preview hints. Records are plain values (copy freely, no shared state);
// their JSON forms live in harness/core/codec.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "harness/core/list.h"
#include "kit/id.h"
#include "kit/timefmt.h"

namespace harness::core {

// Roles of a Message.
inline constexpr char kMessageUser[] = "user";
inline constexpr char kMessageAssistant[] = "assistant";
inline constexpr char kMessageTool[] = "tool";

// Kinds of a Pause.
inline constexpr char kPauseApproval[] = "approval";
inline constexpr char kPauseQuestion[] = "question";
inline constexpr char kPauseConfirm[] = "confirm";
inline constexpr char kPauseStepLimit[] = "step_limit";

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

// The identifier of every stored record: 32 lower-case hexadecimal digits
// from the system's secure random source.
inline std::string NewID() { return kit::NewID(); }

}  // namespace harness::core
