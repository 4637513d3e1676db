/*
 * Runs the Provider against a fake model server and checks both ends: the body the server
 * received, and the events and result the client made from the reply. A test starts from the valid
 * request of Request(), changes what it is about, queues a reply and then calls Run. The reply
 * must be queued first, since Run blocks until the call is over. Each test gets a new server and a
 * new event list, so the sent requests are counted from 0.
 */
#include "harness/provider/openairesp/provider.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "kit/peerbounds.h"
#include "kit/text.h"
#include "testing/fakemodel/fakemodel.h"

namespace harness::provider::openairesp {
namespace {

namespace fm = ::testing::fakemodel;
namespace ev = ::testing::fakemodel::responses;
using namespace std::chrono_literals;
using kit::JSON;
using kit::OrderedJSON;

// Records the live events in the order they arrive. The lock covers each access, and All gives a
// copy so that a test can walk the events without holding it.
class Events : public core::Emitter {
 public:
  void Emit(core::Event e) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<core::Event> All() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Flattens each event to one string so that a whole sequence can be compared at once:
  // "message.delta:Hi" for text, "tool.pending:call_1/Read/" for a call whose arguments are still
  // empty. It reads through All and must not take the lock itself, as std::mutex is not recursive.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : All()) {
      std::string k = e.Type;
      if (!e.Text.empty()) k += ":" + e.Text;
      if (e.ToolCall) k += ":" + e.ToolCall->CallID + "/" + e.ToolCall->Name + "/" + e.ToolCall->Arguments;
      out.push_back(k);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::Event> events_;  // guarded by mu_
};

core::Message Msg(std::string role, std::string content) {
  core::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The output becomes the message content, and the item id is made from the call id: "c1" gives
// "fc_c1". The call id is copied, not moved, because it is used twice.
core::Message ToolMsg(std::string call_id, std::string name, std::string args, std::string output) {
  core::Message m = Msg("tool", std::move(output));
  m.ToolCall = core::ToolCall{.ID = "fc_" + call_id, .CallID = call_id, .Name = std::move(name), .Arguments = std::move(args)};
  return m;
}

// With a type other than "" the spec counts as a hosted tool, which ToTools refuses.
core::ToolSpec Spec(std::string name, std::string type = "") {
  core::ToolSpec s;
  s.Name = std::move(name);
  s.Description = "reads";
  s.Parameters = JSON::parse(R"({"type":"object"})");
  s.Type = std::move(type);
  return s;
}

// Puts the response under the "response" key, where streamFeed::handle looks for it.
JSON Completed(std::string_view id, JSON output, fm::Tokens usage = {}) {
  return {{"response", ev::Response(id, "completed", std::move(output), usage)}};
}

class ResponsesProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fm::Server::Start();
    // A fatal failure in SetUp keeps the test body from running, so no test touches a null
    // server_.
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  // A request that passes all checks. The text is both UserText and the last message, which is the
  // form HistoryItems expects when it drops the last user message. ExtraBody is an empty object
  // because null would be refused.
  core::CompleteRequest Request() {
    core::CompleteRequest req;
    req.Model = "gpt-r";
    req.APIKey = "sk-r";
    req.BaseURL = server_->base_url();
    req.ChatMode = "responses";
    req.ExtraBody = JSON::object();
    req.Instructions = "be kind";
    req.UserText = "hello";
    req.Messages.push_back(Msg("user", "hello"));
    return req;
  }

  // All runs of one test write to the same events_, so a test with two runs sees the events of
  // both.
  kit::Result<core::CompleteResult> Run(const core::CompleteRequest& req,
                                        const kit::Context& ctx = kit::Context::Background()) {
    return provider_.Complete(ctx, req, &events_);
  }

  void Enqueue(std::vector<std::string> frames) { server_->Enqueue(fm::Reply::Stream(std::move(frames))); }

  OrderedJSON SentBody(size_t i = 0) {
    auto reqs = server_->Requests();
    // A missing request gives a null value, so the comparison fails instead of reading past the
    // end.
    if (i >= reqs.size()) return nullptr;
    // Parsed with the key order kept, so that dump() can be compared with the exact text sent.
    return OrderedJSON::parse(reqs[i].body);
  }

  std::unique_ptr<fm::Server> server_;
  Provider provider_;
  Events events_;
};

// Compares the whole body as text, which also fixes the order of the keys. The input is a plain
// string although Messages is not empty, because its only message is the new one.
TEST_F(ResponsesProviderTest, FirstTurnSendsTextAsStringWithoutPreviousID) {
  auto req = Request();
  req.Tools = {Spec("Read")};
  // The extra body adds "store" at the end but does not turn streaming off: the expected body
  // still has "stream":true.
  req.ExtraBody = JSON::parse(R"({"store":false,"stream":false})");
  server_->Enqueue(fm::responses::Answer("resp_1", {"Hi", " there"}, {}, {5, 2, 7, 1}));
  auto res = Run(req);
  ASSERT_TRUE(res) << res.error().message();
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/responses");
  EXPECT_EQ(reqs[0].Header("authorization").value_or(""), "Bearer sk-r");
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt-r","instructions":"be kind","input":"hello",)"
            R"("tools":[{"type":"function","name":"Read","description":"reads","parameters":{"type":"object"},)"
            R"("strict":false}],"stream":true,"store":false})");
  EXPECT_EQ(res->ResponseID, "resp_1");
  EXPECT_EQ(res->Text, "Hi there");
  EXPECT_EQ(res->Usage, (core::Usage{5, 2, 7, 1}));
  EXPECT_EQ(events_.Kinds(), (std::vector<std::string>{"generating", "message.delta:Hi", "message.delta: there"}));
}

// Three things stay out of the body: the messages, because there is a previous id; the text
// "hello", because outputs replace it; and IsError, for which no key is sent.
TEST_F(ResponsesProviderTest, ToolOutputsReplaceTheTextAndChainOnThePreviousResponse) {
  auto req = Request();
  req.PreviousResponseID = "resp_0";
  req.Messages = {Msg("user", "a long"), Msg("assistant", "conversation"), Msg("user", "hello")};
  req.ToolOutputs = {core::FunctionOutput{.CallID = "c1", .Name = "Read", .Output = "one", .IsError = true},
                     core::FunctionOutput{.CallID = "c2", .Name = "Grep", .Output = ""}};
  server_->Enqueue(fm::responses::Answer("resp_2", {"ok"}));
  ASSERT_TRUE(Run(req));
  EXPECT_EQ(server_->Requests()[0].body,
            R"({"model":"gpt-r","instructions":"be kind","previous_response_id":"resp_0","input":[)"
            R"({"type":"function_call_output","call_id":"c1","output":"one"},)"
            R"({"type":"function_call_output","call_id":"c2","output":""}],"stream":true})");
}

TEST_F(ResponsesProviderTest, ImagesGoInOneUserItem) {
  auto req = Request();
  // With a previous id the history is skipped, so the list holds the new user item alone.
  req.PreviousResponseID = "resp_0";
  req.UserImages = {core::ImageInput{.Name = "a.png", .URL = "data:image/png;base64,AA"}};
  server_->Enqueue(fm::responses::Answer("resp_2", {"ok"}));
  ASSERT_TRUE(Run(req));
  EXPECT_EQ(SentBody()["input"].dump(),
            R"([{"role":"user","content":[{"type":"input_text","text":"hello"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,AA","detail":"auto"}]}])");
}

// Covers both ways a conversation can end. In the first the closing "hello" is also the new text
// and must appear once; in the second the outputs of the last calls must appear once.
TEST_F(ResponsesProviderTest, WithoutPreviousIDTheConversationIsResent) {
  // A user turn: earlier messages, a finished tool step, then the new text.
  auto req = Request();
  core::Message pic = Msg("user", "look");
  pic.Images = {core::ImageInput{.Name = "p.png", .URL = "data:image/png;base64,BB"}};
  // The tool message becomes a call and its output side by side, because c1 is not among the
  // outputs fed back in this request.
  req.Messages = {pic, Msg("assistant", "reading it"), ToolMsg("c1", "Read", R"({"p":1})", "file text"),
                  Msg("assistant", "done"), Msg("user", "hello")};
  server_->Enqueue(fm::responses::Answer("resp_1", {"ok"}));
  ASSERT_TRUE(Run(req));
  EXPECT_EQ(SentBody()["input"].dump(),
            R"([{"role":"user","content":[{"type":"input_text","text":"look"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,BB","detail":"auto"}]},)"
            R"({"role":"assistant","content":"reading it"},)"
            R"({"type":"function_call","call_id":"c1","name":"Read","arguments":"{\"p\":1}"},)"
            R"({"type":"function_call_output","call_id":"c1","output":"file text"},)"
            R"({"role":"assistant","content":"done"},)"
            R"({"role":"user","content":"hello"}])");
  // The field must be absent, not merely empty.
  EXPECT_FALSE(SentBody().contains("previous_response_id"));

  // A tool turn: the calls of the step come from the conversation, their
  // outputs from the request, after everything else.
  auto tool_turn = Request();
  tool_turn.UserText = "";
  // "one" and "two" stand both in these messages and in ToolOutputs. The calls are taken from here
  // and the outputs from there, so both calls come before both outputs.
  tool_turn.Messages = {Msg("user", "hello"), Msg("assistant", "two calls"), ToolMsg("c1", "Read", "{}", "one"),
                        ToolMsg("c2", "Grep", "{}", "two")};
  tool_turn.ToolOutputs = {core::FunctionOutput{.CallID = "c1", .Name = "Read", .Output = "one"},
                           core::FunctionOutput{.CallID = "c2", .Name = "Grep", .Output = "two"}};
  server_->Enqueue(fm::responses::Answer("resp_2", {"ok"}));
  ASSERT_TRUE(Run(tool_turn));
  // Index 1 picks the second request of this test; the first run was request 0.
  EXPECT_EQ(SentBody(1)["input"].dump(),
            R"([{"role":"user","content":"hello"},{"role":"assistant","content":"two calls"},)"
            R"({"type":"function_call","call_id":"c1","name":"Read","arguments":"{}"},)"
            R"({"type":"function_call","call_id":"c2","name":"Grep","arguments":"{}"},)"
            R"({"type":"function_call_output","call_id":"c1","output":"one"},)"
            R"({"type":"function_call_output","call_id":"c2","output":"two"}])");
}

// Each case breaks a valid request and expects the exact message. Two cases carry two faults and
// so fix the order of the checks: the model before the key, and the tools before the input.
TEST_F(ResponsesProviderTest, RefusesBadRequestsBeforeSending) {
  struct Case {
    std::function<void(core::CompleteRequest&)> change;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {[](auto& r) { r.Model = ""; r.APIKey = ""; }, "model is required"},
           {[](auto& r) { r.APIKey = ""; }, "api key is required"},
           {[](auto& r) { r.Instructions = ""; }, "instructions are required"},
           {[](auto& r) { r.ExtraBody = kit::JSONValue(); }, "extra_body is required"},
           {[](auto& r) { r.Tools = {Spec("Read"), Spec("web", "web_search_preview")}; r.UserText = ""; },
            "unsupported hosted tool type: web_search_preview"},
           {[](auto& r) { r.Tools = {Spec("")}; }, "function tool name is required"},
           {[](auto& r) { r.UserText = ""; }, "user text or tool outputs are required"},
           {[](auto& r) { r.ToolOutputs = {core::FunctionOutput{.Name = "x"}}; }, "function output call_id is required"},
           {[](auto& r) { r.UserImages = {core::ImageInput{.Name = "q.png"}}; }, "image url is required: q.png"},
       }) {
    // Built anew for each case, so that one change does not leak into the next.
    auto req = Request();
    c.change(req);
    auto res = Run(req);
    ASSERT_FALSE(res) << c.want;
    EXPECT_EQ(res.error().message(), c.want);
  }
  // Checked after all cases: no refused request may reach the server or emit an event.
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_TRUE(events_.All().empty());
}

// Two start events give a single "generating". The first answer text closes the thinking, so the
// done event that follows it adds nothing.
TEST_F(ResponsesProviderTest, ReasoningSummaryThenTextAndOneGenerating) {
  Enqueue({ev::Event("response.created"), ev::Event("response.in_progress"),
           ev::Event("response.reasoning_summary_text.delta", {{"item_id", "rs_1"}, {"delta", "think"}}),
           ev::Event("response.reasoning_summary_text.delta", {{"item_id", "rs_1"}, {"delta", "ing"}}),
           ev::Event("response.output_text.delta", {{"item_id", "m1"}, {"delta", "Answer"}}),
           ev::Event("response.reasoning_summary_text.done", {{"item_id", "rs_1"}}),
           ev::Event("response.completed", Completed("resp_7", JSON::array({ev::MessageItem("m1", "Final answer")})))});
  auto res = Run(Request());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(events_.Kinds(), (std::vector<std::string>{"generating", "thinking.delta:think", "thinking.delta:ing",
                                                       "thinking.done", "message.delta:Answer"}));
  // The streamed text is "Answer" and the final one "Final answer", so this shows that the result
  // is read from the final response.
  EXPECT_EQ(res->Text, "Final answer");
  // Reasoning reaches the caller only as live events; resultFromFeed does not fill this field.
  EXPECT_EQ(res->ReasoningContent, "");
}

// No reasoning delta and no done event arrives, so the one "thinking.done" comes from the
// closeThinking in Call after the stream has ended. There is no "generating", as no start event
// was sent.
TEST_F(ResponsesProviderTest, AReasoningItemAloneStillClosesThinkingAtTheEnd) {
  Enqueue({ev::Event("response.output_item.added", {{"item", {{"type", "reasoning"}, {"id", "rs_1"}}}}),
           ev::Event("response.completed", Completed("resp_1", JSON::array()))});
  ASSERT_TRUE(Run(Request()));
  EXPECT_EQ(events_.Kinds(), (std::vector<std::string>{"thinking.done"}));
}

// Each of the four events about the call emits it whole: the item, two deltas and the done event.
// The last two look the same because the done event repeats the joined deltas.
TEST_F(ResponsesProviderTest, FunctionCallStreamsPendingUpdatesAndResultComesFromTheFinalResponse) {
  fm::Call announced{"call_1", "Read", ""};
  Enqueue({ev::Event("response.created"),
           ev::Event("response.output_item.added", {{"item", ev::FunctionCallItem("fc_1", announced)}}),
           ev::Event("response.function_call_arguments.delta", {{"item_id", "fc_1"}, {"delta", "{\"a\""}}),
           ev::Event("response.function_call_arguments.delta", {{"item_id", "fc_1"}, {"delta", ":1}"}}),
           ev::Event("response.function_call_arguments.done", {{"item_id", "fc_1"}, {"arguments", "{\"a\":1}"}}),
           ev::Event("response.completed",
                     Completed("resp_3", JSON::array({ev::FunctionCallItem("fc_1", {"call_1", "Read", "{\"a\":2}"})})))});
  auto res = Run(Request());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(events_.Kinds(), (std::vector<std::string>{"generating", "tool.pending:call_1/Read/",
                                                       "tool.pending:call_1/Read/{\"a\"",
                                                       "tool.pending:call_1/Read/{\"a\":1}",
                                                       "tool.pending:call_1/Read/{\"a\":1}"}));
  ASSERT_EQ(res->ToolCalls.size(), 1u);
  // The final response says 2 where the stream said 1, which proves that the streamed call is not
  // used for the result.
  EXPECT_EQ(res->ToolCalls[0], (core::ToolCall{"fc_1", "call_1", "Read", "{\"a\":2}"}));
}

// The delta comes before any call id is known, so it is stored without an event. The item then
// brings the id and the name, and the first pending event already holds the stored arguments.
TEST_F(ResponsesProviderTest, ArgumentsBeforeTheCallIDStayQuiet) {
  fm::Call full{"call_9", "Grep", "{\"late\":true}"};
  Enqueue({ev::Event("response.function_call_arguments.delta", {{"item_id", "fc_9"}, {"delta", "{\"x\""}}),
           ev::Event("response.output_item.done", {{"item", ev::FunctionCallItem("fc_9", full)}}),
           ev::Event("response.completed", Completed("resp_9", JSON::array({ev::FunctionCallItem("fc_9", full)})))});
  auto res = Run(Request());
  ASSERT_TRUE(res) << res.error().message();
  // The item's arguments do not replace those of an arguments delta.
  EXPECT_EQ(events_.Kinds(), (std::vector<std::string>{"tool.pending:call_9/Grep/{\"x\""}));
  // The id was set from the item_id of the delta, when the call was first stored.
  EXPECT_EQ(events_.All()[0].ToolCall->ID, "fc_9");
}

// A refusal delta is emitted like answer text, but the final part has the type "refusal" and
// resultFromFeed takes only "output_text".
TEST_F(ResponsesProviderTest, RefusalIsShownButNotKept) {
  Enqueue({ev::Event("response.refusal.delta", {{"delta", "I can't"}}),
           ev::Event("response.completed",
                     Completed("resp_1", {{{"type", "message"},
                                           {"id", "m1"},
                                           {"content", {{{"type", "refusal"}, {"refusal", "I can't"}}}}}}))});
  auto res = Run(Request());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(events_.Kinds(), (std::vector<std::string>{"message.delta:I can't"}));
  EXPECT_EQ(res->Text, "");
}

// Each case plays one stream and expects the exact error text. They cover the end of the stream,
// failures the endpoint reports, events without ids, final responses that cannot be used and
// answers past the size bound.
TEST_F(ResponsesProviderTest, FailuresOfTheStreamAndTheResponse) {
  // An item with a name but an empty call id, which fails only when the result is built.
  JSON no_call_id = ev::FunctionCallItem("fc_1", {"", "Read", "{}"});
  // Text, reasoning and arguments of one answer share one bound, streamed
  // or in the final response.
  const std::string over_half(kit::kModelAnswerBytes / 2 + 1, 'a');
  const std::string past_bound = "model answer exceeds " + kit::BoundText(kit::kModelAnswerBytes) +
                                 " of text, reasoning and tool-call arguments";
  // One byte over the bound with no deltas before it, so only the budget in resultFromFeed can
  // catch it.
  JSON huge_final = JSON::array({ev::MessageItem("msg_1", std::string(kit::kModelAnswerBytes + 1, 't'))});
  struct Case {
    std::vector<std::string> frames;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{ev::Event("response.created"), ev::Event("response.in_progress")},
            "responses stream ended without response.completed"},
           {{ev::Event("response.failed", {{"message", "event says"}, {"response", {{"error", {{"message", ""}}}}}})},
            "responses failed: event says"},
           {{ev::Event("response.failed", {{"response", {{"error", {{"message", "model says"}}}}}})},
            "responses failed: model says"},
           {{ev::Event("response.failed")}, "responses failed: responses failed without message"},
           {{ev::Event("error", {{"message", "rate limited"}, {"code", "rate_limit"}})},
            "responses stream error: rate limited"},
           {{ev::Event("response.incomplete", {{"response", {{"incomplete_details", {{"reason", "max_output_tokens"}}}}}})},
            "responses incomplete: max_output_tokens"},
           {{ev::Event("response.incomplete", {{"response", {{"incomplete_details", nullptr}}}})},
            "responses incomplete without reason"},
           {{ev::Event("response.function_call_arguments.delta", {{"delta", "x"}})},
            "function_call_arguments.delta missing item_id"},
           {{ev::Event("response.function_call_arguments.done", {{"arguments", "x"}})},
            "function_call_arguments.done missing item_id"},
           {{ev::Event("response.output_item.added", {{"item", {{"type", "function_call"}, {"call_id", "c"}}}})},
            "function_call missing item id"},
           {{ev::Event("response.completed", Completed("", JSON::array()))}, "responses completed without response id"},
           {{ev::Event("response.completed", Completed("resp_1", JSON::array({no_call_id})))},
            "function_call missing call_id or name"},
           {{ev::Event("response.output_text.delta", {{"item_id", "msg_1"}, {"delta", over_half}}),
             ev::Event("response.reasoning_summary_text.delta", {{"item_id", "rs_1"}, {"delta", over_half}})},
            past_bound},
           {{ev::Event("response.function_call_arguments.delta", {{"item_id", "fc_1"}, {"delta", over_half}}),
             ev::Event("response.function_call_arguments.delta", {{"item_id", "fc_2"}, {"delta", over_half}})},
            past_bound},
           {{ev::Event("response.completed", Completed("resp_1", huge_final))}, past_bound},
           {{fm::SseData(R"({"error":{"message":"upstream"}})")},
            R"(responses stream: received error while streaming: {"message":"upstream"})"},
       }) {
    // The server gives one queued reply to each run, so every case queues its own just before it
    // runs.
    Enqueue(c.frames);
    auto res = Run(Request());
    ASSERT_FALSE(res) << c.want;
    // The text expected in the last case is not one that streamFeed::handle makes; that error is
    // raised by the stream client before the event reaches the feed.
    EXPECT_EQ(res.error().message(), c.want);
  }
}

// The server holds the stream open after the error event, so the call can return only if the
// client stops reading by itself.
TEST_F(ResponsesProviderTest, TheFirstHandleErrorEndsTheRead) {
  auto gate = std::make_shared<fm::Gate>();  // never opened: the client must leave first
  fm::Reply r = fm::Reply::Stream({ev::Event("error", {{"message", "stop"}})});
  // If the client read on, it would wait at this gate for an event that is not released.
  r.AddGated(gate, ev::Event("response.completed", Completed("resp_1", JSON::array())));
  server_->Enqueue(r);
  auto start = std::chrono::steady_clock::now();
  auto res = Run(Request());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "responses stream error: stop");
  // A wide margin that only has to tell leaving at once from waiting on the gate.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The server holds its answer back for 30 seconds, so the cancel arrives while the client is still
// waiting for the response to begin.
TEST_F(ResponsesProviderTest, CancelDuringASlowStart) {
  server_->Enqueue(fm::Reply::Stream({ev::Event("response.created")}).HeadDelay(30s));
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  // The cancel must come from a second thread because Run blocks this one. The thread keeps its
  // own copy of the cancel function.
  std::thread t([&, c = cancel] {
    server_->WaitForRequests(1, 5s);
    // Orders the cancel after the request reached the server, with a head
    // start into the wait for its answer; the outcome is the same without.
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = Run(Request(), ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  t.join();
  ASSERT_FALSE(res);
  // The cause must still be found under the added text of the request, so that callers can tell a
  // cancel from other failures.
  EXPECT_TRUE(kit::Is(res.error(), kit::ErrCanceled));
  EXPECT_TRUE(kit::HasPrefix(res.error().message(), "responses stream: POST \"")) << res.error().message();
  EXPECT_LT(took, 5s);
  // The delay came before the first frame, so not even "generating" was emitted.
  EXPECT_TRUE(events_.All().empty());
}

// A connection that breaks is reported as a transport error, not as a stream that ended without
// "response.completed". The event that arrived before the cut has still been emitted.
TEST_F(ResponsesProviderTest, CutStreamFailsAsAStreamError) {
  server_->Enqueue(fm::Reply::Stream({ev::Event("response.created")}).End(fm::Ending::kCut));
  auto res = Run(Request());
  ASSERT_FALSE(res);
  EXPECT_TRUE(kit::HasPrefix(res.error().message(), "responses stream: POST \"")) << res.error().message();
  EXPECT_EQ(events_.Kinds(), (std::vector<std::string>{"generating"}));
}

// Passes a null emitter, which Run cannot do. Reasoning, text and a call all go through the feed,
// so each place that emits must cope with there being no listener, and the result must still be
// complete.
TEST_F(ResponsesProviderTest, FullAnswerWithReasoningTextAndCalls) {
  server_->Enqueue(fm::responses::Answer("resp_5", {"Let me ", "check"}, {{"call_a", "Read", R"({"p":"x"})"}},
                                         {9, 4, 13, 0}, {"plan"}));
  auto res = provider_.Complete(kit::Context::Background(), Request(), nullptr);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->ResponseID, "resp_5");
  EXPECT_EQ(res->Text, "Let me check");
  ASSERT_EQ(res->ToolCalls.size(), 1u);
  EXPECT_EQ(res->ToolCalls[0].Arguments, R"({"p":"x"})");
  EXPECT_EQ(res->Usage.TotalTokens, 13);
}

}  // namespace
}  // namespace harness::provider::openairesp
