// Tools as the registry and the model see them: the ToolSpec contract, the
// ToolResult of a call, the execution environment carried in the call's
// context and the Tool interface. Records are plain values; their JSON forms
// live in harness/core/codec.h. Helpers keep no state and are safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harness/core/instance.h"
#include "harness/core/list.h"
#include "harness/core/message.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_value.h"

namespace harness::core {

// What the tool runner does with a call.
using Permission = std::string;
inline constexpr char kPermissionAuto[] = "auto";
inline constexpr char kPermissionConfirm[] = "confirm";
inline constexpr char kPermissionDeny[] = "deny";

// Field names are the JSON members' names in PascalCase; the JSON keys and
// which members are left out when empty are listed in codec.cpp.

// The contract of a tool as the registry and the model see it. Timeout,
// Source, Group and Scope never appear in the tool's JSON.
struct ToolSpec {
  std::string Name;
  std::string Description;
  kit::JSONValue Parameters;  // JSON schema object; null when absent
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
  kit::JSONValue Parameters;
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

// A tool the model can call. Spec must be cheap and must not call back into
// the registry: a tool whose spec never changes builds it once and hands out
// copies, which share the schema. Execute receives the call's raw JSON
// arguments.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolSpec Spec() const = 0;
  virtual kit::Result<ToolResult> Execute(const kit::Context& ctx, std::string_view args) = 0;
};

// Every refusal of ParsePermission wraps this value, its own text kept.
extern const kit::Error ErrInvalidPermission;  // "invalid permission"

// "auto", "confirm" or "deny", exactly; else "permission is required" (empty)
// or "unknown permission: <text>", both wrapping ErrInvalidPermission.
kit::Result<Permission> ParsePermission(std::string_view text);

// A context carrying env, under a key private to this package.
kit::Context WithEnv(const kit::Context& ctx, ExecEnv env);
// The environment of ctx; refuses a missing one, an empty instance id and an
// empty workspace, in this order.
kit::Result<ExecEnv> EnvFrom(const kit::Context& ctx);

}  // namespace harness::core
