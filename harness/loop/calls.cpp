// The tool calls of one model answer: which tools an instance sees, running
// the calls (parallel ones on threads of their own, joined before the
// others), and recording each finished call as a "tool" message.

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <mutex>
#include <utility>

#include "harness/loop/impl.h"
#include "harness/loop/loop.h"
#include "harness/preview/preview.h"
#include "kit/executor.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/thread_annotations.h"
#include "kit/timefmt.h"

namespace harness::loop {
namespace {

// Takes the tool calls of one model answer from execution to stored messages and events. RunCalls
// announces a call through EmitPending, runs it with RunOne, directly or by way of RunTogether,
// and hands the outcome to RecordResult, which appends a tool message to the session and then
// emits the events about it. A call that pauses or whose runner fails skips recording. The session
// lock is held for short updates and released before events go out. ToolsForSession stands apart
// and filters the tool list by role and chat mode.
constexpr char kErrorWithoutOutput[] = "tool returned an error without output";
constexpr char kEmptyOutput[] = "(empty)";

// The outcome of one call.
struct Item {
  core::ToolCall call;
  core::ToolResult result;
  // Set when the runner itself failed; result then holds nothing of use, so this must be checked
  // first.
  std::optional<kit::Error> err;
  std::chrono::nanoseconds duration{0};
};

// Runs one call, measuring it. A tool that throws is a failure of that tool,
// reported to the model like any other; nothing escapes to the caller.
Item RunOne(Runner& runner, const kit::Context& ctx, const core::ToolCall& call) {
  Item item;
  item.call = call;
  auto t0 = std::chrono::steady_clock::now();
  try {
    auto r = runner.Run(ctx, call);
    if (r) {
      item.result = std::move(*r);
    } else {
      // Unlike a thrown exception, which becomes an error result for the model, an error returned
      // by the runner makes RunCalls fail.
      item.err = r.error();
    }
  } catch (const std::exception& e) {
    kit::Log("tool {} execute: {}", call.Name, e.what());
    item.result.Output = fmt::format("tool {} execute: {}", call.Name, e.what());
    item.result.IsError = true;
  } catch (...) {
    kit::Log("tool {} execute: unknown exception", call.Name);
    item.result.Output = fmt::format("tool {} execute: unknown exception", call.Name);
    item.result.IsError = true;
  }
  item.duration = std::chrono::steady_clock::now() - t0;
  return item;
}

bool Contains(std::initializer_list<std::string_view> names, std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// Runs the calls at once, one thread each, and gives their items in call
// order. Each thread writes only its own item and the items are read after
// every thread has ended, so the caller records them in call order.
std::vector<Item> RunTogether(Runner& runner, const kit::Context& ctx, const std::vector<const core::ToolCall*>& calls,
                              const std::function<void(const core::ToolCall&)>& pending) {
  // Sized before the first thread starts: growing the vector later would move items while threads
  // write to them.
  std::vector<Item> items(calls.size());
  kit::Executor threads;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Announced on the caller's thread before the call is submitted, so pending events keep call
    // order and precede the start of their own call.
    pending(*calls[i]);
    try {
      // The index and the call pointer are captured by value because i changes as the loop goes
      // on.
      threads.Submit([&items, &runner, &ctx, call = calls[i], i] {
        try {
          items[i] = RunOne(runner, ctx, *call);
        } catch (...) {
          // RunOne copies the call outside its own try, so a failure there is turned into an error
          // of this item instead of leaving the thread.
          items[i].err = kit::Errorf("tool {} could not run", call->Name);
        }
      });
    } catch (const std::system_error& e) {
      // No thread to be had: the call runs here instead.
      kit::Log("tool {} thread: {}", calls[i]->Name, e.what());
      items[i] = RunOne(runner, ctx, *calls[i]);
    }
  }
  // Must come before the return, since the threads hold references to items, a local.
  threads.Shutdown();
  return items;
}

}  // namespace

// ---- which tools an instance sees

std::vector<core::ToolSpec> ToolsForSession(const std::vector<core::ToolSpec>& specs, std::string_view role,
                                            const core::ModelConfig& model) {
  std::vector<core::ToolSpec> out;
  out.reserve(specs.size());
  for (const auto& spec : specs) {
    // A spec with a Type is offered in responses chat mode alone, whatever the role.
    if (!spec.Type.empty() && model.ChatMode != core::kChatModeResponses) continue;
    if (role == core::kRoleScheduled &&
        Contains({"AskQuestion", "RequestConfirmation", "SuggestNextQuestions"}, spec.Name)) {
      continue;
    }
    // Onboarding works from a list of allowed tools, so a new tool stays hidden from it until
    // named here; the scheduled role above has a list of withheld ones.
    if (role == core::kRoleOnboarding && !Contains({"AskQuestion", "GetUserProfile", "SaveUserProfile"}, spec.Name)) {
      continue;
    }
    if (role == core::kRoleMain || role == core::kRoleScheduled) {
      if (spec.Source == "app") continue;
      // An "mcp" tool scoped "subagent" is hidden from main and scheduled instances, but this
      // check leaves it visible to other roles.
      if (spec.Source == "mcp" && spec.Scope == "subagent") continue;
    }
    out.push_back(spec);
  }
  return out;
}

// ---- running the calls of a step

void Loop::Impl::EmitPending(Loop& l, const SessionPtr& s, const std::string& id, const core::ToolCall& call) {
  core::Event ev;
  ev.Type = core::kEventToolPending;
  ev.InstanceID = id;
  ev.ToolCall = call;
  auto [progress, changes] = core::LiveProgress(ev);
  if (changes) {
    // The lock covers the progress update alone and is gone before Emit.
    kit::ScopedLock lk(*s);
    s->Progress = progress;
  }
  Emit(l, std::move(ev));
}

kit::Status Loop::Impl::RunCalls(Loop& l, const kit::Context& ctx, const SessionPtr& s,
                                 const std::vector<core::ToolCall>& calls, std::vector<core::FunctionOutput>& outputs,
                                 std::vector<core::Pause>& pauses) {
  const std::string& id = s->ID;
  std::map<std::string, core::ToolSpec, std::less<>> by_name;
  // If two specs share a name, the later one decides whether the call is parallel.
  for (auto& spec : l.runner_->Specs()) by_name[spec.Name] = std::move(spec);

  std::vector<const core::ToolCall*> parallel, sequential;
  for (const auto& call : calls) {
    auto it = by_name.find(call.Name);
    if (it != by_name.end() && it->second.Parallel) {
      parallel.push_back(&call);
    } else {
      // A name without a spec lands here too and still goes to the runner, which decides the
      // outcome.
      sequential.push_back(&call);
    }
  }

  // Sorts one outcome into error, pause or recorded output. An error stops the step, while results
  // taken earlier stay in the session and in outputs.
  auto take = [&](Item& item) -> kit::Status {
    if (item.err) return kit::Fail(*item.err);
    if (item.result.Pause) {
      // A paused call gets no tool message and no output here, and the calls after it still run.
      pauses.push_back(*item.result.Pause);
      return {};
    }
    auto recorded = l.RecordResult(s, item.call, item.result, item.duration);
    outputs.insert(outputs.end(), recorded.begin(), recorded.end());
    return {};
  };

  if (!parallel.empty()) {
    auto pending = [&](const core::ToolCall& call) { EmitPending(l, s, id, call); };
    // Parallel results are taken before any sequential call starts, so outputs can differ from the
    // model's order: with A sequential and B and C parallel, the calls A, B, C give B, C, A.
    for (auto& item : RunTogether(*l.runner_, ctx, parallel, pending)) {
      if (auto st = take(item); !st) return st;
    }
  }

  for (const auto* call : sequential) {
    EmitPending(l, s, id, *call);
    Item item = RunOne(*l.runner_, ctx, *call);
    if (auto st = take(item); !st) return st;
  }
  return {};
}

// ---- recording one finished call

core::FunctionOutput Loop::RecordDecision(const std::shared_ptr<core::Session>& session, const core::ToolCall& call,
                                          const core::ToolResult& result, int64_t duration_ms) {
  // Going through RecordResult gives a decision the same tool message and events as a call run by
  // the loop.
  auto outs = RecordResult(session, call, result, std::chrono::milliseconds(duration_ms));
  if (!outs.empty()) return outs.front();
  return core::FunctionOutput{call.CallID, call.Name, result.Output, result.IsError};
}

std::vector<core::FunctionOutput> Loop::RecordResult(const std::shared_ptr<core::Session>& session,
                                                     const core::ToolCall& call, const core::ToolResult& result,
                                                     std::chrono::nanoseconds duration) {
  const auto& s = session;
  core::FunctionOutput out;
  out.CallID = call.CallID;
  out.Name = call.Name;
  out.Output = result.Output;
  out.IsError = result.IsError;
  // This check comes before the "(empty)" one, so a failed call without text is reported as an
  // error, and "(empty)" is left for successful calls.
  if (out.IsError && out.Output.empty()) out.Output = kErrorWithoutOutput;
  if (out.Output.empty()) out.Output = kEmptyOutput;

  core::Message msg;
  msg.ID = core::NewID();
  msg.Role = core::kMessageTool;
  msg.Content = out.Output;
  msg.ToolCall = call;
  msg.ToolResult = out;
  msg.Time = clock_->Now();

  const bool has_todos = !result.Todos.empty();
  std::string id, workspace;
  {
    kit::ScopedLock lk(*s);
    id = s->ID;
    workspace = s->Workspace;
    s->Messages.push_back(msg);
    // An empty ModelMessages stays empty; this message alone does not start that list.
    if (!s->ModelMessages.empty()) s->ModelMessages.push_back(msg);
    if (has_todos) s->Todos = core::List<core::Todo>(result.Todos.items());
  }

  // Events follow the stored message, so a listener that looks at the session can find it there.
  Impl::EmitRecorded(*this, id, call, out, std::move(msg), result, duration);
  Impl::EmitPreview(*this, id, workspace, call, result);
  return {std::move(out)};
}

void Loop::Impl::EmitRecorded(Loop& l, const std::string& id, const core::ToolCall& call,
                              const core::FunctionOutput& out, core::Message msg, const core::ToolResult& result,
                              std::chrono::nanoseconds duration) {
  core::Event done;
  done.Type = core::kEventToolCompleted;
  done.InstanceID = id;
  done.ToolCall = call;
  done.ToolResult = out;
  done.Message = msg;
  // ToolResult above carries the filled-in output, so it has text even when the tool returned
  // none.
  done.IsError = result.IsError;
  done.DurationMs = Millis(duration);
  Emit(l, std::move(done));

  core::Event message;
  message.Type = core::kEventMessage;
  message.InstanceID = id;
  message.Message = std::move(msg);
  Emit(l, std::move(message));

  if (result.Todos.empty()) return;
  core::Event todos;
  todos.Type = core::kEventTodoUpdated;
  todos.InstanceID = id;
  todos.Todos = core::List<core::Todo>(result.Todos.items());
  Emit(l, std::move(todos));
}

void Loop::Impl::EmitPreview(Loop& l, const std::string& id, const std::string& workspace,
                             const core::ToolCall& call, const core::ToolResult& result) {
  // A preview supplied by the tool takes precedence over matching by path, and is opened even when
  // the result is an error.
  if (result.Preview) {
    core::Event ev;
    ev.Type = core::kEventPreviewOpen;
    ev.InstanceID = id;
    ev.Preview = *result.Preview;
    Emit(l, std::move(ev));
    return;
  }
  if (!l.preview_ || result.IsError || (call.Name != "Write" && call.Name != "StrReplace")) return;

  std::string path;
  // With exceptions off, malformed text yields a discarded value, so bad arguments cost only the
  // preview update; the call is already recorded.
  auto args = kit::JSON::parse(call.Arguments, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) {
    kit::Log("preview parse {} args: {}", call.Name, "arguments are not valid JSON");
    return;
  }
  // JSON null arguments, like a missing or null path, leave path empty, and Match is still asked.
  if (!args.is_null()) {
    if (!args.is_object()) {
      kit::Log("preview parse {} args: {}", call.Name, "arguments are not a JSON object");
      return;
    }
    auto it = args.find("path");
    if (it != args.end() && !it->is_null()) {
      if (!it->is_string()) {
        kit::Log("preview parse {} args: {}", call.Name, "path is not a string");
        return;
      }
      path = it->get<std::string>();
    }
  }
  auto hint = l.preview_->Match(id, workspace, path);
  if (!hint) return;
  core::Event ev;
  ev.Type = core::kEventPreviewUpdate;
  ev.InstanceID = id;
  ev.Preview = std::move(*hint);
  Emit(l, std::move(ev));
}

}  // namespace harness::loop
