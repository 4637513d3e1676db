/*
 * Runs the provider against a fake HTTP server and compares what was sent, which events came out
 * and what was returned. A test queues scripted replies on server_, calls Complete, mostly through
 * Run, and then reads the server's recorded requests, the Events list and the result or error
 * text. The fixture is built anew for each test, but within one test the events and requests of
 * several calls add up. BuildMessages and thinkingFromDeltaJSON are tested directly, without a
 * server.
 */
#include "harness/provider/openaichat/provider.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "kit/peerbounds.h"
#include "kit/text.h"
#include "testing/fakemodel/fakemodel.h"

namespace harness::provider::openaichat {
namespace {

namespace fm = ::testing::fakemodel;
using namespace std::chrono_literals;
using kit::JSON;
using kit::OrderedJSON;

// Collects events under a mutex and hands out copies, so a reader never walks the list while it
// grows. The mutex is not recursive: Kinds goes through All and must not take the lock itself.
class Events : public core::Emitter {
 public:
  void Emit(core::Event ev) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(ev));
  }
  std::vector<core::Event> All() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // "type" or "type:text" per event, in order.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    // Events without text, such as the tool ones, show up as their bare type; tests that need the
    // call itself read All.
    for (const auto& e : All()) out.push_back(e.Text.empty() ? e.Type : e.Type + ":" + e.Text);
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

// Puts the tool's output in Content and uses one id for both ID and CallID, as the stream parser
// does.
core::Message ToolMsg(std::string call_id, std::string name, std::string args, std::string output) {
  core::Message m = Msg("tool", std::move(output));
  m.ToolCall = core::ToolCall{.ID = call_id, .CallID = call_id, .Name = std::move(name), .Arguments = std::move(args)};
  return m;
}

// An empty type makes a function tool; any other makes a hosted one, which toTools skips.
core::ToolSpec Spec(std::string name, std::string type = "") {
  core::ToolSpec s;
  s.Name = std::move(name);
  s.Description = "";
  // Expected bodies list "properties" before "type", because JSON sorts its keys while OrderedJSON
  // keeps them as inserted.
  s.Parameters = JSON::parse(R"({"type":"object","properties":{}})");
  s.Type = std::move(type);
  return s;
}

class ChatProviderTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use server_ without a null
  // check.
  void SetUp() override {
    auto s = fm::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  // A request that passes each check in Complete; tests then change the part they are about.
  // ExtraBody is an empty object because a null one is refused.
  core::CompleteRequest Request() {
    core::CompleteRequest req;
    req.ModelID = "id1";
    req.Model = "gpt-test";
    req.APIKey = "sk-1";
    req.BaseURL = server_->base_url();
    req.ChatMode = "completions";
    req.ExtraBody = JSON::object();
    req.Instructions = "be brief";
    req.Messages.push_back(Msg("user", "hi"));
    return req;
  }

  // Events go to the shared events_, which is not cleared between calls.
  kit::Result<core::CompleteResult> Run(const core::CompleteRequest& req, const kit::Context& ctx = kit::Context::Background()) {
    return provider_.Complete(ctx, req, &events_);
  }

  // Gives JSON null when there is no such request. Parsing into OrderedJSON keeps the key order as
  // sent, which the dump comparisons rely on.
  OrderedJSON SentBody(size_t i = 0) {
    auto reqs = server_->Requests();
    if (i >= reqs.size()) return nullptr;
    return OrderedJSON::parse(reqs[i].body);
  }

  // Each chunk becomes one server-sent event. Without done the stream ends with no closing marker.
  void Enqueue(std::vector<JSON> chunks, bool done = true) {
    fm::Reply r = fm::Reply::Stream({});
    for (auto& c : chunks) r.Add(fm::SseData(c.dump()));
    if (done) r.Add(fm::SseDone());
    server_->Enqueue(r);
  }

  std::unique_ptr<fm::Server> server_;
  Provider provider_;
  Events events_;
};

// Pins the body as a string, so key order counts too. The assistant message takes both following
// tool messages as calls c1 and c2, each then answered in turn.
TEST_F(ChatProviderTest, SendsExactlyTheConversationAndTools) {
  auto req = Request();
  req.Messages = {Msg("user", "first"), Msg("assistant", "let me look"),
                  ToolMsg("c1", "Read", R"({"p":1})", "one"), ToolMsg("c2", "Grep", R"({"q":2})", ""),
                  Msg("user", "thanks")};
  // Reasoning is added last in assistantMessage, so it is expected after tool_calls.
  req.Messages[1].ReasoningContent = "thought";
  // The hosted tool must be missing from the body without failing the request, since a function
  // tool remains.
  req.Tools = {Spec("Read"), Spec("web_search", "web_search_preview")};
  server_->Enqueue(fm::chat::Answer("cmpl-1", {"ok"}));
  auto res = Run(req);
  ASSERT_TRUE(res) << res.error().message();

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("authorization").value_or(""), "Bearer sk-1");
  // The empty output of c2 still travels as a tool message with empty content; without it the call
  // would have no answer.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt-test","messages":[)"
            R"({"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"first"},)"
            R"({"role":"assistant","content":"let me look","tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"name":"Read","arguments":"{\"p\":1}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"Grep","arguments":"{\"q\":2}"}}],)"
            R"("reasoning_content":"thought"},)"
            R"({"role":"tool","content":"one","tool_call_id":"c1"},)"
            R"({"role":"tool","content":"","tool_call_id":"c2"},)"
            R"({"role":"user","content":"thanks"}],)"
            R"("tools":[{"type":"function","function":{"name":"Read","description":"",)"
            R"("parameters":{"properties":{},"type":"object"},"strict":false}}],"stream":true})");
}

TEST_F(ChatProviderTest, ToolsLeftOutWhenEmptyAndExtraBodyMerged) {
  auto req = Request();
  // Model is replaced where it stands, temperature is added at the end, and the attempt to turn
  // streaming off has no effect.
  req.ExtraBody = JSON::parse(R"({"temperature":0.2,"stream":false,"model":"override"})");
  server_->Enqueue(fm::chat::Answer("cmpl-1", {"ok"}));
  ASSERT_TRUE(Run(req));
  EXPECT_EQ(server_->Requests()[0].body,
            R"({"model":"override","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hi"}],"stream":true,"temperature":0.2})");
}

TEST_F(ChatProviderTest, UnansweredToolOutputsTravelAsAssistantCallPlusToolMessage) {
  auto req = Request();
  req.Messages = {Msg("user", "go"), Msg("assistant", "running"), ToolMsg("c1", "Read", "{}", "done before"),
                  Msg("user", "again")};
  // One output of each kind: c1 already has a message, so "dup" is ignored; c9 is new and is
  // appended; the one without an id is left out.
  req.ToolOutputs = {core::FunctionOutput{.CallID = "c1", .Name = "Read", .Output = "dup"},
                     core::FunctionOutput{.CallID = "c9", .Name = "Shell", .Output = "late output"},
                     core::FunctionOutput{.CallID = "", .Name = "Nameless", .Output = "dropped"}};
  server_->Enqueue(fm::chat::Answer("cmpl-1", {"ok"}));
  ASSERT_TRUE(Run(req));
  auto msgs = SentBody()["messages"];
  // System, user, assistant, tool c1, user, then the assistant call and tool message made for c9:
  // seven in all.
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs[2].dump(), R"({"role":"assistant","content":"running","tool_calls":[)"
                            R"({"id":"c1","type":"function","function":{"name":"Read","arguments":"{}"}}]})");
  EXPECT_EQ(msgs[4].dump(), R"({"role":"user","content":"again"})");
  // The list ended with a user message, so c9 gets an assistant message of its own, without
  // content and with empty arguments.
  EXPECT_EQ(msgs[5].dump(), R"({"role":"assistant","tool_calls":[)"
                            R"({"id":"c9","type":"function","function":{"name":"Shell","arguments":""}}]})");
  EXPECT_EQ(msgs[6].dump(), R"({"role":"tool","content":"late output","tool_call_id":"c9"})");
  // The caller's list stays as it was.
  EXPECT_EQ(req.Messages.size(), 4u);
}

TEST(BuildMessages, ConvertsImagesAndRefusesBrokenConversations) {
  core::CompleteRequest req;
  req.Instructions = "sys";
  // Text is empty on purpose: with images present that is allowed, and no text part may appear.
  core::Message img = Msg("user", "");
  img.Images = {core::ImageInput{.Name = "a.png", .URL = "data:image/png;base64,AA"},
                core::ImageInput{.Name = "b.png", .URL = "https://x/b.png"}};
  req.Messages = {img};
  auto ok = BuildMessages(req);
  ASSERT_TRUE(ok) << ok.error().message();
  // Index 1, because the system message is at 0.
  EXPECT_EQ((*ok)[1].dump(),
            R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"auto"}},)"
            R"({"type":"image_url","image_url":{"url":"https://x/b.png","detail":"auto"}}]})");

  core::Message no_url = Msg("user", "see");
  no_url.Images = {core::ImageInput{.Name = "lost.png"}};
  core::Message tool_without_call = Msg("tool", "x");
  // Has a call id but no name, so it gets past the missing tool_call check and fails on the next
  // one.
  core::Message nameless = ToolMsg("c1", "", "{}", "x");
  struct Case {
    std::vector<core::Message> msgs;
    std::string want;
  };
  // Each list breaks one rule, in places behind a valid message, to show that an error deep in the
  // conversation still fails the whole build. The last case has no assistant message, yet is
  // checked the same way, since a bare tool run also goes through assistantMessage.
  for (const auto& c : std::vector<Case>{
           {{no_url}, "image url is required: lost.png"},
           {{Msg("user", "")}, "user message content is required"},
           {{Msg("system", "x")}, "unsupported message role: system"},
           {{Msg("user", "a"), Msg("assistant", "")}, "assistant message needs content, reasoning_content, or tool_calls"},
           {{Msg("assistant", "a"), tool_without_call}, "tool message is missing tool_call"},
           {{nameless}, "tool_call id and name are required"},
       }) {
    core::CompleteRequest r;
    r.Instructions = "sys";
    r.Messages = c.msgs;
    auto res = BuildMessages(r);
    ASSERT_FALSE(res) << c.want;
    EXPECT_EQ(res.error().message(), c.want);
  }
}

TEST(ThinkingFromDeltaJSON, FirstNonEmptyStringWins) {
  struct Case {
    std::string raw, want;
  };
  // Empty text and "null" give no reasoning, an empty string gives way to the next key, and a
  // number is passed over like a missing value.
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"null", ""},
           {R"({"content":"x"})", ""},
           {R"({"reasoning_content":"a","reasoning":"b"})", "a"},
           {R"({"reasoning":"","thinking":"t"})", "t"},
           {R"({"reasoning_content":5,"reasoning":"r"})", "r"},
       }) {
    auto got = thinkingFromDeltaJSON(c.raw);
    ASSERT_TRUE(got) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw;
  }
  auto bad = thinkingFromDeltaJSON("{oops");
  ASSERT_FALSE(bad);
  // Just the prefix is compared, because the rest of the text comes from the JSON parser.
  EXPECT_TRUE(kit::HasPrefix(bad.error().message(), "parse chat delta extras: ")) << bad.error().message();
}

TEST_F(ChatProviderTest, RefusesBadRequestsBeforeSending) {
  struct Case {
    std::function<void(core::CompleteRequest&)> change;
    std::string want;
  };
  // The first three cases break two rules at once to pin the order of the checks: model before
  // key, key before instructions, instructions before extra_body.
  for (const auto& c : std::vector<Case>{
           {[](auto& r) { r.Model = ""; r.APIKey = ""; }, "model is required"},
           {[](auto& r) { r.APIKey = ""; r.Instructions = ""; }, "api key is required"},
           {[](auto& r) { r.Instructions = ""; r.ExtraBody = kit::JSONValue(); }, "instructions are required"},
           {[](auto& r) { r.ExtraBody = kit::JSONValue(); }, "extra_body is required"},
           {[](auto& r) { r.Tools = {Spec("web", "web_search_preview")}; },
            "no function tools for completions; hosted tools require responses chat_mode"},
           {[](auto& r) { r.Tools = {Spec("")}; }, "function tool name is required"},
           {[](auto& r) { r.Messages = {Msg("user", "")}; }, "user message content is required"},
       }) {
    auto req = Request();
    c.change(req);
    auto res = Run(req);
    ASSERT_FALSE(res) << c.want;
    EXPECT_EQ(res.error().message(), c.want);
  }
  // Checked after the loop, so it covers all the cases: no request left the provider, and not even
  // the generating event was emitted.
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_TRUE(events_.All().empty());
}

// The fourth chunk carries reasoning and text together. Reasoning is taken first, so "late"
// appears after thinking.done and before "lo", and no second thinking.done follows.
TEST_F(ChatProviderTest, ReasoningThenTextClosesThinkingBeforeTheText) {
  Enqueue({fm::chat::Chunk("c-1", {{"role", "assistant"}, {"reasoning_content", "let"}}),
           fm::chat::Chunk("c-1", {{"reasoning_content", " me think"}}),
           fm::chat::Chunk("c-1", {{"content", "Hel"}}),
           fm::chat::Chunk("c-1", {{"reasoning_content", "late"}, {"content", "lo"}}),
           fm::chat::Chunk("c-1", JSON::object(), "stop")});
  auto res = Run(Request());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(events_.Kinds(),
            (std::vector<std::string>{"generating", "thinking.delta:let", "thinking.delta: me think", "thinking.done",
                                      "message.delta:Hel", "thinking.delta:late", "message.delta:lo"}));
  EXPECT_EQ(res->Text, "Hello");
  // Late reasoning still joins the rest, with nothing put in between: "let", " me think" and
  // "late".
  EXPECT_EQ(res->ReasoningContent, "let me thinklate");
  EXPECT_EQ(res->ResponseID, "c-1");
  // No chunk brought usage, so the counts keep their defaults.
  EXPECT_EQ(res->Usage, core::Usage{});
}

TEST_F(ChatProviderTest, ReasoningOnlyEndsWithThinkingDone) {
  // No text or tool call follows, so thinking.done can come just from Finish. The chunk with usage
  // arrives after the last delta and must still be counted.
  Enqueue({fm::chat::Chunk("c-1", {{"reasoning", "hmm"}}), fm::chat::UsageChunk("c-1", {10, 5, 15, 4})});
  auto res = Run(Request());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(events_.Kinds(), (std::vector<std::string>{"generating", "thinking.delta:hmm", "thinking.done"}));
  EXPECT_EQ(res->Text, "");
  EXPECT_EQ(res->Usage, (core::Usage{10, 5, 15, 4}));
}

TEST_F(ChatProviderTest, ToolCallDeltasGrowAndAssembleInIndexOrder) {
  JSON head0 = {{"index", 0}, {"id", "call_a"}, {"type", "function"}, {"function", {{"name", "Read"}, {"arguments", "{\"pa"}}}};
  // Brings neither id nor name, so it has to find its call through index 0.
  JSON more0 = {{"index", 0}, {"function", {{"arguments", "th\":1}"}}}};
  JSON head1 = {{"index", 1}, {"id", "call_b"}, {"function", {{"name", "Grep"}, {"arguments", "{}"}}}};
  Enqueue({fm::chat::Chunk("c-1", {{"reasoning_content", "plan"}}),
           fm::chat::Chunk("c-1", {{"tool_calls", {head0}}}), fm::chat::Chunk("c-1", {{"tool_calls", {more0}}}),
           fm::chat::Chunk("c-1", {{"tool_calls", {head1}}}), fm::chat::Chunk("c-1", JSON::object(), "tool_calls"),
           fm::chat::UsageChunk("c-1", {7, 3, 10, 0})});
  auto res = Run(Request());
  ASSERT_TRUE(res) << res.error().message();
  std::vector<std::string> pending;
  for (const auto& e : events_.All()) {
    if (e.Type == "tool.pending") pending.push_back(e.ToolCall->CallID + " " + e.ToolCall->Arguments);
  }
  // One event per fragment, each with the arguments so far: the first half for call_a, then the
  // joined text, then call_b whole.
  EXPECT_EQ(pending, (std::vector<std::string>{"call_a {\"pa", "call_a {\"path\":1}", "call_b {}"}));
  // Positions 0 and 1 are generating and the reasoning delta, so thinking has ended before the
  // first tool event.
  EXPECT_EQ(events_.Kinds()[2], "thinking.done");
  ASSERT_EQ(res->ToolCalls.size(), 2u);
  // The id fills both ID and CallID, and the two argument pieces are joined in order of arrival.
  EXPECT_EQ(res->ToolCalls[0], (core::ToolCall{"call_a", "call_a", "Read", "{\"path\":1}"}));
  EXPECT_EQ(res->ToolCalls[1], (core::ToolCall{"call_b", "call_b", "Grep", "{}"}));
  EXPECT_EQ(res->Usage.TotalTokens, 10);
}

TEST_F(ChatProviderTest, BrokenStreamsFailWithTheirOwnError) {
  // The single call sits at index 1, so the search from 0 finds a gap.
  JSON only1 = {{"index", 1}, {"id", "call_b"}, {"function", {{"name", "Grep"}, {"arguments", "{}"}}}};
  JSON nameless = {{"index", 0}, {"id", "call_a"}, {"function", {{"arguments", "{}"}}}};
  // Text, reasoning and arguments of one answer share one bound.
  const std::string over_half(kit::kModelAnswerBytes / 2 + 1, 'a');
  JSON big_args = {{"index", 0}, {"id", "call_a"}, {"function", {{"name", "Write"}, {"arguments", over_half}}}};
  const std::string past_bound = "model answer exceeds " + kit::BoundText(kit::kModelAnswerBytes) +
                                 " of text, reasoning and tool-call arguments";
  struct Case {
    std::vector<JSON> chunks;
    std::string want;
  };
  // The first two cases spread the bytes over different fields, text with reasoning and reasoning
  // with arguments, so separate limits for each field would not pass. The next three send chunks
  // that are accepted and fail in Finish. The last one fails inside Chunk, since its delta is a
  // string.
  for (const auto& c : std::vector<Case>{
           {{fm::chat::Chunk("c-1", {{"content", over_half}}), fm::chat::Chunk("c-1", {{"reasoning_content", over_half}})},
            past_bound},
           {{fm::chat::Chunk("c-1", {{"reasoning_content", over_half}}), fm::chat::Chunk("c-1", {{"tool_calls", {big_args}}})},
            past_bound},
           {{fm::chat::Chunk("c-1", {{"tool_calls", {only1}}})}, "chat completions tool call index 0 is missing"},
           {{fm::chat::Chunk("c-1", {{"tool_calls", {nameless}}})}, "chat completions tool call missing id or name"},
           {{fm::chat::Chunk("", {{"content", "x"}})}, "chat completions stream ended without completion id"},
           {{fm::chat::Chunk("c-1", "not an object")},
            "thinking from delta: parse chat delta extras: want a JSON object, got string"},
       }) {
    Enqueue(c.chunks);
    auto res = Run(Request());
    ASSERT_FALSE(res) << c.want;
    EXPECT_EQ(res.error().message(), c.want);
  }
}

// The error object comes in the middle of the stream. Text before it has already been emitted, and
// the chunk queued after it must leave no trace in the events.
TEST_F(ChatProviderTest, ErrorPayloadEndsTheCallAfterTheTextShown) {
  Enqueue({fm::chat::Chunk("c-1", {{"content", "partial"}}),
           JSON{{"error", {{"message", "overloaded"}, {"type", "server_error"}}}},
           fm::chat::Chunk("c-1", {{"content", "never"}})});
  auto res = Run(Request());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            R"(chat completions stream: received error while streaming: {"message":"overloaded","type":"server_error"})");
  EXPECT_EQ(events_.Kinds(), (std::vector<std::string>{"generating", "message.delta:partial"}));
}

TEST_F(ChatProviderTest, StreamEndWithoutDoneIsFineButACutIsNot) {
  // The missing end marker is accepted when the response itself ends properly.
  Enqueue({fm::chat::Chunk("c-1", {{"content", "whole"}})}, /*done=*/false);
  auto res = Run(Request());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Text, "whole");

  // The connection breaks before the response is complete, so the half text must come back as an
  // error and not as a short answer.
  server_->Enqueue(fm::Reply::Stream({fm::SseData(fm::chat::Chunk("c-2", {{"content", "half"}}).dump())})
                       .End(fm::Ending::kCut));
  auto cut = Run(Request());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(kit::HasPrefix(cut.error().message(), "chat completions stream: POST \"")) << cut.error().message();
}

// The generating event comes even when the server refuses the request, so a listener can see it
// with no delta after it.
TEST_F(ChatProviderTest, RefusedRequestStillSignalsGenerating) {
  server_->Enqueue(fm::Reply::Status(401, R"({"error":{"message":"bad key"}})"));
  auto res = Run(Request());
  ASSERT_FALSE(res);
  // The error carries the method, the address, the status and the reply body, so the cause can be
  // read from the message.
  EXPECT_EQ(res.error().message(), "chat completions stream: POST \"" + server_->base_url() +
                                       "/chat/completions\": 401 Unauthorized {\"error\":{\"message\":\"bad key\"}}");
  EXPECT_EQ(events_.Kinds(), (std::vector<std::string>{"generating"}));
}

TEST_F(ChatProviderTest, RetriesARateLimitThenStreams) {
  // The header asks for a wait of 20 milliseconds, which keeps the test quick.
  server_->Enqueue(fm::Reply::Status(429, "{}", {{"Retry-After-Ms", "20"}}));
  server_->Enqueue(fm::chat::Answer("cmpl-9", {"after", " wait"}, {}, {3, 2, 5, 0}));
  auto res = Run(Request());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Text, "after wait");
  // The refused attempt and the one that streamed; the caller sees a single successful call.
  EXPECT_EQ(server_->RequestCount(), 2u);
  EXPECT_EQ(events_.Kinds().front(), "generating");
}

// The second chunk is held behind a gate that the emitter opens when it sees the first. A provider
// that collected the whole stream before emitting could not get past that point.
TEST_F(ChatProviderTest, DeltasAreEmittedWhileTheStreamIsOpen) {
  auto gate = std::make_shared<fm::Gate>();
  fm::Reply r = fm::Reply::Stream({fm::SseData(fm::chat::Chunk("c-1", {{"content", "early"}}).dump())});
  r.AddGated(gate, fm::SseData(fm::chat::Chunk("c-1", {{"content", " late"}}).dump())).Add(fm::SseDone());
  server_->Enqueue(r);
  // Reads the gate's state before opening it; the other way round the flag would stay false.
  struct GateOpener : core::Emitter {
    std::shared_ptr<fm::Gate> gate;
    bool early_seen_while_held = false;
    void Emit(core::Event ev) override {
      if (ev.Type == "message.delta" && ev.Text == "early") {
        early_seen_while_held = !gate->IsOpen();
        gate->Open();
      }
    }
  } emit;
  emit.gate = gate;
  // Calls the provider directly because Run passes events_ as the emitter.
  auto res = provider_.Complete(kit::Context::Background(), Request(), &emit);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(emit.early_seen_while_held);
  EXPECT_EQ(res->Text, "early late");
}

TEST_F(ChatProviderTest, CancelStopsAHeldStream) {
  server_->Enqueue(
      fm::Reply::Stream({fm::SseData(fm::chat::Chunk("c-1", {{"content", "x"}}).dump())}).End(fm::Ending::kHold));
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  // The thread gets its own copy of the cancel function, since Run blocks this one until the call
  // is over.
  std::thread t([&, c = cancel] {
    server_->WaitForRequests(1, 5s);
    // Orders the cancel after the request reached the server, with a head
    // start into the wait for its answer; the outcome is the same without.
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = Run(Request(), ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  t.join();
  ASSERT_FALSE(res);
  // The cancellation must stay recognizable under the added prefix, so callers can tell it from a
  // failed stream.
  EXPECT_TRUE(kit::Is(res.error(), kit::ErrCanceled));
  EXPECT_TRUE(kit::HasPrefix(res.error().message(), "chat completions stream: ")) << res.error().message();
  EXPECT_LT(took, 5s);
}

// Sends reasoning, text and a tool call together, so each place that emits an event is passed with
// a null emitter and the result must still be complete.
TEST_F(ChatProviderTest, NoEmitterStillGivesTheResult) {
  server_->Enqueue(fm::chat::Answer("cmpl-1", {"a", "b"}, {{"call_1", "Read", R"({"x":1})"}}, {1, 1, 2, 0}, {"r"}));
  auto res = provider_.Complete(kit::Context::Background(), Request(), nullptr);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Text, "ab");
  EXPECT_EQ(res->ReasoningContent, "r");
  ASSERT_EQ(res->ToolCalls.size(), 1u);
  EXPECT_EQ(res->ToolCalls[0].Arguments, R"({"x":1})");
}

}  // namespace
}  // namespace harness::provider::openaichat
