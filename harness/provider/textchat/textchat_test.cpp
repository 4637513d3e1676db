/*
 * Runs Stream against a local fake model server, in both chat modes. Each test queues replies on
 * the server, calls Stream and checks the answer, the callback's fragments or the requests the
 * server recorded. Replies are used up in the order they were queued, so each one must be queued
 * before the call that takes it. Together the tests pin down the exact error texts and what an
 * Answer keeps after each kind of failure.
 */
#include "harness/provider/textchat/textchat.h"

#include <gtest/gtest.h>

#include "kit/text.h"
#include "testing/fakemodel/fakemodel.h"

namespace harness::provider::textchat {
namespace {

namespace fm = ::testing::fakemodel;
using kit::JSON;
using kit::OrderedJSON;

class TextChatTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use server_
  // without a null check.
  void SetUp() override {
    auto s = fm::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  // Gives a model that passes every input check, as long as mode is a known one; tests then spoil
  // or extend single fields.
  core::ModelConfig Model(std::string mode) {
    core::ModelConfig m;
    m.Model = "text-model";
    m.APIKey = "sk-t";
    m.BaseURL = server_->base_url();
    m.ChatMode = std::move(mode);
    return m;
  }

  std::unique_ptr<fm::Server> server_;
};

TEST_F(TextChatTest, ChecksInputBeforeAnyRequest) {
  struct Case {
    std::string instructions, user;
    std::function<void(core::ModelConfig&)> change;
    std::string want;
  };
  // Every row breaks one field of an otherwise valid call, so the message shows which check fired.
  // The blank instructions and user text prove that trimming comes before the test for empty.
  for (const auto& c : std::vector<Case>{
           {"sys", "hi", [](auto& m) { m.Model = ""; }, "model is required"},
           {"sys", "hi", [](auto& m) { m.APIKey = ""; }, "api key is required"},
           {" \n\t ", "hi", [](auto&) {}, "instructions are required"},
           {"sys", "  ", [](auto&) {}, "user text is required"},
           {"sys", "hi", [](auto& m) { m.ChatMode = ""; }, "chat_mode is required"},
           {"sys", "hi", [](auto& m) { m.ChatMode = "Responses"; }, "unknown chat_mode: Responses"},
       }) {
    auto m = Model("completions");
    c.change(m);
    auto a = Stream(kit::Context::Background(), c.instructions, c.user, nullptr, m);
    ASSERT_FALSE(a.ok()) << c.want;
    EXPECT_EQ(a.err->message(), c.want);
  }
  // No reply was queued either: all rows must fail before anything goes over the wire.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(TextChatTest, BodiesOfBothModes) {
  server_->Enqueue(fm::chat::Answer("c1", {"ok"}));
  server_->Enqueue(fm::responses::Answer("r1", {"ok"}));
  auto chat_model = Model("completions");
  // An empty object as ExtraBody must add nothing to the body compared below.
  chat_model.ExtraBody = JSON::object();
  auto a = Stream(kit::Context::Background(), "  be short ", "\nsay hi ", nullptr, chat_model);
  ASSERT_TRUE(a.ok()) << a.err->message();
  auto resp_model = Model("responses");
  // Temperature is new and gets appended, while "stream":false must not win over the call's own
  // "stream":true, since the answer is read as a stream.
  resp_model.ExtraBody = JSON::parse(R"({"temperature":0,"stream":false})");
  auto b = Stream(kit::Context::Background(), "be short", "say hi", nullptr, resp_model);
  ASSERT_TRUE(b.ok()) << b.err->message();
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  // Compared as text, so the order of the members matters too. The blanks around "  be short " and
  // "\nsay hi " are gone.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"text-model","messages":[{"role":"system","content":"be short"},)"
            R"({"role":"user","content":"say hi"}],"stream_options":{"include_usage":true},"stream":true})");
  EXPECT_EQ(reqs[1].path, "/v1/responses");
  EXPECT_EQ(reqs[1].body,
            R"({"model":"text-model","instructions":"be short","input":"say hi","stream":true,"temperature":0})");
}

TEST_F(TextChatTest, FragmentsReachTheCallbackAndTheAnswerIsTrimmed) {
  for (std::string mode : {"completions", "responses"}) {
    if (mode == "completions") {
      // The four numbers are input, output, total and cached tokens; both APIs must map their own
      // field names to the same usage.
      server_->Enqueue(fm::chat::Answer("c1", {"  Hel", "lo ", "\n"}, {}, {4, 3, 7, 2}));
    } else {
      server_->Enqueue(fm::responses::Answer("r1", {"  Hel", "lo ", "\n"}, {}, {4, 3, 7, 2}));
    }
    std::vector<std::string> got;
    auto a = Stream(kit::Context::Background(), "sys", "hi", [&](std::string_view f) -> kit::Status {
      got.emplace_back(f);
      return {};
    }, Model(mode));
    ASSERT_TRUE(a.ok()) << a.err->message();
    // The callback gets the pieces as sent, with blanks and the final newline; only the returned
    // text is trimmed.
    EXPECT_EQ(got, (std::vector<std::string>{"  Hel", "lo ", "\n"})) << mode;
    EXPECT_EQ(a.text, "Hello");
    EXPECT_EQ(a.usage, (core::Usage{4, 3, 7, 2})) << mode;
  }
}

// The tokens were spent even though the text is blank, so the usage must survive the error in both
// modes.
TEST_F(TextChatTest, BlankAnswerFailsButKeepsTheUsage) {
  server_->Enqueue(fm::chat::Answer("c1", {"  ", "\n"}, {}, {4, 1, 5, 0}));
  auto a = Stream(kit::Context::Background(), "sys", "hi", nullptr, Model("completions"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.err->message(), "textchat completions returned empty content");
  EXPECT_EQ(a.usage.TotalTokens, 5);

  server_->Enqueue(fm::responses::Answer("r1", {" "}, {}, {4, 1, 5, 0}));
  auto b = Stream(kit::Context::Background(), "sys", "hi", nullptr, Model("responses"));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.err->message(), "textchat responses returned empty content");
  EXPECT_EQ(b.usage.TotalTokens, 5);
}

TEST_F(TextChatTest, CallbackErrorEndsTheCallWithWhatCameSoFar) {
  const kit::Error full("sink full");
  for (std::string mode : {"completions", "responses"}) {
    // The chat stream sends its usage chunk first, so the usage is known when the callback
    // refuses. The responses stream has no completed event, so its usage is still zero then.
    fm::Reply r = mode == "completions"
                      ? fm::Reply::Stream({fm::SseData(fm::chat::UsageChunk("c1", {2, 1, 3, 0}).dump()),
                                           fm::SseData(fm::chat::Chunk("c1", {{"content", "one "}}).dump()),
                                           fm::SseData(fm::chat::Chunk("c1", {{"content", "two "}}).dump()),
                                           fm::SseData(fm::chat::Chunk("c1", {{"content", "three"}}).dump())})
                      : fm::Reply::Stream({fm::responses::Event("response.output_text.delta", {{"delta", "one "}}),
                                           fm::responses::Event("response.output_text.delta", {{"delta", "two "}}),
                                           fm::responses::Event("response.output_text.delta", {{"delta", "three"}})});
    server_->Enqueue(r);
    int calls = 0;
    auto a = Stream(kit::Context::Background(), "sys", "hi", [&](std::string_view) -> kit::Status {
      // The second fragment is refused. It still counts into the text, and "three" must not reach
      // the callback.
      if (++calls == 2) return kit::Fail(full);
      return {};
    }, Model(mode));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(a.text, "one two ");
    // The caller's own error must stay recognizable through both the wrapping and the masking.
    EXPECT_TRUE(kit::Is(*a.err, full));
    EXPECT_EQ(a.err->message(), "textchat " + mode + " stream write: sink full");
    EXPECT_EQ(a.usage.TotalTokens, mode == "completions" ? 3 : 0);
  }
}

TEST_F(TextChatTest, ResponsesEventsThatFail) {
  namespace ev = fm::responses;
  struct Case {
    std::vector<std::string> frames;
    std::string want;
  };
  // The bare response.failed event covers the fixed fallback message, and the bare
  // response.incomplete event the case without a reason.
  for (const auto& c : std::vector<Case>{
           {{ev::Event("response.output_text.delta", {{"delta", "x"}}), ev::Event("error", {{"message", "boom"}})},
            "textchat responses stream: boom"},
           {{ev::Event("response.failed", {{"response", {{"error", {{"message", "quota"}}}}}})},
            "textchat responses stream: quota"},
           {{ev::Event("response.failed")}, "textchat responses stream: responses failed"},
           {{ev::Event("response.incomplete", {{"response", {{"incomplete_details", {{"reason", "content_filter"}}}}}})},
            "textchat responses incomplete: content_filter"},
           {{ev::Event("response.incomplete")}, "textchat responses incomplete without reason"},
       }) {
    server_->Enqueue(fm::Reply::Stream(c.frames));
    auto a = Stream(kit::Context::Background(), "sys", "hi", nullptr, Model("responses"));
    ASSERT_FALSE(a.ok()) << c.want;
    EXPECT_EQ(a.err->message(), c.want);
    // Holds for the first row too, where the delta "x" came before the error event.
    EXPECT_EQ(a.text, "");
  }
}

TEST_F(TextChatTest, StreamErrorsAndMissingCompletion) {
  // The error payload is a plain JSON string here, so its dump in the message below keeps the
  // quotes.
  server_->Enqueue(fm::Reply::Stream({fm::SseData(R"({"error":"nope"})")}));
  auto a = Stream(kit::Context::Background(), "sys", "hi", nullptr, Model("completions"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.err->message(), R"(textchat completions stream: received error while streaming: "nope")");

  // A refused request fails without any stream event, yet it takes the same prefix as an error in
  // the stream.
  server_->Enqueue(fm::Reply::Status(400, R"({"error":{"message":"bad"}})"));
  auto b = Stream(kit::Context::Background(), "sys", "hi", nullptr, Model("responses"));
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(kit::HasPrefix(b.err->message(), "textchat responses stream: POST \"")) << b.err->message();

  // A responses stream without completion is no error: the usage stays zero.
  server_->Enqueue(fm::Reply::Stream({fm::responses::Event("response.output_text.delta", {{"delta", "fine"}})}));
  auto c = Stream(kit::Context::Background(), "sys", "hi", nullptr, Model("responses"));
  ASSERT_TRUE(c.ok()) << c.err->message();
  EXPECT_EQ(c.text, "fine");
  EXPECT_EQ(c.usage, core::Usage{});
}

}  // namespace
}  // namespace harness::provider::textchat
