/*
 * Turns a JSON argument string into one call of the agent runner and folds the runner's text and
 * status into a single tool result. Problems found before that call come back as a failed Result,
 * while a run that fails comes back as a normal result marked IsError.
 */
#include "harness/tool/builtin/runagent.h"

#include <string>

#include "harness/tool/builtin/args.h"
#include "kit/text.h"

namespace harness::tool::builtin {

namespace {

struct RunAgentArgs {
  std::string agent_id;
  std::string goal;
  std::string label;
  void Fields(ArgFields& f) {
    f("agent_id", agent_id);
    f("goal", goal);
    f("label", label);
  }
};

}  // namespace

kit::JSON RunAgent::Schema() {
  return ObjectSchema(
      {
          {"agent_id", "string", "系统提示 Agents 列表中的子 Agent id"},
          {"goal", "string", "交给该子 Agent 的目标"},
          {"label", "string", "可选标签，便于日志/UI"},
      },
      {"agent_id", "goal"});
}

kit::Result<core::ToolResult> RunAgent::Run(const kit::Context& ctx, std::string_view args) {
  if (!runner_) return kit::Fail("agent runner is not configured");
  RunAgentArgs a;
  if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
  if (kit::TrimSpace(a.agent_id).empty()) return kit::Fail("agent_id is required");
  if (kit::TrimSpace(a.goal).empty()) return kit::Fail("goal is required");
  // The scheduler trims the values itself.
  auto [text, status] = runner_->RunAgent(ctx, a.agent_id, a.goal, a.label);
  core::ToolResult r;
  if (status) {
    r.Output = std::move(text);
    return r;
  }
  // The summary wins over the error's message, so a failed run with a summary shows that text and
  // only an empty one falls back to the message.
  r.Output = text.empty() ? status.error().message() : std::move(text);
  r.IsError = true;
  return r;
}

std::shared_ptr<RunAgent> NewRunAgent(std::shared_ptr<AgentRunner> runner) {
  return std::make_shared<RunAgent>(std::move(runner));
}

}  // namespace harness::tool::builtin
