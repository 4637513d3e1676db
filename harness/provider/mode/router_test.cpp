#include "harness/provider/mode/router.h"

#include <gtest/gtest.h>

#include "kit/secretregistry.h"

namespace harness::provider::mode {
namespace {

// Answers with a fixed text that tells which provider served the call, and counts its calls so
// that a test can also show the other one was left alone. It emits one event without text when it
// is given an emitter.
class Recorder : public core::Completer {
 public:
  explicit Recorder(std::string answer) : answer_(std::move(answer)) {}
  kit::Result<core::CompleteResult> Complete(const kit::Context&, const core::CompleteRequest& req,
                                             core::Emitter* emit) override {
    ++calls;
    last_model = req.Model;
    if (emit) emit->Emit(core::Event{.Type = core::kEventGenerating});
    core::CompleteResult r;
    r.Text = answer_;
    return r;
  }
  int calls = 0;
  std::string last_model;

 private:
  std::string answer_;
};

// Keeps the events in the order of arrival, which the masking test depends on.
class EventLog : public core::Emitter {
 public:
  void Emit(core::Event ev) override { events.push_back(std::move(ev)); }
  std::vector<core::Event> events;
};

// With both missing, the error names the responses completer, which fixes the order of the checks.
TEST(Router, NeedsBothCompletersResponsesFirst) {
  auto r = std::make_shared<Recorder>("r");
  auto none = Router::New(nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "responses completer is required");
  auto half = Router::New(r, nullptr);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(), "completions completer is required");
}

// Both modes go through one router, so the counts add up over the two calls: the second adds one
// to the responses provider and leaves the completions provider at 1. The event log is shared too
// and grows from one event to two.
TEST(Router, SendsEachModeToItsProvider) {
  auto responses = std::make_shared<Recorder>("from responses");
  auto completions = std::make_shared<Recorder>("from completions");
  auto router = Router::New(responses, completions);
  ASSERT_TRUE(router);
  EventLog emit;
  core::CompleteRequest req;
  req.Model = "m1";

  req.ChatMode = "completions";
  auto a = (*router)->Complete(kit::Context::Background(), req, &emit);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Text, "from completions");
  EXPECT_EQ(completions->calls, 1);
  EXPECT_EQ(responses->calls, 0);
  EXPECT_EQ(completions->last_model, "m1");
  ASSERT_EQ(emit.events.size(), 1u);  // the provider's events reach the caller

  req.ChatMode = "responses";
  auto b = (*router)->Complete(kit::Context::Background(), req, &emit);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Text, "from responses");
  EXPECT_EQ(responses->calls, 1);
  EXPECT_EQ(completions->calls, 1);
  EXPECT_EQ(emit.events.size(), 2u);
}

// Modes are compared exactly, with no trimming or change of case. The refused mode is quoted as it
// came, so " responses" leaves two spaces after the colon.
TEST(Router, RefusesEmptyAndUnknownModesExactly) {
  auto responses = std::make_shared<Recorder>("");
  auto completions = std::make_shared<Recorder>("");
  auto router = Router::New(responses, completions).value();
  struct Case {
    std::string mode, want;
  };
  for (const auto& c : std::vector<Case>{{"", "chat_mode is required"},
                                         {"Responses", "unknown chat_mode: Responses"},
                                         {" responses", "unknown chat_mode:  responses"},
                                         {"chat", "unknown chat_mode: chat"}}) {
    core::CompleteRequest req;
    req.ChatMode = c.mode;
    auto res = router->Complete(kit::Context::Background(), req, nullptr);
    ASSERT_FALSE(res) << c.mode;
    EXPECT_EQ(res.error().message(), c.want);
  }
  // The refusal comes before a provider is called.
  EXPECT_EQ(responses->calls + completions->calls, 0);
}

// A provider that says a secret everywhere it can: in answer and reasoning
// deltas cut in the middle of it, in a tool call's arguments, in its result
// or in its error.
class Echoing : public core::Completer {
 public:
  // Uses the emitter without a null check, so a call that reaches it must pass one.
  Echoing(std::string secret, bool fail) : secret_(std::move(secret)), fail_(fail) {}
  kit::Result<core::CompleteResult> Complete(const kit::Context&, const core::CompleteRequest&,
                                             core::Emitter* emit) override {
    // For the 24 characters of the test's secret the cut falls after "router-canar", so neither
    // delta holds the whole secret and masking them one at a time would miss it.
    size_t half = secret_.size() / 2;
    for (const char* type : {core::kEventThinkingDelta, core::kEventMessageDelta}) {
      emit->Emit(core::Event{.Type = type, .Text = "one " + secret_.substr(0, half)});
      emit->Emit(core::Event{.Type = type, .Text = secret_.substr(half) + " two"});
      // Ends on the first three characters of the secret, which might be the start of another one.
      // The masking has to hold them back until it is clear that nothing follows, then pass them
      // on unmasked.
      emit->Emit(core::Event{.Type = type, .Text = " ends " + secret_.substr(0, 3)});
    }
    emit->Emit(core::Event{.Type = core::kEventToolPending,
                           .ToolCall = core::ToolCall{.CallID = "c", .Name = "t", .Arguments = secret_}});
    if (fail_) return kit::Fail(kit::Error(kit::ErrorKind::kUnavailable, "401: bad key " + secret_));
    core::CompleteResult r;
    r.Text = "text " + secret_;
    r.ReasoningContent = "reasoning " + secret_;
    r.ToolCalls.push_back(core::ToolCall{.CallID = "c", .Name = "t", .Arguments = R"({"k":")" + secret_ + R"("})"});
    return r;
  }

 private:
  std::string secret_;
  bool fail_;
};

// Runs the provider once to success and once to failure. The streamed events must come out the
// same in both, as they are emitted before the outcome is known.
TEST(Router, MasksTheSecretsOfTheProcessInWhateverTheProviderGivesBack) {
  const std::string secret = "router-canary-0123456789";
  kit::Secrets().Add(secret);
  for (bool fail : {false, true}) {
    auto provider = std::make_shared<Echoing>(secret, fail);
    // One provider serves both modes, since the choice between them doesn't matter here.
    auto router = Router::New(provider, provider).value();
    EventLog emit;
    core::CompleteRequest req;
    req.ChatMode = "responses";
    auto got = router->Complete(kit::Context::Background(), req, &emit);
    std::string thinking, text;
    std::vector<std::string> types;
    for (const auto& ev : emit.events) {
      // Looks for the first five characters, "route", so a partly leaked secret is caught as well.
      // The harmless "rou" at the end of each stream is too short to match.
      EXPECT_EQ(ev.Text.find(secret.substr(0, 5)), std::string::npos) << ev.Type << ": " << ev.Text;
      if (ev.Type == core::kEventThinkingDelta) thinking += ev.Text;
      if (ev.Type == core::kEventMessageDelta) text += ev.Text;
      // Runs of one type are folded into one entry, so the check is on the order of the kinds and
      // not on how many deltas the text was split into.
      if (types.empty() || types.back() != ev.Type) types.push_back(ev.Type);
      if (ev.ToolCall) {
        EXPECT_EQ(ev.ToolCall->Arguments, "********");
      }
    }
    // What a stream kept back goes on before the next kind of event.
    EXPECT_EQ(types, (std::vector<std::string>{core::kEventThinkingDelta, core::kEventMessageDelta,
                                               core::kEventToolPending}));
    // Traced through the deltas: "one router-canar" and "y-0123456789 two" join into "one ********
    // two", then " ends " follows, and the held back "rou" is released when the next kind of event
    // arrives.
    EXPECT_EQ(thinking, "one ******** two ends rou");
    EXPECT_EQ(text, "one ******** two ends rou");
    if (fail) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "401: bad key ********");
      // Masking rewrites the message but must keep the error's kind, which callers may act on.
      EXPECT_EQ(got.error().kind(), kit::ErrorKind::kUnavailable);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Text, "text ********");
    EXPECT_EQ(got->ReasoningContent, "reasoning ********");
    // Only the secret inside the quotes is replaced, so the arguments remain valid JSON.
    EXPECT_EQ(got->ToolCalls[0].Arguments, R"({"k":"********"})");
  }
}

}  // namespace
}  // namespace harness::provider::mode
