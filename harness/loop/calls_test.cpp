/*
 * Exercises how the loop handles the tool calls of a model's answer, against a fake model server
 * and tools registered on the fixture. Most tests queue answers with Enqueue, run a session, and
 * then compare what the next request carried, what events went out and what the session holds. A
 * call can run, pause for the user, turn into an error result fed back to the model, or fail the
 * whole run. The recording tests skip the model and pass results straight to RecordResult. Tests
 * that read the session directly hold its lock, and they take it only after the run or the
 * recording has returned.
 */
#include <atomic>
#include <condition_variable>
#include <stdexcept>

#include <gtest/gtest.h>

#include "harness/loop/loop.h"
#include "harness/loop/testutil_test.h"

namespace harness::loop {
namespace {

using looptest::LoopTest;
using looptest::Text;
namespace fm = ::testing::fakemodel;

// Two calls meet here: each waits (bounded) for the other to arrive, so
// they only both see the other when they run at the same time.
class Rendezvous {
 public:
  // Run one after the other, the first call would wait the full five seconds at a count of 1 and
  // return false, while the second would bring the count to 2 and return true at once. A caller
  // therefore has to check both results. The count is not reset, so each test needs its own
  // object.
  bool Meet() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return arrived_ >= 2; });
  }

 private:
  std::mutex mu_;  // guards arrived_
  std::condition_variable cv_;
  int arrived_ = 0;
};

// Lists tool names in the order their messages were recorded, which is the order the calls
// finished recording and not the order the model asked for them. It locks the session itself, so a
// caller must not already hold that lock.
std::vector<std::string> ToolMessageNames(core::Session& s) {
  std::lock_guard lk(s);
  std::vector<std::string> out;
  for (const auto& m : s.Messages) {
    if (m.Role == "tool" && m.ToolCall) out.push_back(m.ToolCall->Name);
  }
  return out;
}

TEST_F(LoopTest, ParallelCallsRunTogetherBeforeTheOthers) {
  Rendezvous meet;
  std::atomic<int> parallel_done{0};
  // Both parallel tools share this body and capture the test's locals by reference, which works
  // because the run ends before they go out of scope. The counter is atomic since two calls may
  // raise it at once.
  auto parallel = [&](const kit::Context&, std::string_view) {
    bool together = meet.Meet();
    ++parallel_done;
    return kit::Result<core::ToolResult>(Text(together ? "together" : "alone"));
  };
  AddTool("A", true, "auto", parallel);
  AddTool("C", true, "auto", parallel);
  // B sits between A and C in the answer but is not parallel, so it has to see a count of 2.
  // Running the calls in answer order would give it 1 and the text "too early".
  AddTool("B", false, "auto", [&](const kit::Context&, std::string_view) {
    return kit::Result<core::ToolResult>(Text(parallel_done == 2 ? "after both" : "too early"));
  });
  server_->Enqueue(Answer({}, {{"call_a", "A", "{}"}, {"call_b", "B", "{}"}, {"call_c", "C", "{}"}}));
  server_->Enqueue(Answer({"done"}));
  auto s = NewSession();

  ASSERT_TRUE(RunText(s));

  // The answer asks for A, B, C, and the expected record is A, C, B: the parallel group keeps its
  // own order and goes first. The outputs sent with the second request follow the same order.
  EXPECT_EQ(ToolMessageNames(*s), (std::vector<std::string>{"A", "C", "B"}));
  auto outputs = completer_->Requests().at(1).ToolOutputs;
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].Output, "together");
  EXPECT_EQ(outputs[1].Output, "together");
  EXPECT_EQ(outputs[2].Output, "after both");

  std::vector<std::string> order;
  for (const auto& ev : events_->Events()) {
    if (ev.Type == core::kEventToolPending || ev.Type == core::kEventToolCompleted) {
      // Cutting five characters drops the "tool." prefix, so "tool.completed" for A becomes
      // "completed A".
      order.push_back(ev.Type.substr(5) + " " + ev.ToolCall->Name);
    }
  }
  // The provider announces each call as it streams; the loop announces it
  // again right before it runs.
  std::vector<std::string> from_loop(order.end() - 6, order.end());
  EXPECT_EQ(from_loop, (std::vector<std::string>{"pending A", "pending C", "completed A", "completed C", "pending B",
                                                 "completed B"}));
}

TEST_F(LoopTest, ThrowingParallelToolBecomesAnErrorResult) {
  AddTool("Boom", true, "auto",
          [](const kit::Context&, std::string_view) -> kit::Result<core::ToolResult> { throw std::runtime_error("kaput"); });
  server_->Enqueue(Answer({}, {{"call_1", "Boom", "{}"}}));
  server_->Enqueue(Answer({"recovered"}));
  auto s = NewSession();
  ASSERT_TRUE(RunText(s));
  // Index 1 is the second request, so reaching it already shows that the exception did not end the
  // run. The error result travels to the model like an ordinary output, with the exception's text
  // inside.
  auto out = completer_->Requests().at(1).ToolOutputs.items().at(0);
  EXPECT_TRUE(out.IsError);
  EXPECT_NE(out.Output.find("kaput"), std::string::npos);
}

TEST_F(LoopTest, ConfirmToolPausesForApproval) {
  std::atomic<int> runs{0};
  AddTool("Guarded", false, "confirm", [&](const kit::Context&, std::string_view) {
    ++runs;
    return kit::Result<core::ToolResult>(Text("ran"));
  });
  server_->Enqueue(Answer({"Let me check."}, {{"call_g", "Guarded", "{\"path\":\"a.txt\"}"}}));
  auto s = NewSession();

  ASSERT_TRUE(RunText(s));

  // Zero runs and one request together show that the loop stopped at the confirmation: the tool
  // body was not entered and the model was not asked again.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(server_->RequestCount(), 1u);
  auto approvals = events_->OfType(core::kEventToolApprovalRequired);
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].Status, "waiting_approval");
  ASSERT_TRUE(approvals[0].Pause.has_value());
  EXPECT_EQ(approvals[0].Pause->Kind, "approval");
  EXPECT_EQ(approvals[0].Pause->CallID, "call_g");
  EXPECT_EQ(approvals[0].Pause->Name, "Guarded");
  EXPECT_EQ(approvals[0].Pause->Arguments, "{\"path\":\"a.txt\"}");
  EXPECT_EQ(events_->OfType(core::kEventLoopStep).at(0).StopReason, "tool_calls");
  // The status event has to come after the approval event, because a listener that follows the
  // stream takes the last status as the current one.
  auto last = events_->Events().back();
  EXPECT_EQ(last.Type, "instance.status");
  EXPECT_EQ(last.Status, "waiting_approval");
  EXPECT_TRUE(ToolMessageNames(*s).empty()) << "a paused call gets no tool message";

  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "waiting_approval");
  EXPECT_EQ(s->Progress, "等待批准 · Guarded");
  ASSERT_EQ(s->Pending.size(), 1u);
  EXPECT_EQ(s->Pending[0].CallID, "call_g");
  // The assistant's text was kept before the pause.
  EXPECT_EQ(s->Messages.back().Content, "Let me check.");
}

// A cancel landing while the pause's events go out (here: as the first one
// is sent, the way the instance manager cancels) must still be the last
// thing the live view hears of the instance.
TEST_F(LoopTest, CancelDuringThePauseEventsEndsTheLiveViewOnTheCancel) {
  AddTool("Guarded", false, "confirm", [](const kit::Context&, std::string_view) {
    return kit::Result<core::ToolResult>(Text("ran"));
  });
  server_->Enqueue(Answer({}, {{"call_g", "Guarded", "{}"}}));
  auto s = NewSession();
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::atomic<bool> fired{false};
  // The hook runs inside the loop's own Emit, at a point where the pause is already stored in the
  // session. The exchange makes it act once, and the status event it emits itself returns at the
  // type check, so the nested call does not recurse further.
  events_->OnEmit([&, cancel = cancel](const core::Event& ev) {
    if (ev.Type != core::kEventToolApprovalRequired || fired.exchange(true)) return;
    // The context is cancelled before the session is locked, the order the loop relies on when it
    // checks the context under that lock. The lock is released again before emitting.
    cancel();
    {
      std::lock_guard lk(*s);
      s->Restore(core::kStatusCancelled);
      s->Pending.SetNil();
    }
    events_->Emit(core::Event{.Type = core::kEventInstanceStatus, .InstanceID = s->ID, .Status = "cancelled"});
  });

  Start st;
  st.UserText = "hi";
  (void)RunStart(s, std::move(st), ctx);

  ASSERT_TRUE(fired);
  // The sequence tested is approval event, cancel from the hook, then the waiting status the loop
  // had already prepared. Without a repeated cancel at the end, the last event would read
  // "waiting_approval" for a cancelled instance.
  auto last = events_->Events().back();
  EXPECT_EQ(last.Type, "instance.status");
  EXPECT_EQ(last.Status, "cancelled");
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "cancelled");
}

TEST_F(LoopTest, PausedParallelCallKeepsTheOthersOutputs) {
  AddTool("Ask", true, "auto", [](const kit::Context&, std::string_view) {
    core::ToolResult r;
    // The tool sets only the kind and the questions and leaves the call's id empty, so that the
    // check on CallID below proves it was filled in on the way back.
    r.Pause = core::Pause{};
    r.Pause->Kind = core::kPauseQuestion;
    r.Pause->Questions = {core::Question{"q1", "Which colour?", {"red", "blue"}, false, false}};
    return kit::Result<core::ToolResult>(r);
  });
  AddTool("Echo", false, "auto",
          [](const kit::Context&, std::string_view) { return kit::Result<core::ToolResult>(Text("echoed")); });
  server_->Enqueue(Answer({}, {{"call_q", "Ask", "{}"}, {"call_e", "Echo", "{}"}}));
  auto s = NewSession();

  ASSERT_TRUE(RunText(s));

  // Ask runs first as the parallel call and pauses, yet Echo still runs. Only Echo gets a tool
  // message, and its output is kept in PartialOutputs because the model has not been sent it yet.
  EXPECT_EQ(ToolMessageNames(*s), (std::vector<std::string>{"Echo"}));
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "waiting_approval");
  ASSERT_EQ(s->Pending.size(), 1u);
  EXPECT_EQ(s->Pending[0].Kind, "question");
  EXPECT_EQ(s->Pending[0].CallID, "call_q") << "the runner fills in the call";
  EXPECT_EQ(s->Progress, "等待回答");
  ASSERT_EQ(s->PartialOutputs.size(), 1u);
  EXPECT_EQ(s->PartialOutputs[0].Output, "echoed");
}

TEST_F(LoopTest, UnknownToolIsFedBackAsAnError) {
  server_->Enqueue(Answer({}, {{"call_x", "NoSuchTool", "{}"}}));
  server_->Enqueue(Answer({"sorry"}));
  auto s = NewSession();
  ASSERT_TRUE(RunText(s));
  auto out = completer_->Requests().at(1).ToolOutputs.items().at(0);
  // A name that is not registered is treated as the model's mistake: it receives an error output,
  // answers again, and the run completes instead of failing.
  EXPECT_TRUE(out.IsError);
  EXPECT_NE(out.Output.find("unknown tool"), std::string::npos) << out.Output;
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "completed");
}

// A runner that refuses one tool outright, as the real one refuses a call
// without a name or id.
class RefusingRunner : public Runner {
 public:
  explicit RefusingRunner(std::shared_ptr<Runner> inner) : inner_(std::move(inner)) {}
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, const core::ToolCall& call) const override {
    // This returns a failed Result, not a ToolResult marked as an error. The loop treats the two
    // differently: the first ends the run, the second goes back to the model.
    if (call.Name == "Refused") return kit::Fail("tool call id is required");
    return inner_->Run(ctx, call);
  }
  kit::Result<core::ToolResult> ExecuteApproved(const kit::Context& ctx, const core::ToolCall& call) const override {
    return inner_->ExecuteApproved(ctx, call);
  }
  std::vector<core::ToolSpec> Specs() const override { return inner_->Specs(); }

 private:
  std::shared_ptr<Runner> inner_;
};

TEST_F(LoopTest, RunnerErrorFailsTheRunAndKeepsEarlierCalls) {
  AddTool("Echo", false, "auto",
          [](const kit::Context&, std::string_view) { return kit::Result<core::ToolResult>(Text("echoed")); });
  // The fixture's own loop has the plain runner, so a second loop is built around the refusing
  // one. It shares the fixture's emitter and completer, which keeps events_ and the queued answers
  // usable.
  auto loop =
      New(completer_, std::make_shared<RefusingRunner>(std::make_shared<tool::Runner>(tool::NewRunner(registry_))),
          events_, skills_, experiences_, rules_, agents_, sysinfo_, resolver_);
  ASSERT_TRUE(loop.has_value());
  server_->Enqueue(Answer({}, {{"call_1", "Echo", "{}"}, {"call_2", "Refused", "{}"}, {"call_3", "Echo", "{}"}}));
  auto s = NewSession();
  Start st;
  st.UserText = "hi";
  auto r = (*loop)->Run(kit::Context::Background(), s, st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool call id is required");
  // The calls run in order, so Echo is recorded once before the refusal. The third call would add
  // a second "Echo" here, and its absence shows that the loop stopped at the error.
  EXPECT_EQ(ToolMessageNames(*s), (std::vector<std::string>{"Echo"}));
  EXPECT_EQ(events_->OfType(core::kEventError).size(), 1u);
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "failed");
}

// ---- recording

TEST_F(LoopTest, RecordResultOutputs) {
  // An empty output is replaced by a placeholder, a different one for errors, so the model does
  // not receive a blank result. Text that is present passes through unchanged, whatever the error
  // flag.
  struct Case {
    core::ToolResult result;
    std::string want;
    bool is_error;
  } cases[] = {
      {Text("", true), "tool returned an error without output", true},
      {Text(""), "(empty)", false},
      {Text("fine"), "fine", false},
      {Text("broke", true), "broke", true},
  };
  auto s = NewSession();
  for (const auto& c : cases) {
    events_->Clear();
    core::ToolCall call{"item_1", "call_r", "Echo", "{}"};
    // The duration is 1500.999 ms, and the expected 1500 shows that the fraction is cut and not
    // rounded up to 1501.
    auto out = loop_->RecordResult(s, call, c.result, std::chrono::milliseconds(1500) + std::chrono::microseconds(999));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (core::FunctionOutput{"call_r", "Echo", c.want, c.is_error}));

    auto types = events_->Types();
    EXPECT_EQ(types, (std::vector<std::string>{"tool.completed", "message"}));
    auto done = events_->OfType(core::kEventToolCompleted).at(0);
    EXPECT_EQ(done.DurationMs, 1500);
    EXPECT_EQ(done.IsError, c.is_error);
    EXPECT_EQ(done.ToolCall, call);
    EXPECT_EQ(done.ToolResult, out[0]);
    ASSERT_TRUE(done.Message.has_value());
    EXPECT_EQ(done.Message->Role, "tool");
    EXPECT_EQ(done.Message->Content, c.want);
    EXPECT_EQ(done.Message->ID.size(), 32u);
    EXPECT_EQ(events_->OfType(core::kEventMessage).at(0).Message, done.Message);
    // The lock lasts to the end of this iteration and is released before the next RecordResult,
    // which needs it for its own update.
    std::lock_guard lk(*s);
    EXPECT_EQ(s->Messages.back(), *done.Message);
  }
}

TEST_F(LoopTest, RecordResultTodosAndModelMessages) {
  auto s = NewSession();
  {
    std::lock_guard lk(*s);
    s->Todos = {core::Todo{"1", "keep me", "pending"}};
    // Filling ModelMessages puts the session in its compacted state, where new messages must be
    // added to both lists.
    s->ModelMessages = s->Messages;
  }
  core::ToolCall call{"", "call_t", "TodoWrite", "{}"};
  core::ToolResult empty_todos = Text("ok");
  empty_todos.Todos = core::List<core::Todo>::Empty();
  loop_->RecordResult(s, call, empty_todos, {});
  EXPECT_TRUE(events_->OfType(core::kEventTodoUpdated).empty());
  {
    std::lock_guard lk(*s);
    ASSERT_EQ(s->Todos.size(), 1u);
    EXPECT_EQ(s->Todos[0].Content, "keep me");
  }

  core::ToolResult with_todos = Text("ok");
  with_todos.Todos = {core::Todo{"a", "write tests", "in_progress"}, core::Todo{"b", "ship", "pending"}};
  loop_->RecordResult(s, call, with_todos, {});
  auto updated = events_->OfType(core::kEventTodoUpdated);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].Todos, with_todos.Todos);
  EXPECT_EQ(events_->OfType(core::kEventToolCompleted).back().DurationMs, 0);
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Todos, with_todos.Todos);
  // The session begins with one message and two results are recorded, so both lists end at 1 + 2 =
  // 3.
  EXPECT_EQ(s->Messages.size(), 3u);
  EXPECT_EQ(s->ModelMessages.size(), 3u) << "a compacted conversation gets the tool messages too";
}

TEST_F(LoopTest, PreviewEventsAfterWrites) {
  auto store = preview::Store::New(data_);
  ASSERT_TRUE(store.has_value());
  auto previews = std::make_shared<preview::Store>(*store);
  loop_->SetPreview(previews);
  auto s = NewSession();
  auto dir = previews->EnsureDir(s->ID);
  ASSERT_TRUE(dir.has_value());
  const std::string page = *dir + "/index.html";
  auto args = [](const std::string& path) { return kit::JSON{{"path", path}, {"content", "<p>x</p>"}}.dump(); };

  // A preview update needs a tool that writes, a successful result, arguments that parse, and a
  // path inside the session's preview directory. Each row with an empty want breaks one of these.
  struct Case {
    std::string name;
    std::string args;
    core::ToolResult result;
    std::string want;  // event type, or empty for none
  } cases[] = {
      {"Write", args(page), Text("wrote"), "preview.update"},
      {"StrReplace", args(page), Text("replaced"), "preview.update"},
      {"Write", args(page), Text("disk full", true), ""},
      {"Write", args(ws_ + "/notes.html"), Text("wrote"), ""},
      {"Read", args(page), Text("read"), ""},
      {"Write", "not json", Text("wrote"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    events_->Clear();
    loop_->RecordResult(s, core::ToolCall{"", "call_p", c.name, c.args}, c.result, {});
    auto types = events_->Types();
    if (c.want.empty()) {
      // Two events are the ordinary "tool.completed" and "message". The preview event, when there
      // is one, comes third, after the result has been recorded.
      EXPECT_EQ(types.size(), 2u);
    } else {
      ASSERT_EQ(types.size(), 3u);
      EXPECT_EQ(types[2], c.want);
      auto ev = events_->Events().back();
      ASSERT_TRUE(ev.Preview.has_value());
      EXPECT_EQ(ev.Preview->Path, "index.html");
      EXPECT_EQ(ev.Preview->Abs, page);
    }
  }
  // Arguments that do not parse are logged and otherwise ignored: the call is still recorded and
  // the run does not fail for the sake of a preview.
  EXPECT_TRUE(Logged("preview parse Write args: "));

  // A hint the tool gives itself opens the preview.
  events_->Clear();
  core::ToolResult shown = Text("shown");
  // Here the path comes from the result and not from the arguments, which are an empty object. The
  // event type differs too: an explicit hint opens the preview, while a write only updates it.
  shown.Preview = core::PreviewHint{"report.html", *dir + "/report.html"};
  loop_->RecordResult(s, core::ToolCall{"", "call_s", "ShowPreview", "{}"}, shown, {});
  auto last = events_->Events().back();
  EXPECT_EQ(last.Type, "preview.open");
  EXPECT_EQ(last.Preview, shown.Preview);
}

// ---- which tools an instance sees

TEST(ToolsForSessionTest, FiltersByRoleAndMode) {
  auto spec = [](std::string name, std::string source = "builtin", std::string scope = "", std::string type = "") {
    core::ToolSpec s;
    s.Name = std::move(name);
    s.Source = std::move(source);
    s.Scope = std::move(scope);
    s.Type = std::move(type);
    return s;
  };
  std::vector<core::ToolSpec> specs = {
      spec("AskQuestion"),
      spec("GetUserProfile"),
      spec("Read"),
      spec("RequestConfirmation"),
      spec("SuggestNextQuestions"),
      spec("web_search", "builtin", "", "web_search_preview"),
      spec("kanban_list", "app"),
      spec("srv__global", "mcp", "global"),
      spec("srv__sub", "mcp", "subagent"),
  };
  // The chat mode decides only about web_search in these cases: it is listed for "responses" and
  // left out for "completions". The role decides the rest.
  core::ModelConfig chat;
  chat.ChatMode = "completions";
  core::ModelConfig resp;
  resp.ChatMode = "responses";
  auto names = [&](std::string_view role, const core::ModelConfig& m) {
    std::vector<std::string> out;
    for (const auto& s : ToolsForSession(specs, role, m)) out.push_back(s.Name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("main", chat), (V{"AskQuestion", "GetUserProfile", "Read", "RequestConfirmation",
                                    "SuggestNextQuestions", "srv__global"}));
  EXPECT_EQ(names("main", resp), (V{"AskQuestion", "GetUserProfile", "Read", "RequestConfirmation",
                                    "SuggestNextQuestions", "web_search", "srv__global"}));
  // A scheduled run loses the three tools that address a user directly, and onboarding keeps only
  // asking and reading the profile. The filter preserves the order of the specs, so the lists are
  // compared exactly.
  EXPECT_EQ(names("scheduled", chat), (V{"GetUserProfile", "Read", "srv__global"}));
  EXPECT_EQ(names("onboarding", chat), (V{"AskQuestion", "GetUserProfile"}));
  EXPECT_EQ(names("sub", chat), (V{"AskQuestion", "GetUserProfile", "Read", "RequestConfirmation",
                                   "SuggestNextQuestions", "kanban_list", "srv__global", "srv__sub"}));
  // The app role with a "responses" model sees all nine specs, including the app tools and the
  // subagent-scoped one that main does not get.
  EXPECT_EQ(names("app", resp).size(), specs.size());
}

}  // namespace
}  // namespace harness::loop
