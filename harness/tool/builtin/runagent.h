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
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// What RunAgent needs of the scheduler: run the profile on the goal and
// give the summary text together with the run's error (both may be set).
// Must be safe to call from several threads at once.
using AgentRunner = port::AgentRunner;

class RunAgent : public core::Tool {
 public:
  // A null runner is accepted: every call then fails with "agent runner is
  // not configured".
  explicit RunAgent(std::shared_ptr<AgentRunner> runner) : runner_(std::move(runner)) {}
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<AgentRunner> runner_;
};

std::shared_ptr<RunAgent> NewRunAgent(std::shared_ptr<AgentRunner> runner);

}  // namespace harness::tool::builtin
