// The RunAgent tool: hands a goal to one of the configured agent profiles,
// which runs as a child instance of the caller until its run ends, and gives
// the model a short summary of that run. It calls an AgentRunner (the
// sub-agent scheduler in the server) and keeps no state, so calls may run in
// parallel; each holds its call open until its child ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "harness/core/tool.h"
#include "harness/port/runs.h"
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// What RunAgent needs of the scheduler: run the profile on the goal and
// give the summary text together with the run's error (both may be set).
// Must be safe to call from several threads at once.
using AgentRunner = port::AgentRunner;

class RunAgent final : public Declared<RunAgent> {
 public:
  static constexpr char kName[] = "RunAgent";
  static constexpr char kDescription[] =
      "把一个目标交给系统提示 Agents 列表中的子 Agent，等它运行结束后返回状态、"
      "子会话 id 和它最后的回复。agent_id 与 goal 必填，agent_id 只能取自列表，"
      "不要编造；label 可选，便于在界面和日志中辨认。目标要写清背景、要求和期望的产出。"
      "子 Agent 内不能再调用本工具。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema();
  // A null runner is accepted: every call then fails with "agent runner is
  // not configured".
  explicit RunAgent(std::shared_ptr<AgentRunner> runner) : runner_(std::move(runner)) {}
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<AgentRunner> runner_;
};

std::shared_ptr<RunAgent> NewRunAgent(std::shared_ptr<AgentRunner> runner);

}  // namespace harness::tool::builtin
