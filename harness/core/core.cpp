/*
 * Carries a model request, a live event, a permission word or a tool's environment into the form
 * that other code uses. Snapshot copies a request into a plain record, and SnapshotJSON passes
 * that record to the encoder. LiveProgress and ParsePermission are decided by their argument alone
 * and keep no state. WithEnv and EnvFrom are a pair: the first puts an environment into a context,
 * the second takes it out again and refuses one that lacks an instance id or a workspace.
 */
#include <string>

#include "harness/core/codec.h"
#include "harness/core/event.h"
#include "harness/core/model.h"
#include "harness/core/tool.h"
#include "kit/text.h"

namespace harness::core {

namespace {

// The key of the execution environment in a context; its address is private
// to this file, so no other package can read or replace the value.
const char envKey = 0;

}  // namespace

RequestSnapshot CompleteRequest::Snapshot() const {
  RequestSnapshot s;
  s.ModelID = ModelID;
  s.Model = Model;
  s.BaseURL = BaseURL;
  s.ChatMode = ChatMode;
  s.ExtraBody = ExtraBody;
  s.Instructions = Instructions;
  s.PreviousResponseID = PreviousResponseID;
  s.UserText = UserText;
  s.UserImages = UserImages;
  s.ToolOutputs = ToolOutputs;
  if (!Tools.IsNil()) {
    // Starts from a set list, because reserve alone does not set one: a request with zero tools
    // gives [] and a nil one stays null.
    List<SnapshotTool> tools = List<SnapshotTool>::Empty();
    tools.reserve(Tools.size());
    for (const auto& t : Tools) {
      // The values are matched by position, so their order must follow the members of
      // SnapshotTool.
      tools.push_back(SnapshotTool{t.Name, t.Description, t.Parameters, t.Permission, t.Parallel, t.Type,
                                   t.Source, t.Group, t.Scope});
    }
    s.Tools = std::move(tools);
  }
  s.Messages = Messages;
  return s;
}

kit::Result<std::string> CompleteRequest::SnapshotJSON() const {
  // The writer has no failing input (numbers that JSON cannot carry are
  // written as null), so this always succeeds.
  return Marshal(Snapshot());
}

// The flag decides and the text follows: {"", true} clears the progress, while {"", false} leaves
// it as it was.
std::pair<std::string, bool> LiveProgress(const Event& ev) {
  const std::string& type = ev.Type;
  if (type == kEventError) return {"", true};
  if (type == kEventLoopPrepare) {
    std::string_view text = kit::TrimSpace(ev.Text);
    if (!text.empty()) return {std::string(text), true};
    return {"", false};
  }
  if (type == kEventToolPending) {
    if (ev.ToolCall) {
      std::string_view name = kit::TrimSpace(ev.ToolCall->Name);
      if (!name.empty()) return {"正在调用 " + std::string(name), true};
    }
    return {"", false};
  }
  if (type == kEventInstanceStatus) {
    // An ended run clears its progress; created, running and waiting_approval keep the text
    // already there.
    if (ev.Status == kStatusFailed || ev.Status == kStatusCancelled || ev.Status == kStatusCompleted) {
      return {"", true};
    }
    return {"", false};
  }
  if (type == kEventInstanceCompleted) return {"", true};
  if (type == kEventToolApprovalRequired) {
    if (!ev.Pause) return {"等待批准", true};
    const std::string& kind = ev.Pause->Kind;
    if (kind == kPauseQuestion) return {"等待回答", true};
    if (kind == kPauseStepLimit) return {"是否增加工具调用次数", true};
    if (kind == kPauseConfirm) return {"等待确认", true};
    // Reached for kinds other than the three above, so the name matters here alone: " Shell "
    // gives "等待批准 · Shell", a blank name the bare text.
    std::string_view name = kit::TrimSpace(ev.Pause->Name);
    if (!name.empty()) return {"等待批准 · " + std::string(name), true};
    return {"等待批准", true};
  }
  return {"", false};
}

const kit::Error ErrInvalidPermission(kit::ErrorKind::kInvalid, "invalid permission");

// Matches whole words without trimming or case folding, so " auto" and "Auto" are refused. Both
// failures carry ErrInvalidPermission beside their own message.
kit::Result<Permission> ParsePermission(std::string_view text) {
  if (text.empty()) return kit::Fail(kit::Error("permission is required", {ErrInvalidPermission}));
  if (text == kPermissionAuto || text == kPermissionConfirm || text == kPermissionDeny) {
    return Permission(text);
  }
  return kit::Fail(kit::Error(fmt::format("unknown permission: {}", text), {ErrInvalidPermission}));
}

kit::Context WithEnv(const kit::Context& ctx, ExecEnv env) {
  return kit::WithValue(ctx, &envKey, std::move(env));
}

// The first fault found is the one reported, so an environment with both strings empty fails on
// the instance id. The caller gets a copy.
kit::Result<ExecEnv> EnvFrom(const kit::Context& ctx) {
  const ExecEnv* env = ctx.ValueAs<ExecEnv>(&envKey);
  if (!env) return kit::Fail("tool exec env is missing from context");
  if (env->InstanceID.empty()) return kit::Fail("tool exec env instance id is empty");
  if (env->Workspace.empty()) return kit::Fail("tool exec env workspace is empty");
  return *env;
}

}  // namespace harness::core
