#include "harness/provider/mode/router.h"

#include <gtest/gtest.h>

namespace harness::provider::mode {
namespace {

class Recorder : public core::Completer {
 public:
  explicit Recorder(std::string answer) : answer_(std::move(answer)) {}
  kit::Result<core::CompleteResult> Complete(const kit::Context&, const core::CompleteRequest& req,
                                             core::Emitter* emit) override {
    ++calls;
    last_model = req.Model;
    last_emit = emit;
    core::CompleteResult r;
    r.Text = answer_;
    return r;
  }
  int calls = 0;
  std::string last_model;
  core::Emitter* last_emit = nullptr;

 private:
  std::string answer_;
};

class NullEmitter : public core::Emitter {
 public:
  void Emit(core::Event) override {}
};

TEST(Router, NeedsBothCompletersResponsesFirst) {
  auto r = std::make_shared<Recorder>("r");
  auto none = Router::New(nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "responses completer is required");
  auto half = Router::New(r, nullptr);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(), "completions completer is required");
}

TEST(Router, SendsEachModeToItsProvider) {
  auto responses = std::make_shared<Recorder>("from responses");
  auto completions = std::make_shared<Recorder>("from completions");
  auto router = Router::New(responses, completions);
  ASSERT_TRUE(router);
  NullEmitter emit;
  core::CompleteRequest req;
  req.Model = "m1";

  req.ChatMode = "completions";
  auto a = (*router)->Complete(kit::Context::Background(), req, &emit);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Text, "from completions");
  EXPECT_EQ(completions->calls, 1);
  EXPECT_EQ(responses->calls, 0);
  EXPECT_EQ(completions->last_model, "m1");
  EXPECT_EQ(completions->last_emit, &emit);

  req.ChatMode = "responses";
  auto b = (*router)->Complete(kit::Context::Background(), req, &emit);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Text, "from responses");
  EXPECT_EQ(responses->calls, 1);
  EXPECT_EQ(completions->calls, 1);
  EXPECT_EQ(responses->last_emit, &emit);
}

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
  EXPECT_EQ(responses->calls + completions->calls, 0);
}

}  // namespace
}  // namespace harness::provider::mode
