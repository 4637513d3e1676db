#include "harness/tool/builtin/todo.h"

#include <utility>

#include <fmt/format.h>

#include "harness/tool/builtin/args.h"
#include "kit/json.h"

namespace harness::tool::builtin {

namespace {

// One entry as sent. The texts start empty, so a missing member ends up refused like an empty one.
struct TodoArg {
  std::string id;
  std::string content;
  std::string status;
  void Fields(ArgFields& f) {
    f("id", id);
    f("content", content);
    f("status", status);
  }
};

struct TodoWriteArgs {
  std::vector<TodoArg> todos;
  void Fields(ArgFields& f) { f("todos", todos); }
};

// Compares exactly, case included: "Completed" is not valid.
bool ValidStatus(std::string_view s) { return s == kTodoPending || s == kTodoInProgress || s == kTodoCompleted; }

}  // namespace

void TodoStore::Set(std::string_view instance_id, const std::vector<core::Todo>& todos) {
  // Copied before the lock is taken, so other callers do not wait for the copying.
  std::vector<core::Todo> copy = todos;
  kit::MutexLock lk(mu_);
  auto it = lists_.find(instance_id);
  if (it == lists_.end()) {
    lists_.emplace(std::string(instance_id), std::move(copy));
  } else {
    it->second = std::move(copy);
  }
}

std::optional<std::vector<core::Todo>> TodoStore::Get(std::string_view instance_id) const {
  kit::MutexLock lk(mu_);
  auto it = lists_.find(instance_id);
  if (it == lists_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later Set cannot change what the caller holds.
  return it->second;
}

std::shared_ptr<TodoStore> NewTodoStore() { return std::make_shared<TodoStore>(); }

std::shared_ptr<TodoWriteTool> NewTodoWrite(std::shared_ptr<TodoStore> store) {
  return std::make_shared<TodoWriteTool>(std::move(store));
}

kit::JSON TodoWriteTool::Schema() {
  kit::JSON status = TypedProperty("string", "pending / in_progress / completed");
  // Uses the constants that ValidStatus tests, so the schema and the check agree.
  status["enum"] = kit::JSON::array({kTodoPending, kTodoInProgress, kTodoCompleted});
  kit::JSON item = {{"type", "object"},
                    {"properties",
                     {{"id", TypedProperty("string", "待办 ID")},
                      {"content", TypedProperty("string", "待办内容")},
                      {"status", std::move(status)}}},
                    {"required", kit::JSON::array({"id", "content", "status"})}};
  return kit::JSON{
      {"type", "object"},
      {"properties", {{"todos", {{"type", "array"}, {"description", "完整待办列表"}, {"items", std::move(item)}}}}},
      {"required", kit::JSON::array({"todos"})}};
}

kit::Result<core::ToolResult> TodoWriteTool::Run(const kit::Context& ctx, std::string_view args) {
  TodoWriteArgs in;
  if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  if (in.todos.empty()) return kit::Fail("todos must not be empty");
  std::vector<core::Todo> todos;
  todos.reserve(in.todos.size());
  int in_progress = 0;
  for (TodoArg& t : in.todos) {
    // Text of spaces counts as present: nothing is trimmed.
    if (t.id.empty() || t.content.empty()) return kit::Fail("todo id and content are required");
    if (!ValidStatus(t.status)) return kit::Failf("invalid todo status: {}", t.status);
    if (t.status == kTodoInProgress) in_progress++;
    todos.push_back(core::Todo{std::move(t.id), std::move(t.content), std::move(t.status)});
  }
  // Tested after the loop, so a faulty entry anywhere in the list is reported before a second one
  // in progress.
  if (in_progress > 1) return kit::Fail("only one todo can be in_progress");
  kit::Result<core::ExecEnv> env = core::EnvFrom(ctx);
  if (!env) return kit::Fail(env.error());
  if (!store_) return kit::Fail("todo store is required");
  store_->Set(env->InstanceID, todos);
  core::ToolResult r;
  r.Output = fmt::format("updated {} todos", todos.size());
  r.Todos = std::move(todos);
  return r;
}

}  // namespace harness::tool::builtin
