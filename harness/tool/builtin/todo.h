// The todo tool: TodoWrite replaces the calling instance's todo list with
// the complete list the model sends, after checking it, and hands the list
// back so that the engine shows it. TodoStore keeps each instance's last
// accepted list for the life of the server; one lock guards it, so both
// types may be used from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/core/message.h"
#include "harness/core/tool.h"
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace harness::tool::builtin {

inline constexpr char kTodoPending[] = "pending";
inline constexpr char kTodoInProgress[] = "in_progress";
inline constexpr char kTodoCompleted[] = "completed";

class TodoStore {
 public:
  // Stores a copy of todos as the instance's list, replacing the last one.
  void Set(std::string_view instance_id, const std::vector<core::Todo>& todos);
  // The instance's last list, if it has one.
  std::optional<std::vector<core::Todo>> Get(std::string_view instance_id) const;

 private:
  mutable kit::Mutex mu_;  // guards lists_
  std::map<std::string, std::vector<core::Todo>, std::less<>> lists_ GUARDED_BY(mu_);
};

std::shared_ptr<TodoStore> NewTodoStore();

class TodoWriteTool final : public Declared<TodoWriteTool> {
 public:
  static constexpr char kName[] = "TodoWrite";
  static constexpr char kDescription[] =
      "维护当前会话的待办清单，每次都提交完整列表，整体替换旧列表。todos 必填，"
      "每项需要 id、content 和 status；status 只能是 pending、"
      "in_progress 或 completed，同一时间最多一项为 in_progress。"
      "多步骤任务开始时列出计划，完成一步就更新状态。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  explicit TodoWriteTool(std::shared_ptr<TodoStore> store) : store_(std::move(store)) {}
  // Needs the call's execution environment in ctx (core::WithEnv).
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<TodoStore> store_;
};

// The tool over store; a call without a store fails ("todo store is required").
std::shared_ptr<TodoWriteTool> NewTodoWrite(std::shared_ptr<TodoStore> store);

}  // namespace harness::tool::builtin
