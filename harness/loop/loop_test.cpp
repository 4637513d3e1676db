/*
 * Runs the turn loop against a scripted model server and checks what it leaves in three places:
 * the recorded events, the captured model requests and the session. A typical test queues replies
 * on server_, makes a session with NewSession, starts a run through RunText or RunStart, then
 * compares the results. Replies must be queued before the run that consumes them, and session
 * fields are read under the session's lock once a run has returned. The later tests cover the
 * compaction helpers directly, then drive whole runs with a fake compactor to see when older
 * messages are replaced by a summary.
 */
#include "harness/loop/loop.h"

#include <thread>

#include <gtest/gtest.h>

#include "harness/chatfile/chatfile.h"
#include "harness/loop/testutil_test.h"

namespace harness::loop {
namespace {

using looptest::FakePrompt;
using looptest::LoopTest;
using looptest::Text;
namespace fm = ::testing::fakemodel;

TEST(LoopNewTest, ChecksCollaboratorsInOrder) {
  auto completer = std::shared_ptr<core::Completer>(
      provider::mode::Router::New(std::make_shared<provider::openairesp::Provider>(),
                                  std::make_shared<provider::openaichat::Provider>())
          .value());
  auto runner = std::make_shared<tool::Runner>(tool::NewRunner(tool::NewRegistry()));
  auto emitter = eventbus::Bus::New();
  // One object stands in for all five prompt arguments, since this test only needs them to be
  // non-null.
  auto p = std::make_shared<EmptyPrompt>();
  auto models = std::make_shared<looptest::FakeResolver>();

  struct Case {
    // Index of the first argument of New whose absence must be reported. From index 2 on,
    // everything after it is null as well, so the message proves the order of the checks and not
    // just their presence. With 5, for example, the rule, agent and system info prompts and the
    // resolver are all null, yet the error names the rule prompt.
    int missing;
    const char* message;
  } cases[] = {
      {0, "completer is required"},       {1, "tool runner is required"},      {2, "emitter is required"},
      {3, "skill prompt is required"},    {4, "experience prompt is required"}, {5, "rule prompt is required"},
      {6, "agent prompt is required"},    {7, "system info prompt is required"}, {8, "model resolver is required"},
  };
  for (const auto& c : cases) {
    // Completer and runner are dropped only in their own case. The others use a threshold, and the
    // resolver is null in all nine cases because no index is above 8.
    auto r = New(c.missing == 0 ? nullptr : completer, c.missing == 1 ? nullptr : runner,
                 c.missing <= 2 ? nullptr : emitter, c.missing <= 3 ? nullptr : p, c.missing <= 4 ? nullptr : p,
                 c.missing <= 5 ? nullptr : p, c.missing <= 6 ? nullptr : p, c.missing <= 7 ? nullptr : p,
                 c.missing <= 8 ? nullptr : models);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto ok = New(completer, runner, emitter, p, p, p, p, p, models);
  ASSERT_TRUE(ok.has_value());
  // The loop hands back the very completer it was given; the comparison is of pointers, not
  // contents.
  EXPECT_EQ((*ok)->Completer(), completer);
}

// One message in each chat mode gives the whole event sequence, and the
// instance ends completed with the answer appended.
class ModeTest : public LoopTest, public ::testing::WithParamInterface<const char*> {};

// The expectations are the same for both modes, so nothing in the events or the session may depend
// on which wire format carried the answer.
TEST_P(ModeTest, OneMessageGivesTheEventSequence) {
  SetMode(GetParam());
  // The subscription has to exist before the run, because the queue is later compared with the
  // complete list of recorded events.
  auto [queue, unsubscribe] = bus_->Subscribe();
  server_->Enqueue(Answer({"Hel", "lo"}, {}, "resp_a"));
  auto s = NewSession();

  ASSERT_TRUE(RunText(s));

  // The full list is compared, so a new, missing or reordered event fails here. The two fragments
  // "Hel" and "lo" still give one message.delta entry, and the final message comes after
  // loop.step.
  std::vector<std::string> want = {"instance.status", "loop.prepare", "loop.prepare", "loop.prepare",
                                   "generating",      "message.delta", "loop.step",    "message",
                                   "instance.completed"};
  EXPECT_EQ(events_->Types(), want);
  auto prepares = events_->OfType(core::kEventLoopPrepare);
  ASSERT_EQ(prepares.size(), 3u);
  EXPECT_EQ(prepares[0].Text, "同步技能");
  EXPECT_EQ(prepares[1].Text, "加载上下文");
  EXPECT_EQ(prepares[2].Text, "等待模型响应");
  for (const auto& ev : events_->Events()) {
    EXPECT_EQ(ev.InstanceID, s->ID) << ev.Type;
    EXPECT_FALSE(ev.Time.IsZero()) << ev.Type;
  }
  EXPECT_EQ(events_->OfType(core::kEventInstanceStatus)[0].Status, "running");

  auto step = events_->OfType(core::kEventLoopStep).at(0);
  EXPECT_EQ(step.Step, 1);
  EXPECT_EQ(step.StopReason, "end_turn");
  EXPECT_EQ(step.Model, "fake-model");
  ASSERT_TRUE(step.Usage.has_value());
  EXPECT_EQ(step.Usage->InputTokens, 100);
  // The step event carries a JSON snapshot of the request, which is parsed here so that its fields
  // can be checked by name.
  auto snap = kit::JSON::parse(step.RequestJSON);
  EXPECT_EQ(snap["user_text"], "hi");
  EXPECT_EQ(snap.dump().find("sk-test"), std::string::npos) << "the key stays out of the record";

  auto msg = events_->OfType(core::kEventMessage).at(0).Message;
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->Role, "assistant");
  EXPECT_EQ(msg->Content, "Hello");
  EXPECT_EQ(events_->OfType(core::kEventInstanceCompleted).at(0).Status, "completed");

  // The run has returned, but the session's fields are still read under its lock, as the code does
  // wherever it inspects them after a run.
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "completed");
  EXPECT_EQ(s->Progress, "");
  EXPECT_EQ(s->Step, 1);
  EXPECT_EQ(s->LastInputTokens, 100);
  EXPECT_EQ(s->PreviousResponseID, "resp_a");
  // Two messages: the user message that NewSession put there and the answer joined from its two
  // fragments.
  ASSERT_EQ(s->Messages.size(), 2u);
  EXPECT_EQ(s->Messages[1].Content, "Hello");
  EXPECT_TRUE(s->Messages[1].ToolCall == std::nullopt);

  // The same events reached the bus, in order.
  size_t got = 0;
  // TryReceive returns an empty value once the queue is drained, so the loop ends without
  // blocking. The type of the first event and the total count are compared with the recorded ones.
  while (auto ev = queue->TryReceive()) {
    ++got;
    if (got == 1) {
      EXPECT_EQ(ev->Type, "instance.status");
    }
  }
  EXPECT_EQ(got, events_->Events().size());
  unsubscribe();
}

INSTANTIATE_TEST_SUITE_P(BothModes, ModeTest, ::testing::Values("completions", "responses"));

// A tool call makes the loop take a second step. That step sends the tool's output in place of the
// user's text, which went out with the first step and must not be sent as new input twice.
TEST_F(LoopTest, SecondStepSendsOutputsAndNoUserText) {
  AddTool("Echo", false, "auto", [](const kit::Context&, std::string_view args) {
    return kit::Result<core::ToolResult>(Text(std::string("echo ") + std::string(args)));
  });
  // The first answer has a call and no text, which gives the stop reason tool_calls; the second
  // has text and no call, which ends the turn.
  server_->Enqueue(Answer({}, {{"call_1", "Echo", "{\"x\":1}"}}, "resp_1"));
  server_->Enqueue(Answer({"done"}, {}, "resp_2"));
  auto s = NewSession();

  ASSERT_TRUE(RunText(s));

  auto reqs = completer_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].UserText, "hi");
  EXPECT_TRUE(reqs[0].ToolOutputs.empty());
  EXPECT_EQ(reqs[1].UserText, "");
  EXPECT_TRUE(reqs[1].UserImages.empty());
  ASSERT_EQ(reqs[1].ToolOutputs.size(), 1u);
  EXPECT_EQ(reqs[1].ToolOutputs[0].CallID, "call_1");
  EXPECT_EQ(reqs[1].ToolOutputs[0].Output, "echo {\"x\":1}");
  // The wire request of the second step carries the output too.
  auto body = server_->Requests().at(1).Json();
  // The output is itself JSON held in a JSON string, so its quotes appear escaped in the dumped
  // body. The C++ literal has to escape both the backslash and the quote to match that.
  EXPECT_NE(body.dump().find("echo {\\\"x\\\":1}"), std::string::npos);

  auto steps = events_->OfType(core::kEventLoopStep);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].StopReason, "tool_calls");
  EXPECT_EQ(steps[1].StopReason, "end_turn");
  EXPECT_EQ(steps[1].Step, 2);
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Step, 2);
  EXPECT_EQ(s->Status(), "completed");
  // user, tool, assistant: the answer with calls had no text.
  ASSERT_EQ(s->Messages.size(), 3u);
  EXPECT_EQ(s->Messages[1].Role, "tool");
  EXPECT_EQ(s->Messages[2].Content, "done");
}

// A completer that answers with a fixed result and streams nothing.
class StubCompleter : public core::Completer {
 public:
  explicit StubCompleter(core::CompleteResult r) : result_(std::move(r)) {}
  kit::Result<core::CompleteResult> Complete(const kit::Context&, const core::CompleteRequest&,
                                             core::Emitter*) override {
    // Returns a copy of the stored result, so every call gives the same answer whatever the
    // request was.
    return result_;
  }

 private:
  core::CompleteResult result_;
};

// A default result has no text, no calls and no response id. The run must still complete, and it
// adds no blank assistant message to the conversation or the events.
TEST_F(LoopTest, EmptyAnswerCompletesWithoutAssistantMessage) {
  // The providers always give a response id; another completer may not.
  auto loop = New(std::make_shared<StubCompleter>(core::CompleteResult{}),
                  std::make_shared<tool::Runner>(tool::NewRunner(registry_)), events_, skills_, experiences_, rules_,
                  agents_, sysinfo_, resolver_);
  ASSERT_TRUE(loop.has_value());
  auto s = NewSession();
  {
    std::lock_guard lk(*s);
    // A stale id is planted so that the last check can tell clearing from merely leaving the field
    // unset.
    s->PreviousResponseID = "old";
  }
  Start st;
  st.UserText = "hi";
  // This loop is built separately to use the stub, but it shares the fixture's emitter, so events_
  // still records the run.
  ASSERT_TRUE((*loop)->Run(kit::Context::Background(), s, st));
  EXPECT_TRUE(events_->OfType(core::kEventMessage).empty());
  EXPECT_EQ(events_->Events().back().Type, "instance.completed");
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "completed");
  // The one message left is the user message the session started with.
  EXPECT_EQ(s->Messages.size(), 1u);
  EXPECT_EQ(s->PreviousResponseID, "") << "an empty response id clears the old one";
}

// ---- instructions

TEST_F(LoopTest, InstructionsByRole) {
  struct Case {
    std::string role;
    std::string want;
    // Whether the run should announce that it is loading context. The sub role gets just the
    // model's system prompt, so it has no such phase.
    bool load_context_phase;
  } cases[] = {
      {"main",
       "You are a test agent.\n\n# System Info\n{\"os\":\"linux\"}\n\n# Rules\nrule one\n\n# Experiences\nprefers "
       "short answers\n\n# Skills\n- skill-one\n\n# Agents\n- helper",
       true},
      {"scheduled",
       "You are a test agent.\n\n# System Info\n{\"os\":\"linux\"}\n\n# Rules\nrule one\n\n# Experiences\nprefers "
       "short answers\n\n# Skills\n- skill-one\n\n# Agents\n- helper",
       true},
      {"app",
       "You are a test agent.\n\n# System Info\n{\"os\":\"linux\"}\n\n# Rules\nrule one\n\n# Experiences\nprefers "
       "short answers\n\n# Skills\n- skill-one",
       true},
      {"sub", "You are a test agent.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    // Events pile up across the table's runs, so they are cleared for each role; otherwise a phase
    // seen for an earlier role would count for sub.
    events_->Clear();
    server_->Enqueue(Answer({"ok"}));
    auto s = NewSession(c.role);
    ASSERT_TRUE(RunText(s));
    EXPECT_EQ(completer_->Requests().back().Instructions, c.want);
    bool phase = false;
    // Other prepare events are expected as well, so the flag is set if one of them has the context
    // text, wherever it stands in the list.
    for (auto& ev : events_->OfType(core::kEventLoopPrepare)) phase |= ev.Text == "加载上下文";
    EXPECT_EQ(phase, c.load_context_phase);
  }
  // The system information is asked with the run's execution environment.
  EXPECT_FALSE(sysinfo_->last_env_instance.empty());
}

// Onboarding keeps the system information but swaps the usual sections for its own instructions.
// The UI section is still added after them when a page is given.
TEST_F(LoopTest, OnboardingGetsItsOwnSectionAndTheUISection) {
  server_->Enqueue(Answer({"ok"}));
  auto s = NewSession("onboarding");
  Start st;
  st.UserText = "hi";
  st.UIPage = "  Notes  ";
  ASSERT_TRUE(RunStart(s, st));
  const std::string got = completer_->Requests().back().Instructions;
  // A search with rfind from position 0 can match only at the start, so a result of 0 means the
  // instructions begin with this text.
  EXPECT_EQ(got.rfind("You are a test agent.\n\n# System Info\n{\"os\":\"linux\"}\n\n# Onboarding\n你正在做一次简短的入门了解。", 0),
            0u)
      << got;
  EXPECT_NE(got.find("不要读文件、不要用其它工具、不要写入经验库。\n\n# Current UI\n"), std::string::npos);
  EXPECT_EQ(got.find("# Rules"), std::string::npos);
  EXPECT_EQ(got.find("# Skills"), std::string::npos);
  for (auto& ev : events_->OfType(core::kEventLoopPrepare)) EXPECT_NE(ev.Text, "加载上下文");
  // The rules source is not even asked, which is stronger than its section being absent from the
  // text.
  EXPECT_EQ(rules_->calls, 0);
}

// The page name decides whether the section appears. Page and detail are trimmed, so "  Notes \t"
// gives the line "页面：Notes" and " card 3 " becomes "card 3". An empty route or detail adds no
// line, and a page of blanks gives no section.
TEST_F(LoopTest, CurrentUISection) {
  struct Case {
    std::string page, route, detail, want_tail;
  } cases[] = {
      {"  Notes \t", "", "",
       "\n\n# Current UI\n用户正在通过快捷助理对话。\n页面：Notes\n结合该页面理解用户意图；需要该页细节时用工具查询，不要编造未给出的内容。"},
      {"Kanban", "/kanban/1", " card 3 ",
       "\n\n# Current UI\n用户正在通过快捷助理对话。\n页面：Kanban\n路由：/kanban/1\ncard "
       "3\n结合该页面理解用户意图；需要该页细节时用工具查询，不要编造未给出的内容。"},
      {" ", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + "|" + c.route);
    server_->Enqueue(Answer({"ok"}));
    Start st;
    st.UserText = "hi";
    st.UIPage = c.page;
    st.UIPath = c.route;
    st.UIDetail = c.detail;
    ASSERT_TRUE(RunStart(NewSession(), st));
    const std::string got = completer_->Requests().back().Instructions;
    const std::string base = "\n\n# Agents\n- helper";
    ASSERT_GE(got.size(), c.want_tail.size());
    EXPECT_EQ(got.substr(got.size() - c.want_tail.size()), c.want_tail);
    // The tail must follow the agents section directly, which fixes the UI section's place as the
    // last one.
    EXPECT_NE(got.find(base + c.want_tail), std::string::npos);
  }
  // A sub-agent never gets the section.
  server_->Enqueue(Answer({"ok"}));
  Start st;
  st.UserText = "hi";
  st.UIPage = "Notes";
  ASSERT_TRUE(RunStart(NewSession("sub"), st));
  EXPECT_EQ(completer_->Requests().back().Instructions, "You are a test agent.");
}

// When a source gives nothing, its heading is dropped together with its body. With four empty
// sources the instructions end after the system information, with no stray blank lines.
TEST_F(LoopTest, EmptySectionsAreLeftOut) {
  auto empty = std::make_shared<EmptyPrompt>();
  auto loop = New(completer_, std::make_shared<tool::Runner>(tool::NewRunner(registry_)), events_, empty, empty, empty,
                  empty, sysinfo_, resolver_);
  ASSERT_TRUE(loop.has_value());
  server_->Enqueue(Answer({"ok"}));
  Start st;
  st.UserText = "hi";
  ASSERT_TRUE((*loop)->Run(kit::Context::Background(), NewSession(), st));
  EXPECT_EQ(completer_->Requests().back().Instructions, "You are a test agent.\n\n# System Info\n{\"os\":\"linux\"}");
}

// ---- pictures

TEST_F(LoopTest, PicturesGoToTheModelOnlyInTheRequest) {
  // The length is given explicitly because the picture data contains zero bytes, and a string
  // built from a plain C literal would stop at the first of them.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x04\x00"
      "\x00\x00\xb5\x1c\x0c\x02\x00\x00\x00\x0b\x49\x44\x41\x54\x78\xda\x63\x64\x60\x00\x00\x00\x06\x00\x02\x30\x81"
      "\xd0\x2f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      68);
  auto saved = chatfile::Service{}.Save(ws_, "dot.png", png);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // Format puts the reference to the saved file into the message text. The loop has to split that
  // text again into the words and the picture.
  auto text = chatfile::Format("what is this?", {*saved});
  ASSERT_TRUE(text.has_value());
  AddTool("Echo", false, "auto",
          [](const kit::Context&, std::string_view) { return kit::Result<core::ToolResult>(Text("x")); });
  server_->Enqueue(Answer({}, {{"call_1", "Echo", "{}"}}));
  server_->Enqueue(Answer({"a dot"}));
  // The same text goes into the session and into the run: one is the stored conversation message,
  // the other is the new input for the first step.
  auto s = NewSession(core::kRoleMain, *text);

  ASSERT_TRUE(RunText(s, *text));

  auto reqs = completer_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_EQ(reqs[0].UserImages.size(), 1u);
  EXPECT_EQ(reqs[0].UserImages[0].Name, "dot.png");
  // The picture was saved as PNG but reaches the model as a JPEG data URL, so the loop sends a
  // converted picture and not the stored bytes.
  EXPECT_EQ(reqs[0].UserImages[0].URL.rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_EQ(reqs[0].UserText, "what is this?");
  // The conversation's user messages are encoded in the copy ...
  ASSERT_EQ(reqs[0].Messages[0].Images.size(), 1u);
  EXPECT_EQ(reqs[0].Messages[0].Content, "what is this?");
  // ... and at the next step the new input carries no picture.
  EXPECT_TRUE(reqs[1].UserImages.empty());
  // The picture stays attached to its message in the history at the second step, so the model can
  // still see it while it works with the tool output.
  EXPECT_EQ(reqs[1].Messages[0].Images.size(), 1u);
  // The instance keeps its message as it was.
  std::lock_guard lk(*s);
  // The stored message keeps the formatted text and no image data. The encoding is done on the
  // copy made for the request, so the session does not grow by the size of the picture.
  EXPECT_EQ(s->Messages[0].Content, *text);
  EXPECT_TRUE(s->Messages[0].Images.IsNil());
}

// ---- failures

TEST_F(LoopTest, RunWithoutSession) {
  // Without a session there is no instance to mark as failed, so the error is only returned and no
  // event is sent.
  auto st = loop_->Run(kit::Context::Background(), nullptr, Start{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "session is required");
  EXPECT_TRUE(events_->Events().empty());
}

// Every failure once the instance is running marks it failed with an
// "error" event, so it is never left looking busy.
TEST_F(LoopTest, FailuresAfterRunningMarkTheInstanceFailed) {
  struct Case {
    std::string name;
    // Prepares one failure, either in the new session or in one of the shared fakes. It runs
    // before the loop starts, so it takes no lock.
    std::function<void(core::Session&)> arrange;
    std::string want;
  } cases[] = {
      {"no model id", [](core::Session& s) { s.ModelID.clear(); }, "session model id is required"},
      {"resolve", [this](core::Session&) { resolver_->err = kit::Error("model not found"); },
       "model not found"},
      {"skill copy", [this](core::Session&) { skills_->sync_err = kit::Error("mkdir skill workspace x"); },
       "mkdir skill workspace x"},
      {"section", [this](core::Session&) { experiences_->err = kit::Error("list experiences"); },
       "list experiences"},
      {"system info", [this](core::Session&) { sysinfo_->err = kit::Error("system info is empty"); },
       "system info is empty"},
      {"system prompt", [this](core::Session&) { resolver_->model.SystemPrompt.clear(); },
       "system_prompt is required"},
      {"throwing section", [this](core::Session&) { rules_->throws = true; }, "turn loop: section source broke"},
      {"max steps", [this](core::Session&) { resolver_->model.MaxSteps = 0; }, "max_steps must be > 0"},
      {"extra steps", [](core::Session& s) { s.ExtraSteps = -1; }, "extra_steps must be >= 0"},
  };
  // The cases share one fixture, so each must undo its change to the fakes before the next one
  // runs. The model configuration is saved first for the same reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = resolver_->model;
    events_->Clear();
    auto s = NewSession();
    c.arrange(*s);
    auto st = RunText(s);
    // Restored right after the run and before the checks, so that a later case fails for its own
    // reason and not because of a leftover error.
    resolver_->model = saved;
    resolver_->err.reset();
    skills_->sync_err.reset();
    experiences_->err.reset();
    sysinfo_->err.reset();
    rules_->throws = false;

    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    auto errors = events_->OfType(core::kEventError);
    // Exactly one error event is expected, and it must be the last event, so a failure is not
    // reported twice or followed by another status.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Status, "failed");
    EXPECT_EQ(errors[0].Error, c.want);
    EXPECT_EQ(events_->Events().back().Type, "error");
    std::lock_guard lk(*s);
    EXPECT_EQ(s->Status(), "failed");
    EXPECT_EQ(s->Progress, "");
  }
  EXPECT_TRUE(Logged("loop fail "));
  // All these failures happen before the model is called, even the ones about step limits, so the
  // server saw no request in the whole table.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

// A refusal from the server that is not about context length ends the run at once. The event
// carries the same text as the returned error, and the step that failed still counts, leaving Step
// at 1.
TEST_F(LoopTest, FailedModelCallFailsTheRun) {
  server_->Enqueue(fm::Reply::Status(400, R"({"error":{"message":"bad request"}})"));
  auto s = NewSession();
  auto st = RunText(s);
  ASSERT_FALSE(st);
  auto errors = events_->OfType(core::kEventError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Error, st.error().message());
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "failed");
  EXPECT_EQ(s->Step, 1);
}

TEST_F(LoopTest, CancelDuringModelCallReturnsContextError) {
  SetMode(core::kChatModeResponses);
  auto gate = std::make_shared<fm::Gate>();
  auto reply = fm::Reply::Stream({});
  reply.Add(fm::responses::Event("response.created",
                                 {{"response", fm::responses::Response("resp_x", "in_progress",
                                                                       nlohmann::json::array(), {})}}));
  // The stream is held open after its first event, which keeps the model call in progress until
  // the cancellation arrives.
  reply.End(fm::Ending::kHold);
  server_->Enqueue(reply);
  auto s = NewSession();
  {
    std::lock_guard lk(*s);
    // An earlier response id and a finished status are set up so that the run has old state to
    // clear.
    s->PreviousResponseID = "resp_old";
    s->Restore(core::kStatusCompleted);
  }
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread canceller([&] {
    // Waiting for the request makes sure the cancellation lands during the model call and not
    // before it. The time limit keeps a broken run from blocking this thread for good.
    server_->WaitForRequests(1, std::chrono::seconds(10));
    {
      // The canceller sets the status, then cancels.
      std::lock_guard lk(*s);
      // The status is set before the cancellation so that it is already in place when the loop
      // wakes up. The loop must leave it alone and not replace it with a failure.
      s->Restore(core::kStatusCancelled);
    }
    cancel();
  });
  Start start;
  start.UserText = "hi";
  auto st = loop_->Run(ctx, s, start);
  // The thread uses local variables by reference, so it has to finish before the test can return
  // from a failed assertion.
  canceller.join();

  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), kit::ErrCanceled)) << st.error().message();
  // A cancellation is returned to the caller as an error but is not announced as one; it only
  // shows up in the log.
  EXPECT_TRUE(events_->OfType(core::kEventError).empty());
  EXPECT_TRUE(Logged("loop cancelled " + s->ID));
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "cancelled");
  EXPECT_EQ(s->PreviousResponseID, "") << "a cancelled run leaves no chained response behind";
}

// With the context already cancelled the run stops before it reaches the model, and again sends no
// error event.
TEST_F(LoopTest, CancelledBeforeTheFirstStep) {
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  cancel();
  auto s = NewSession();
  Start start;
  start.UserText = "hi";
  auto st = loop_->Run(ctx, s, start);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), kit::ErrCanceled));
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_TRUE(events_->OfType(core::kEventError).empty());
}

// ---- step limit

TEST_F(LoopTest, StepLimitPausesMainInstance) {
  SetMaxSteps(1);
  AddTool("Echo", false, "auto", [](const kit::Context&, std::string_view) {
    return kit::Result<core::ToolResult>(Text("first output"));
  });
  server_->Enqueue(Answer({}, {{"call_1", "Echo", "{}"}}));
  auto s = NewSession();

  ASSERT_TRUE(RunText(s));

  EXPECT_EQ(server_->RequestCount(), 1u);
  auto approvals = events_->OfType(core::kEventToolApprovalRequired);
  ASSERT_EQ(approvals.size(), 1u);
  ASSERT_TRUE(approvals[0].Pause.has_value());
  const core::Pause& p = *approvals[0].Pause;
  EXPECT_EQ(p.Kind, "step_limit");
  EXPECT_EQ(p.Name, "工具调用次数");
  EXPECT_EQ(p.Title, "增加工具调用次数");
  EXPECT_EQ(p.Message, "本次对话的工具调用已到上限（1 轮）。是否再增加 40 轮并继续？只对这次对话生效。");
  EXPECT_EQ(p.Grant, 40);
  EXPECT_EQ(p.CallID.size(), 32u);
  EXPECT_EQ(approvals[0].Status, "waiting_approval");
  // The approval request comes first and the status change last, so a listener already has the
  // question when it sees the instance waiting.
  EXPECT_EQ(events_->Events().back().Type, "instance.status");
  EXPECT_EQ(events_->Events().back().Status, "waiting_approval");

  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "waiting_approval");
  // The step that was not allowed is not counted, so Step stays at 1.
  EXPECT_EQ(s->Step, 1);
  EXPECT_EQ(s->Progress, "是否增加工具调用次数");
  ASSERT_EQ(s->Pending.size(), 1u);
  EXPECT_EQ(s->Pending[0], p);
  // The finished tool output is kept in the session. Without it, a run resumed after approval
  // would have no result to send for the call the model already made.
  ASSERT_EQ(s->PartialOutputs.size(), 1u);
  EXPECT_EQ(s->PartialOutputs[0].Output, "first output");
}

// Roles such as scheduled fail at the limit instead of pausing. Here the refused step has been
// counted, so Step ends at 2, unlike the 1 left by a pause.
TEST_F(LoopTest, StepLimitFailsOtherRoles) {
  SetMaxSteps(1);
  AddTool("Echo", false, "auto",
          [](const kit::Context&, std::string_view) { return kit::Result<core::ToolResult>(Text("x")); });
  server_->Enqueue(Answer({}, {{"call_1", "Echo", "{}"}}));
  auto s = NewSession("scheduled");
  auto st = RunText(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "max_steps 1 exhausted");
  EXPECT_EQ(events_->OfType(core::kEventError).at(0).Error, "max_steps 1 exhausted");
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "failed");
  EXPECT_EQ(s->Step, 2);
}

// The limit is the model's maximum plus the session's granted steps, here 2 + 40 = 42, and Step is
// not reset between runs. Starting from 2, the next step is 3 and is allowed; starting from 42,
// the next would be 43 and is not.
TEST_F(LoopTest, StepCountContinuesAcrossRunsAndGrants) {
  SetMaxSteps(2);
  auto s = NewSession();
  {
    std::lock_guard lk(*s);
    s->Step = 2;
    s->ExtraSteps = 40;
  }
  server_->Enqueue(Answer({"ok"}));
  ASSERT_TRUE(RunText(s));
  {
    std::lock_guard lk(*s);
    EXPECT_EQ(s->Step, 3);
    EXPECT_EQ(s->Status(), "completed");
    s->Step = 42;
  }
  // All 42 steps used: the next message pauses at once.
  ASSERT_TRUE(RunText(s));
  EXPECT_EQ(server_->RequestCount(), 1u);
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "waiting_approval");
  EXPECT_EQ(s->Pending[0].Message,
            "本次对话的工具调用已到上限（42 轮）。是否再增加 40 轮并继续？只对这次对话生效。");
  // The pause came before any tool ran in this run, so there is no output to keep.
  EXPECT_TRUE(s->PartialOutputs.empty());
}

// ---- resumed runs

TEST_F(LoopTest, ResumedRunFeedsOutputsFirst) {
  server_->Enqueue(Answer({"thanks"}));
  auto s = NewSession();
  Start st;
  st.ToolOutputs = {{"call_9", "AskQuestion", "{\"q1\":\"blue\"}", false}};
  ASSERT_TRUE(RunStart(s, st));
  auto req = completer_->Requests().at(0);
  EXPECT_EQ(req.UserText, "");
  ASSERT_EQ(req.ToolOutputs.size(), 1u);
  EXPECT_EQ(req.ToolOutputs[0].CallID, "call_9");
}

// A tool that needs confirmation runs directly when its call is listed as approved. It must not
// raise a second pending event, and its output goes out with the first model request.
TEST_F(LoopTest, ApprovedCallsRunBeforeTheFirstStep) {
  std::atomic<int> runs{0};
  AddTool("Guarded", false, "confirm", [&](const kit::Context& ctx, std::string_view) {
    ++runs;
    // The tool reads its execution environment from the context, so this shows that approved calls
    // get the same workspace as the session.
    auto env = core::EnvFrom(ctx);
    return kit::Result<core::ToolResult>(Text(env ? "ran in " + env->Workspace : "no env"));
  });
  server_->Enqueue(Answer({"done"}));
  auto s = NewSession();
  Start st;
  st.ApprovedCalls = {{"", "call_a", "Guarded", "{}"}};
  ASSERT_TRUE(RunStart(s, st));

  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(events_->OfType(core::kEventToolPending).empty());
  auto req = completer_->Requests().at(0);
  ASSERT_EQ(req.ToolOutputs.size(), 1u);
  EXPECT_EQ(req.ToolOutputs[0].Output, "ran in " + ws_);
  EXPECT_EQ(events_->OfType(core::kEventToolCompleted).size(), 1u);
}

TEST_F(LoopTest, OnRunningIsCalledOnceAfterTheRunningEvent) {
  server_->Enqueue(Answer({"ok"}));
  auto s = NewSession();
  int called = 0;
  size_t events_then = 0;
  std::string status_then;
  Start st;
  st.UserText = "hi";
  st.OnRunning = [&] {
    ++called;
    events_then = events_->Events().size();
    std::lock_guard lk(*s);  // no lock is held by the loop here
    status_then = s->Status();
  };
  ASSERT_TRUE(RunStart(s, st));
  EXPECT_EQ(called, 1);
  // Just the instance.status event had been sent when the callback ran, which places it after the
  // change to running and before the first prepare event.
  EXPECT_EQ(events_then, 1u);
  EXPECT_EQ(status_then, "running");
}

// ---- compaction

TEST(CompactTest, ShouldCompactAtNinetyFivePercent) {
  EXPECT_TRUE(ShouldCompact(95000, 100000));
  EXPECT_FALSE(ShouldCompact(94999, 100000));
  EXPECT_FALSE(ShouldCompact(95000, 0));
  EXPECT_FALSE(ShouldCompact(0, 100000));
}

// The conversation is cut just before the last user message, at index 2 here, so "a" and "b" are
// older and "c" and "d" stay. If that message comes first, or there is no user message, nothing is
// older and there is nothing to compact.
TEST(CompactTest, SplitTailAtTheLastUserMessage) {
  auto msg = [](const char* role, const char* text) {
    core::Message m;
    m.Role = role;
    m.Content = text;
    return m;
  };
  std::vector<core::Message> conv = {msg("user", "a"), msg("assistant", "b"), msg("user", "c"),
                                     msg("tool", "d")};
  Split split = SplitTail(conv);
  ASSERT_EQ(split.older.size(), 2u);
  ASSERT_EQ(split.tail.size(), 2u);
  EXPECT_EQ(split.tail[0].Content, "c");

  Split only_first = SplitTail({msg("user", "a"), msg("assistant", "b")});
  EXPECT_TRUE(only_first.older.empty());
  EXPECT_EQ(only_first.tail.size(), 2u);
  EXPECT_TRUE(SplitTail({msg("assistant", "b")}).older.empty());
}

// Each message becomes a heading with its role, followed by its text, with a blank line between
// messages. A tool message also names its tool when the call is known.
TEST(CompactTest, RenderTranscript) {
  auto msg = [](const char* role, std::string text) {
    core::Message m;
    m.Role = role;
    m.Content = std::move(text);
    return m;
  };
  core::Message tool = msg("tool", "data");
  tool.ToolCall = core::ToolCall{"c1", "c1", "Read", "{}"};
  EXPECT_EQ(RenderTranscript({msg("user", "hi"), msg("assistant", "hello"), tool}),
            "## user\nhi\n\n## assistant\nhello\n\n## tool Read\ndata");
  EXPECT_EQ(RenderTranscript({}), "");

  // A message with a picture and no text gets a placeholder, so that the summariser can tell
  // something was sent.
  core::Message image = msg("user", "");
  image.Images.push_back(core::ImageInput{"a.png", "image/png", "data:,"});
  EXPECT_EQ(RenderTranscript({image}), "## user\n[图片]");
  // An empty role is written as unknown. Blanks at the end are removed, while those at the start
  // stay.
  EXPECT_EQ(RenderTranscript({msg("", "  x  ")}), "## unknown\n  x");

  // Tool outputs are clipped by code points; other roles are written whole.
  std::string long_text;
  // 2500 characters against a limit of 2000. Each one takes three bytes, so a limit counted in
  // bytes would cut far earlier and could split a character.
  for (int i = 0; i < 2500; ++i) long_text += "字";
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += "字";
  EXPECT_EQ(RenderTranscript({msg("tool", long_text)}), "## tool\n" + kept + "\n…(truncated)");
  EXPECT_EQ(RenderTranscript({msg("assistant", long_text)}), "## assistant\n" + long_text);
  // 2000 code points of three bytes each are not clipped; invalid bytes count as one each.
  EXPECT_EQ(RenderTranscript({msg("tool", kept)}), "## tool\n" + kept);
  // Each invalid byte counts as one code point and is written as the three-byte replacement
  // character. Of 2001 bytes 2000 are kept, which gives the 2000 * 3 bytes in the expected size.
  std::string invalid(2001, '\xff');
  EXPECT_EQ(RenderTranscript({msg("tool", invalid)}).size(), std::string("## tool\n").size() + 2000 * 3 +
                                                                 std::string("\n…(truncated)").size());
  EXPECT_EQ(clipRunes("héllo", 2), "hé");
  EXPECT_EQ(clipRunes("abc", 3), "abc");
}

// Returns a fixed summary, or the error if one is set, and records how often it was called and how
// many older messages it last received.
class FakeCompactor : public Compactor {
 public:
  kit::Result<std::string> Compact(const kit::Context&, const std::shared_ptr<core::Session>&,
                                   const core::ModelConfig&, const std::vector<core::Message>& older) override {
    ++calls;
    got = older.size();
    if (err) return kit::Fail(*err);
    return summary;
  }
  int calls = 0;
  size_t got = 0;
  // The surrounding blanks are deliberate: the request built from this summary must show it
  // trimmed.
  std::string summary = "  the summary \n";
  std::optional<kit::Error> err;
};

// 960 of 1000 tokens is past the 95 percent mark of 950, so the run compacts before its first
// request. The session holds three messages; the first two go to the compactor, and the last user
// message stays as it was.
TEST_F(LoopTest, CompactsANearlyFullContext) {
  resolver_->model.ContextWindow = 1000;
  auto compactor = std::make_shared<FakeCompactor>();
  loop_->SetCompactor(compactor);
  auto s = NewSession();
  {
    std::lock_guard lk(*s);
    s->LastInputTokens = 960;
    s->PreviousResponseID = "resp_old";
    core::Message a;
    a.Role = "assistant";
    a.Content = "earlier answer";
    s->Messages.push_back(a);
    core::Message u;
    u.Role = "user";
    u.Content = "new question";
    s->Messages.push_back(u);
  }
  server_->Enqueue(Answer({"ok"}));
  Start st;
  st.UserText = "new question";
  ASSERT_TRUE(RunStart(s, st));

  EXPECT_EQ(compactor->calls, 1);
  EXPECT_EQ(compactor->got, 2u);
  auto req = completer_->Requests().at(0);
  // The old response id must be dropped, because chaining to it would bring back the context that
  // the summary has just replaced.
  EXPECT_EQ(req.PreviousResponseID, "");
  ASSERT_EQ(req.Messages.size(), 2u);
  EXPECT_EQ(req.Messages[0].Content,
            "# 对话摘要\n以下为压缩后的先前上下文，不是用户的新消息。\n\nthe summary\n\n请基于该摘要与后续原文继续。");
  EXPECT_EQ(req.Messages[1].Content, "new question");
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Messages.size(), 4u) << "the visible conversation is never shortened";
  // Compaction writes a separate list for the model and leaves Messages alone. From then on the
  // answer is added to both, giving 3 + 1 visible messages and 2 + 1 for the model.
  ASSERT_EQ(s->ModelMessages.size(), 3u) << "summary, the user message and the answer";
  EXPECT_EQ(s->ModelMessages[2].Content, "ok");
}

// A summary of blanks counts as empty and fails the run, since going on would silently lose the
// older messages. An error from the compactor fails it too, with a prefix that says where it
// happened.
TEST_F(LoopTest, CompactionFailureFailsTheRun) {
  resolver_->model.ContextWindow = 1000;
  auto compactor = std::make_shared<FakeCompactor>();
  compactor->summary = " \n ";
  loop_->SetCompactor(compactor);
  auto s = NewSession();
  {
    std::lock_guard lk(*s);
    s->LastInputTokens = 1000;
    core::Message u;
    u.Role = "user";
    u.Content = "again";
    s->Messages.push_back(u);
  }
  auto st = RunText(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "compact context returned empty summary");
  compactor->err = kit::Error("summariser disabled");
  // The failed run made no model call, so the reported usage is still 1000 and the second run
  // reaches the compactor again.
  st = RunText(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "compact context: summariser disabled");
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "failed");
  // The list for the model is filled only after a good summary, so a failure leaves the full
  // conversation in use.
  EXPECT_TRUE(s->ModelMessages.empty());
}

// The first compaction replaces two old messages with a summary. After the tool has run, the
// model's list is summary, question and tool output, so the second one may take just the summary.
// The question and the output belong to the turn in progress and must reach the model unshortened.
TEST_F(LoopTest, ALongTurnKeepsItsWholeTailAcrossCompactions) {
  resolver_->model.ContextWindow = 1000;
  auto compactor = std::make_shared<FakeCompactor>();
  loop_->SetCompactor(compactor);
  AddTool("Probe", false, "auto", [](const kit::Context&, std::string_view) { return Text("probed"); });
  auto s = NewSession();
  {
    std::lock_guard lk(*s);
    s->LastInputTokens = 990;
    core::Message a;
    a.Role = "assistant";
    a.Content = "earlier answer";
    s->Messages.push_back(a);
    core::Message u;
    u.Role = "user";
    u.Content = "new question";
    s->Messages.push_back(u);
  }
  // Every answer reports a nearly full window, so each step compacts again.
  fm::Tokens full{990, 10, 1000, 0};
  server_->Enqueue(fm::chat::Answer("r1", {}, {{"call_1", "Probe", "{}"}}, full));
  server_->Enqueue(fm::chat::Answer("r2", {"done"}, {}, full));
  Start st;
  st.UserText = "new question";
  ASSERT_TRUE(RunStart(s, st));

  EXPECT_EQ(compactor->calls, 2);
  EXPECT_EQ(compactor->got, 1u) << "the second time only the earlier summary is older";
  auto second = completer_->Requests().at(1);
  ASSERT_EQ(second.Messages.size(), 3u);
  EXPECT_EQ(second.Messages[0].Content.rfind("# 对话摘要", 0), 0u);
  EXPECT_EQ(second.Messages[1].Content, "new question");
  EXPECT_EQ(second.Messages[2].Role, "tool") << "the tail after the last user message stays whole";
}

// The usage is at the limit, but the single user message has nothing before it to summarise. The
// compactor is not called, and the user is not told about a compaction either.
TEST_F(LoopTest, OnlyAFirstUserMessageIsNeverCompacted) {
  resolver_->model.ContextWindow = 1000;
  auto compactor = std::make_shared<FakeCompactor>();
  loop_->SetCompactor(compactor);
  auto s = NewSession();
  {
    std::lock_guard lk(*s);
    s->LastInputTokens = 1000;
  }
  server_->Enqueue(Answer({"ok"}));
  ASSERT_TRUE(RunText(s));
  EXPECT_EQ(compactor->calls, 0);
  for (const auto& ev : events_->OfType(core::kEventLoopPrepare)) EXPECT_NE(ev.Text, "压缩上下文");
}

// An instance that writes summaries must not be compacted itself, or it could start another one
// for the same purpose without end. The extra user message gives it something older to compact, so
// the result comes from the exemption and not from an empty split.
TEST_F(LoopTest, SummaryInstanceIsNeverCompacted) {
  resolver_->model.ContextWindow = 1000;
  auto compactor = std::make_shared<FakeCompactor>();
  loop_->SetCompactor(compactor);
  auto s = NewSession("sub");
  {
    std::lock_guard lk(*s);
    s->Label = "context-summary";
    s->LastInputTokens = 1000;
    core::Message u;
    u.Role = "user";
    u.Content = "again";
    s->Messages.push_back(u);
  }
  server_->Enqueue(Answer({"ok"}));
  ASSERT_TRUE(RunText(s));
  EXPECT_EQ(compactor->calls, 0);
}

// A model with a window of `window` tokens that reports no usage in its
// stream, as an OpenAI-wire server does for requests without stream_options:
// a request past the window is refused as real servers refuse it.
class WindowedModel {
 public:
  WindowedModel(fm::Server& server, int64_t window, std::string answer) {
    // The handler captures its values by copy and so does not depend on this object staying alive.
    // The counter sits behind a shared pointer because an atomic cannot be copied, while the
    // stored handler may be.
    server.SetFallback([window, answer = std::move(answer), n = std::make_shared<std::atomic<int>>(0)](
                           const fm::RecordedRequest& req) {
      int64_t tokens = fm::chat::BodyTokens(req);
      // The size is counted from the request body itself, independently of the loop's own
      // estimate, so a request that the loop judged too small is caught here.
      if (tokens > window) return fm::chat::ContextLengthExceeded(window, tokens);
      return fm::chat::Answer("r" + std::to_string(++*n), {answer}, {}, fm::Tokens{});
    });
  }
};

// Each turn has a question of 400 letters and an answer of 600, about 250 tokens at four letters a
// token. Forty turns are more than three times what the window holds, so the run has to compact
// repeatedly, and with no reported usage it must rely on its own estimate.
TEST_F(LoopTest, ALongChatWithoutReportedUsageCompactsBeforeTheModelRefusesIt) {
  // Each turn adds about 250 tokens; the window holds about twelve turns.
  constexpr int64_t kWindow = 3000;
  resolver_->model.ContextWindow = kWindow;
  auto compactor = std::make_shared<FakeCompactor>();
  loop_->SetCompactor(compactor);
  WindowedModel model(*server_, kWindow, std::string(600, 'a'));
  auto s = NewSession("main", std::string(400, 'q'));
  ASSERT_TRUE(RunText(s, std::string(400, 'q')));
  for (int turn = 1; turn < 40; ++turn) {
    // The user's message joins the conversation, and the model-facing one
    // once it exists, as the instance manager adds it.
    core::Message m;
    m.ID = core::NewID();
    m.Role = core::kMessageUser;
    m.Content = std::string(400, 'q');
    m.Time = kit::Now();
    {
      std::lock_guard lk(*s);
      s->Messages.push_back(m);
      // The model's list is empty until the first compaction, and until then requests are built
      // from Messages. Once it exists it is the one that is sent, so a message missing from it
      // would not reach the model.
      if (!s->ModelMessages.empty()) s->ModelMessages.push_back(m);
    }
    auto st = RunText(s, m.Content);
    ASSERT_TRUE(st) << "turn " << turn << ": " << st.error().message();
  }
  EXPECT_GE(compactor->calls, 2) << "compacted on the estimate, each time the window neared full";
  for (const auto& req : server_->Requests()) {
    EXPECT_LE(fm::chat::BodyTokens(req), kWindow) << "no request was refused";
  }
  std::lock_guard lk(*s);
  EXPECT_EQ(s->LastInputTokens, 0) << "the model never reported usage";
  EXPECT_EQ(s->Status(), "completed");
}

// Both texts are 300 bytes long, but the ASCII one needs at least 75 tokens and the Chinese one at
// least 100. A plain count of bytes divided by four would put the Chinese text too low and compact
// too late.
TEST_F(LoopTest, ChineseTextIsEstimatedAtMoreTokensAByteThanASCII) {
  EXPECT_EQ(EstimateTokens(""), 0);
  EXPECT_GE(EstimateTokens(std::string(300, 'a')), 300 / 4) << "no fewer than a tokenizer counts for English";
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "字";  // 300 bytes
  EXPECT_GE(EstimateTokens(chinese), 100) << "at least a token a character";
  EXPECT_GT(EstimateTokens(chinese), EstimateTokens(std::string(300, 'a')));
}

TEST_F(LoopTest, AContextLengthRefusalCompactsAndTriesTheStepOnceMore) {
  // The configured window is larger than the 64000 tokens the server accepts, so the loop's own
  // check passes and the refusal is the first sign of trouble.
  resolver_->model.ContextWindow = 100000;
  auto compactor = std::make_shared<FakeCompactor>();
  loop_->SetCompactor(compactor);
  auto s = NewSession();
  {
    // The model's reported usage stays small, so nothing says the context is full.
    std::lock_guard lk(*s);
    s->LastInputTokens = 10;
    core::Message a;
    a.Role = "assistant";
    a.Content = "earlier answer";
    s->Messages.push_back(a);
    core::Message u;
    u.Role = "user";
    u.Content = "new question";
    s->Messages.push_back(u);
  }
  server_->Enqueue(fm::chat::ContextLengthExceeded(64000, 70000));
  server_->Enqueue(Answer({"ok"}));
  Start st;
  st.UserText = "new question";
  auto ran = RunStart(s, st);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(compactor->calls, 1);
  auto reqs = completer_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Messages[0].Content.rfind("# 对话摘要", 0), 0u) << "the step is tried again on the summary";
  EXPECT_EQ(events_->OfType(core::kEventLoopStep).size(), 1u) << "one step, answered once";
  {
    std::lock_guard lk(*s);
    EXPECT_EQ(s->Status(), "completed");
    // The refused attempt and the retry are one step, so the retry uses up nothing from the step
    // limit.
    EXPECT_EQ(s->Step, 1);
  }

  // Refused again after the compaction: the run fails with the model's refusal.
  compactor->calls = 0;
  // Two refusals are queued because the first leads to a compaction and a retry, and the second
  // meets that retry. There must be no third attempt.
  server_->Enqueue(fm::chat::ContextLengthExceeded(64000, 70000));
  server_->Enqueue(fm::chat::ContextLengthExceeded(64000, 70000));
  {
    std::lock_guard lk(*s);
    core::Message u;
    u.Role = "user";
    u.Content = "one more";
    s->Messages.push_back(u);
    // The earlier compaction created the model's list, so the new message has to be added there as
    // well as to the visible conversation.
    s->ModelMessages.push_back(u);
  }
  auto failed = RunText(s, "one more");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("maximum context length"), std::string::npos) << failed.error().message();
  EXPECT_EQ(compactor->calls, 1);
  // Two requests from the first run and two from this one; a further retry would raise the count.
  EXPECT_EQ(completer_->Requests().size(), 4u);
}

// With just the first user message there is nothing older to summarise, so a retry would send the
// same request again. The loop fails with the refusal after a single request.
TEST_F(LoopTest, AContextLengthRefusalWithNothingToCompactFails) {
  auto compactor = std::make_shared<FakeCompactor>();
  loop_->SetCompactor(compactor);
  auto s = NewSession();
  server_->Enqueue(fm::chat::ContextLengthExceeded(64000, 70000));
  auto st = RunText(s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("context_length_exceeded"), std::string::npos);
  EXPECT_EQ(compactor->calls, 0);
  EXPECT_EQ(completer_->Requests().size(), 1u);
  std::lock_guard lk(*s);
  EXPECT_EQ(s->Status(), "failed");
}

}  // namespace
}  // namespace harness::loop
