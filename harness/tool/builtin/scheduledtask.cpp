/*
 * Decodes one JSON argument object, picks a branch by its action and turns the service's answer
 * into JSON text. A branch checks only that the members it needs are there, then makes one service
 * call and passes an error on as it is. List, get, create and update show tasks through the same
 * TaskJSON view, while delete answers with a small object of its own.
 */
#include "harness/tool/builtin/scheduledtask.h"

#include <exception>
#include <optional>
#include <string>

#include "harness/persist/scheduled_tasks.h"
#include "harness/schedule/service.h"
#include "harness/schedule/view.h"
#include "harness/tool/builtin/args.h"
#include "harness/tool/builtin/output.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"

namespace harness::tool::builtin {

namespace {

struct ScheduledTaskArgs {
  std::string action;
  std::string id;
  // Optional, so that a missing member differs from an empty one: an update without workspace
  // leaves the stored path alone, while "" clears it. For action and id the two cases mean the
  // same, so plain strings do.
  std::optional<std::string> title;
  std::optional<std::string> goal;
  std::optional<bool> enabled;
  std::optional<std::string> schedule_kind;
  std::optional<std::string> schedule_expr;
  std::optional<std::string> workspace;
  void Fields(ArgFields& f) {
    f("action", action);
    f("id", id);
    f("title", title);
    f("goal", goal);
    f("enabled", enabled);
    f("schedule_kind", schedule_kind);
    f("schedule_expr", schedule_expr);
    f("workspace", workspace);
  }
};

kit::Result<core::ToolResult> marshalScheduledResult(const kit::OrderedJSON& v) {
  // An exception from the dump is logged and becomes a failed result instead of leaving the tool.
  try {
    return TextResult(kit::Dump(v));
  } catch (const std::exception& e) {
    kit::Log("marshal ScheduledTask result: {}", e.what());
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "marshal ScheduledTask result"));
  }
}

std::optional<std::string> scheduledTrimmed(const std::optional<std::string>& s) {
  // Only an absent value stays nullopt. A blank one such as "  " becomes a present empty string,
  // so in an update it reaches the service as a change and is not mistaken for "leave as is".
  if (!s) return std::nullopt;
  return std::string(kit::TrimSpace(*s));
}

kit::JSON scheduledProperty(std::string_view type, std::string_view description) {
  return kit::JSON{{"type", type}, {"description", description}};
}

}  // namespace

// Only action is marked as required, because what else is needed depends on it; Run and the
// service check the rest for each action.
kit::JSON ScheduledTaskTool::Schema() {
  kit::JSON action = scheduledProperty("string", "list / get / create / update / delete");
  action["enum"] = kit::JSON::array({"list", "get", "create", "update", "delete"});
  kit::JSON kind = scheduledProperty("string", "cron 循环 或 once_at 一次性");
  kind["enum"] = kit::JSON::array({"cron", "once_at"});
  kit::JSON props = kit::JSON::object();
  props["action"] = std::move(action);
  props["id"] = scheduledProperty("string", "任务 id；get、update、delete 必填");
  props["title"] = scheduledProperty("string", "标题；create 必填");
  props["goal"] = scheduledProperty("string", "触发时交给 Agent 的目标正文；create 必填");
  props["enabled"] = scheduledProperty("boolean", "是否启用；create 默认 true");
  props["schedule_kind"] = std::move(kind);
  props["schedule_expr"] = scheduledProperty("string", "cron 表达式或 RFC3339 时间");
  props["workspace"] = scheduledProperty("string", "可选工作区路径；空则用默认");
  return kit::JSON{{"type", "object"}, {"properties", std::move(props)}, {"required", kit::JSON::array({"action"})}};
}

kit::Result<core::ToolResult> ScheduledTaskTool::Run(const kit::Context& ctx, std::string_view args) {
  if (!tasks_) return kit::Fail("scheduled task store is not configured");
  ScheduledTaskArgs a;
  if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
  // The comparison below is exact after trimming: " list " works, while "List" falls through to
  // the failure at the end.
  const std::string action(kit::TrimSpace(a.action));
  const std::string id(kit::TrimSpace(a.id));

  if (action == "list") {
    auto all = tasks_->List(ctx);
    if (!all) return kit::Fail(all.error());
    // Made as an array up front, so that no tasks gives {"items":[]} and not a null.
    kit::OrderedJSON items = kit::OrderedJSON::array();
    for (const auto& t : *all) items.push_back(schedule::TaskJSON(t, schedule::Reader::kTool));
    kit::OrderedJSON out = kit::OrderedJSON::object();
    out["items"] = std::move(items);
    return marshalScheduledResult(out);
  }
  if (action == "get") {
    if (id.empty()) return kit::Fail("id is required");
    auto t = tasks_->Get(ctx, id);
    if (!t) return kit::Fail(t.error());
    return marshalScheduledResult(schedule::TaskJSON(*t, schedule::Reader::kTool));
  }
  if (action == "create") {
    schedule::Input in;
    // For a new task, absent, empty and blank all collapse to "", so the one check below covers
    // the three cases for all four members.
    in.title = scheduledTrimmed(a.title).value_or("");
    in.goal = scheduledTrimmed(a.goal).value_or("");
    in.schedule_kind = scheduledTrimmed(a.schedule_kind).value_or("");
    in.schedule_expr = scheduledTrimmed(a.schedule_expr).value_or("");
    if (in.title.empty() || in.goal.empty() || in.schedule_kind.empty() || in.schedule_expr.empty()) {
      return kit::Fail("title, goal, schedule_kind and schedule_expr are required");
    }
    in.enabled = a.enabled.value_or(true);
    in.workspace = scheduledTrimmed(a.workspace).value_or("");
    auto t = tasks_->Create(ctx, in);
    if (!t) return kit::Fail(t.error());
    return marshalScheduledResult(schedule::TaskJSON(*t, schedule::Reader::kTool));
  }
  if (action == "update") {
    if (id.empty()) return kit::Fail("id is required");
    // Members left out stay nullopt in the patch. A patch with nothing set is still sent on, and
    // the service is what refuses it.
    schedule::Patch p;
    p.title = scheduledTrimmed(a.title);
    p.goal = scheduledTrimmed(a.goal);
    p.enabled = a.enabled;
    p.schedule_kind = scheduledTrimmed(a.schedule_kind);
    p.schedule_expr = scheduledTrimmed(a.schedule_expr);
    p.workspace = scheduledTrimmed(a.workspace);
    auto t = tasks_->Patch(ctx, id, p);
    if (!t) return kit::Fail(t.error());
    return marshalScheduledResult(schedule::TaskJSON(*t, schedule::Reader::kTool));
  }
  if (action == "delete") {
    if (id.empty()) return kit::Fail("id is required");
    // Deleting an unknown id is an error from the service, so repeating a delete does not answer
    // ok twice.
    if (auto st = tasks_->Delete(ctx, id); !st) return kit::Fail(st.error());
    kit::OrderedJSON out = kit::OrderedJSON::object();
    out["id"] = id;
    out["ok"] = true;
    return marshalScheduledResult(out);
  }
  return kit::Fail("action must be list, get, create, update, or delete");
}

std::shared_ptr<ScheduledTaskTool> NewScheduledTask(std::shared_ptr<schedule::Service> tasks) {
  return std::make_shared<ScheduledTaskTool>(std::move(tasks));
}

}  // namespace harness::tool::builtin
