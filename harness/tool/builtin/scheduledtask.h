// The ScheduledTask tool: lists, reads, creates, changes and deletes the
// scheduled tasks through the schedule service, which validates, stores and
// times them and wakes its runner after each change. The tool keeps no
// state; it is not parallel, so within a turn its calls run in order.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::schedule {
class Service;
}

namespace harness::tool::builtin {

class ScheduledTaskTool : public core::Tool {
 public:
  // A null service is accepted: every call then fails with "scheduled task
  // store is not configured".
  explicit ScheduledTaskTool(std::shared_ptr<schedule::Service> tasks) : tasks_(std::move(tasks)) {}
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<schedule::Service> tasks_;
};

std::shared_ptr<ScheduledTaskTool> NewScheduledTask(std::shared_ptr<schedule::Service> tasks);

}  // namespace harness::tool::builtin
