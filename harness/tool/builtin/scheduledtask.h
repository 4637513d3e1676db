// The ScheduledTask tool: lists, reads, creates, changes and deletes the
// scheduled tasks through the schedule service, which validates, stores and
// times them and wakes its runner after each change. The tool keeps no
// state; it is not parallel, so within a turn its calls run in order.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "harness/core/tool.h"
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::schedule {
class Service;
}

namespace harness::tool::builtin {

class ScheduledTaskTool final : public Declared<ScheduledTaskTool> {
 public:
  static constexpr char kName[] = "ScheduledTask";
  static constexpr char kDescription[] =
      "管理后台定时任务，用 action 选择操作：list 列出全部；get 需要 id；"
      "create 需要 title、goal、schedule_kind 和 schedule_expr，"
      "enabled 默认 true，workspace 可选；update 需要 id，"
      "只传要改的字段；delete 需要 id。schedule_kind 只有两种："
      "cron 为五段表达式（分 时 日 月 周），如 \"0 9 * * 1-5\" 表示工作日 9 点；"
      "once_at 为一次性的 RFC 3339 时间，如 2025-06-01T09:00:00+08:00。"
      "时区固定为 Asia/Shanghai。修改或删除前先用 list 或 get 确认 id，"
      "不要编造。goal 里不得要求再去创建新的定时任务。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  // A null service is accepted: every call then fails with "scheduled task
  // store is not configured".
  explicit ScheduledTaskTool(std::shared_ptr<schedule::Service> tasks) : tasks_(std::move(tasks)) {}
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<schedule::Service> tasks_;
};

std::shared_ptr<ScheduledTaskTool> NewScheduledTask(std::shared_ptr<schedule::Service> tasks);

}  // namespace harness::tool::builtin
