/*
 * Takes a tool call from request to finished result. Run checks the call in a fixed order (name
 * and id, existence, enabled state, permission, scheduled role), then executes the tool or hands
 * back an approval pause. ExecuteApproved is the other half of that pause and goes from the
 * enabled check straight to execution. Both execute through one wrapper that turns exceptions into
 * errors, and error texts take the same masking and cutting as normal output. Nothing is kept
 * between calls.
 */
#include "harness/tool/runner.h"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "harness/tool/registry.h"
#include "kit/log.h"
#include "kit/secretregistry.h"
#include "kit/text.h"

namespace harness::tool {

namespace {

// Tools that wait for the user, who is not there in a scheduled run.
constexpr std::array<std::string_view, 3> kInteractiveTools = {"AskQuestion", "RequestConfirmation",
                                                               "SuggestNextQuestions"};

bool interactive(std::string_view name) {
  for (std::string_view t : kInteractiveTools) {
    if (t == name) return true;
  }
  return false;
}

// Every output becomes a history record, a live event and model input: a
// secret of the process that a tool came across is masked here, before the
// cut, so that the cut cannot leave part of one.
core::ToolResult finished(core::ToolResult r) {
  // Masking can change the length, so the limit has to be measured on the masked text.
  r.Output = CutOutput(kit::Secrets().Mask(std::move(r.Output)));
  return r;
}

core::ToolResult errorResult(std::string output) {
  core::ToolResult r;
  r.Output = std::move(output);
  r.IsError = true;
  return finished(std::move(r));
}

// The tool's Execute; an exception escaping a tool counts as its error.
kit::Result<core::ToolResult> execute(core::Tool& tool, const kit::Context& ctx, std::string_view args) {
  try {
    return tool.Execute(ctx, args);
  } catch (const std::exception& e) {
    // The text is copied because the exception object does not outlive this handler.
    return kit::Fail(std::string(e.what()));
  } catch (...) {
    return kit::Fail("unknown exception");
  }
}

}  // namespace

std::string CutOutput(std::string output) {
  // The mark comes on top of the limit: 32001 ASCII characters become 32000 plus the 12 of the
  // mark, 32012 in all.
  if (kit::RuneCount(output) <= kMaxOutputRunes) return output;
  std::string cut = kit::ToValidUTF8(kit::CutRunes(output, kMaxOutputRunes));
  cut += kTruncatedMark;
  return cut;
}

Runner::Runner(std::shared_ptr<const Source> source) : source_(std::move(source)) {}

Runner NewRunner(std::shared_ptr<const Source> source) { return Runner(std::move(source)); }

std::vector<core::ToolSpec> Runner::Specs() const {
  if (!source_) return {};
  return source_->Specs();
}

kit::Result<core::ToolResult> Runner::Run(const kit::Context& ctx, const core::ToolCall& call) const {
  if (call.Name.empty()) return kit::Fail("tool call name is required");
  if (call.CallID.empty()) return kit::Fail("tool call id is required");
  if (!source_) return errorResult(fmt::format("unknown tool: {}", call.Name));

  kit::Result<ToolPtr> tool = source_->Get(call.Name);
  if (!tool) return errorResult(tool.error().message());
  // Tested before the permission, so a tool both switched off and denied is reported as disabled.
  kit::Result<bool> enabled = source_->IsEnabled(call.Name);
  if (!enabled) return errorResult(enabled.error().message());
  if (!*enabled) return errorResult(fmt::format("tool {} is disabled", call.Name));
  // The permission comes from the source's effective spec, not from the tool object, so a
  // preference set in the source decides here.
  kit::Result<core::ToolSpec> spec = source_->EffectiveSpec(call.Name);
  if (!spec) return errorResult(spec.error().message());
  if (spec->Permission == core::kPermissionDeny) {
    return errorResult(fmt::format("tool {} is denied by policy", call.Name));
  }

  bool approve = spec->Permission == core::kPermissionConfirm;
  kit::Result<core::ExecEnv> env = core::EnvFrom(ctx);
  // Without an environment approve keeps its value and a confirm tool still pauses. The
  // interactive check ignores the permission, so a listed tool is refused even when it is auto.
  if (env && env->Role == core::kRoleScheduled) {
    if (interactive(call.Name)) return errorResult(call.Name + " is disabled for scheduled sessions");
    // Nobody is there to approve: a scheduled run trusts its own task.
    approve = false;
  }
  if (approve) {
    core::ToolResult r;
    // Nothing has run yet. The pause carries the name and arguments, the parts of a call that
    // ExecuteApproved reads.
    r.Pause = core::Pause{};
    r.Pause->Kind = core::kPauseApproval;
    r.Pause->CallID = call.CallID;
    r.Pause->Name = call.Name;
    r.Pause->Arguments = call.Arguments;
    return r;
  }

  kit::Result<core::ToolResult> res = execute(**tool, ctx, call.Arguments);
  if (!res) {
    kit::Log("tool {} execute: {}", call.Name, res.error().message());
    return errorResult(fmt::format("tool {} execute: {}", call.Name, res.error().message()));
  }
  core::ToolResult out = std::move(*res);
  if (out.Pause) {
    // Id and name are overwritten so that the pause points at this call whatever the tool put
    // there; arguments are filled only when empty, so a tool may supply its own.
    out.Pause->CallID = call.CallID;
    out.Pause->Name = call.Name;
    if (out.Pause->Arguments.empty()) out.Pause->Arguments = call.Arguments;
    return out;
  }
  return finished(std::move(out));
}

// Does not look at the permission again: a confirm tool would otherwise answer its own approval
// with another pause.
kit::Result<core::ToolResult> Runner::ExecuteApproved(const kit::Context& ctx, const core::ToolCall& call) const {
  if (!source_) return errorResult(fmt::format("unknown tool: {}", call.Name));
  kit::Result<ToolPtr> tool = source_->Get(call.Name);
  if (!tool) return errorResult(tool.error().message());
  kit::Result<bool> enabled = source_->IsEnabled(call.Name);
  if (!enabled) return errorResult(enabled.error().message());
  if (!*enabled) return errorResult(fmt::format("tool {} is disabled", call.Name));

  kit::Result<core::ToolResult> res = execute(**tool, ctx, call.Arguments);
  if (!res) {
    kit::Log("tool {} approved execute: {}", call.Name, res.error().message());
    return errorResult(fmt::format("tool {} execute: {}", call.Name, res.error().message()));
  }
  return finished(std::move(*res));
}

}  // namespace harness::tool
