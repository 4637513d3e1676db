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

class TodoWriteTool : public core::Tool {
 public:
  explicit TodoWriteTool(std::shared_ptr<TodoStore> store) : store_(std::move(store)) {}
  core::ToolSpec Spec() const override;
  // Needs the call's execution environment in ctx (core::WithEnv).
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<TodoStore> store_;
};

// The tool over store; a call without a store fails ("todo store is required").
std::shared_ptr<TodoWriteTool> NewTodoWrite(std::shared_ptr<TodoStore> store);

}  // namespace harness::tool::builtin
