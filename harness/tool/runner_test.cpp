/*
 * Checks the runner's decisions from outside, by registering fake tools in a real registry and
 * comparing the results word for word. The fixture gives each test a fresh registry; a test adds
 * fakes, may change preferences, runs calls through a runner over that registry, and then reads
 * the fakes' call counts to prove that a refused or paused tool did not execute. The helpers build
 * calls, contexts with a role, and tools with a fixed output. The exact message texts are part of
 * what is pinned here, so rewording one in the runner breaks these tests.
 */
#include "harness/tool/runner.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "harness/tool/registry.h"
#include "harness/tool/testutil_test.h"
#include "kit/secretregistry.h"
#include "kit/text.h"

namespace harness::tool {
namespace {

using testing::Fake;
using testing::FakeTool;
using testing::LogCapture;

// The fixed id call-1 is what the pause tests later expect to find in Pause->CallID.
core::ToolCall Call(std::string name, std::string args = R"({"path":"a.txt"})") {
  return core::ToolCall{"item-1", "call-1", std::move(name), std::move(args)};
}

// The workspace default is not empty for a reason: the pause test passes an empty one to get a
// context whose scheduled role has no effect.
kit::Context EnvCtx(std::string role, std::string workspace = "/tmp/ws") {
  return core::WithEnv(kit::Context::Background(), core::ExecEnv{"inst-1", std::move(workspace), 0, std::move(role)});
}

// The text is captured by value because the returned function outlives this call.
FakeTool::ExecFn Output(std::string out) {
  return [out](const kit::Context&, std::string_view) -> kit::Result<core::ToolResult> {
    core::ToolResult r;
    r.Output = out;
    return r;
  };
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { reg_ = NewRegistry(); }
  // Returns the same pointer that was registered, so a test can go on reading the fake's call
  // count and last arguments. A failed registration is recorded but does not stop the test.
  std::shared_ptr<FakeTool> Add(std::shared_ptr<FakeTool> t) {
    EXPECT_TRUE(reg_->Register(t));
    return t;
  }
  // Builds a new runner for every use. They all share reg_, so a preference applied between two
  // calls is seen by the next one.
  Runner runner() const { return NewRunner(reg_); }
  std::shared_ptr<Registry> reg_;
};

TEST_F(RunnerTest, MalformedCallsAreEngineErrors) {
  Add(Fake("Read"));
  // Both name and id are missing here, which also fixes the order: the name is reported first.
  auto r = runner().Run(kit::Context::Background(), core::ToolCall{"", "", "", "{}"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool call name is required");
  r = runner().Run(kit::Context::Background(), core::ToolCall{"", "", "Read", "{}"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool call id is required");
}

TEST_F(RunnerTest, RefusalsBecomeErrorResults) {
  // Switched off and denied at once, so the expected text shows which check wins: disabled.
  auto off_and_denied = Add(Fake("Off"));
  ASSERT_TRUE(reg_->ApplyPref("Off", false, "deny"));
  auto denied = Add(Fake("Denied"));
  ASSERT_TRUE(reg_->ApplyPref("Denied", true, "deny"));
  struct Case {
    std::string name;
    std::string want;
  };
  for (const Case& c : {Case{"Missing", "unknown tool: Missing"}, Case{"Off", "tool Off is disabled"},
                        Case{"Denied", "tool Denied is denied by policy"}}) {
    auto r = runner().Run(EnvCtx("main"), Call(c.name));
    ASSERT_TRUE(r) << c.name;
    // The result itself succeeds and carries IsError, unlike the malformed calls above, where the
    // Result fails.
    EXPECT_EQ(*r, (core::ToolResult{c.want, true})) << c.name;
  }
  EXPECT_EQ(off_and_denied->Calls(), 0);
  EXPECT_EQ(denied->Calls(), 0);
  // A denied function tool is still offered to the model.
  EXPECT_EQ(runner().Specs().size(), 1u);
}

TEST_F(RunnerTest, ConfirmPausesWithoutRunning) {
  auto del = Add(Fake("Delete", "confirm"));
  // The last context names the scheduled role but has an empty workspace. It is still expected to
  // pause, so such an environment must not count as a scheduled run that skips approval.
  for (const kit::Context& ctx : {EnvCtx("main"), kit::Context::Background(), EnvCtx("scheduled", "")}) {
    auto r = runner().Run(ctx, Call("Delete", R"({"path":"x"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Output, "");
    EXPECT_FALSE(r->IsError);
    ASSERT_TRUE(r->Pause);
    EXPECT_EQ(r->Pause->Kind, "approval");
    EXPECT_EQ(r->Pause->CallID, "call-1");
    EXPECT_EQ(r->Pause->Name, "Delete");
    EXPECT_EQ(r->Pause->Arguments, R"({"path":"x"})");
  }
  EXPECT_EQ(del->Calls(), 0);
}

TEST_F(RunnerTest, AutoAndUnexpectedPermissionsRun) {
  auto a = Add(Fake("A", "auto", "", Output("done A")));
  auto b = Add(Fake("B", "", "", Output("done B")));
  // Neither the empty permission nor an unknown word such as this one equals deny or confirm, so
  // both run as auto does.
  auto c = Add(Fake("C", "sometimes", "", Output("done C")));
  for (const char* name : {"A", "B", "C"}) {
    auto r = runner().Run(EnvCtx("main"), Call(name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Output, std::string("done ") + name);
    EXPECT_FALSE(r->IsError);
  }
  EXPECT_EQ(a->LastArgs(), R"({"path":"a.txt"})");
  // One call each, so the sum of 3 shows that no tool was skipped or run twice.
  EXPECT_EQ(a->Calls() + b->Calls() + c->Calls(), 3);
}

TEST_F(RunnerTest, ScheduledRunsSkipApprovalAndRefuseInteractiveTools) {
  auto del = Add(Fake("Delete", "confirm", "", Output("deleted x")));
  auto ask = Add(Fake("AskQuestion"));
  Add(Fake("RequestConfirmation"));
  Add(Fake("SuggestNextQuestions"));

  // The same confirm tool that pauses for the main role runs at once here.
  auto r = runner().Run(EnvCtx("scheduled"), Call("Delete"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "deleted x");
  EXPECT_FALSE(r->Pause);
  EXPECT_EQ(del->Calls(), 1);

  for (const char* name : {"AskQuestion", "RequestConfirmation", "SuggestNextQuestions"}) {
    auto q = runner().Run(EnvCtx("scheduled"), Call(name));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (core::ToolResult{std::string(name) + " is disabled for scheduled sessions", true}));
  }
  EXPECT_EQ(ask->Calls(), 0);

  // The enabled check comes first.
  ASSERT_TRUE(reg_->ApplyPref("AskQuestion", false, "auto"));
  // With the checks swapped, this would give the scheduled-session text instead.
  auto off = runner().Run(EnvCtx("scheduled"), Call("AskQuestion"));
  EXPECT_EQ(off->Output, "tool AskQuestion is disabled");

  // Other roles may ask.
  auto main = runner().Run(EnvCtx("main"), Call("RequestConfirmation"));
  EXPECT_EQ(main->Output, "ok");
}

TEST_F(RunnerTest, ExecuteErrorDropsTheToolsResult) {
  Add(Fake("Broken", "auto", "", [](const kit::Context&, std::string_view) -> kit::Result<core::ToolResult> {
    return kit::Fail("disk is full");
  }));
  Add(Fake("Throws", "auto", "", [](const kit::Context&, std::string_view) -> kit::Result<core::ToolResult> {
    // The throw must not leave Run: execute catches it and its what() text takes the place of a
    // returned error, so both fakes give results of the same form.
    throw std::runtime_error("bad cast");
  }));
  // Must exist before the calls, since their log lines are compared below.
  LogCapture logs;
  // The arguments hold a secret-looking value. The exact comparison of the log lines shows that
  // arguments are not logged.
  auto r = runner().Run(EnvCtx("main"), Call("Broken", R"({"secret":"sk-123"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (core::ToolResult{"tool Broken execute: disk is full", true}));
  auto t = runner().Run(EnvCtx("main"), Call("Throws"));
  EXPECT_EQ(*t, (core::ToolResult{"tool Throws execute: bad cast", true}));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"tool Broken execute: disk is full", "tool Throws execute: bad cast"}));
}

TEST_F(RunnerTest, ToolErrorResultsAndExtrasPassThrough) {
  Add(Fake("TodoWrite", "auto", "", [](const kit::Context&, std::string_view) -> kit::Result<core::ToolResult> {
    core::ToolResult r;
    r.Output = "half done";
    // The tool returns normally and marks its own result as an error. This is not an execute
    // failure, so the output gets no "tool ... execute:" prefix.
    r.IsError = true;
    r.Todos = {core::Todo{"1", "write tests", "in_progress"}};
    r.Preview = core::PreviewHint{"index.html", "/p/index.html"};
    return r;
  }));
  auto r = runner().Run(EnvCtx("main"), Call("TodoWrite"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "half done");
  EXPECT_TRUE(r->IsError);
  // Finishing a result rewrites Output alone; the other fields must come through as the tool set
  // them.
  EXPECT_EQ(r->Todos.size(), 1u);
  EXPECT_EQ(r->Preview->Path, "index.html");
}

TEST_F(RunnerTest, ASecretOfTheProcessLeavesNoToolResultWholeOrCut) {
  const std::string secret = "runner-canary-0123456789";
  // The entry goes into a registry shared beyond this fixture and is not removed here, so the
  // string should not occur in the expected output of another test.
  kit::Secrets().Add(secret);
  // The secret straddles the cut: masked first, it cannot show in part.
  std::string long_out = std::string(kMaxOutputRunes - 4, 'x') + secret;
  Add(Fake("Read", "auto", "", Output("file holds " + secret)));
  Add(Fake("Long", "auto", "", Output(long_out)));
  Add(Fake("Broken", "auto", "", [secret](const kit::Context&, std::string_view) -> kit::Result<core::ToolResult> {
    // A failure text takes the path through errorResult, which has to mask as well.
    return kit::Fail("peer said " + secret);
  }));
  EXPECT_EQ(runner().Run(EnvCtx("main"), Call("Read"))->Output, "file holds ********");
  EXPECT_EQ(runner().ExecuteApproved(EnvCtx("main"), Call("Read"))->Output, "file holds ********");
  // Masking turns 31996 x and the secret into 31996 x and 8 stars, 32004 in all. The cut at 32000
  // then leaves 4 stars. Cutting first would leave "runn", which the mask could no longer
  // recognise.
  EXPECT_EQ(runner().Run(EnvCtx("main"), Call("Long"))->Output, std::string(kMaxOutputRunes - 4, 'x') + "****" +
                                                                     kTruncatedMark);
  EXPECT_EQ(*runner().Run(EnvCtx("main"), Call("Broken")),
            (core::ToolResult{"tool Broken execute: peer said ********", true}));
}

TEST(CutOutputTest, CutsAtCodePointsNotBytes) {
  const std::string han = "\xE5\xAD\x97";  // one three-byte character
  std::string cjk_full;
  for (size_t i = 0; i < kMaxOutputRunes; ++i) cjk_full += han;
  // As many single bytes as the limit, none of them valid UTF-8.
  std::string invalid_full(kMaxOutputRunes, '\xFF');
  struct Case {
    std::string what;
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty", "", ""},
      {"exactly the limit", std::string(kMaxOutputRunes, 'a'), std::string(kMaxOutputRunes, 'a')},
      {"one over", std::string(kMaxOutputRunes + 1, 'a'), std::string(kMaxOutputRunes, 'a') + "\n[truncated]"},
      {"Chinese at the limit", cjk_full, cjk_full},
      {"Chinese one over", cjk_full + han, cjk_full + "\n[truncated]"},
      // Invalid bytes count one each; kept unchanged when not cut.
      {"invalid bytes at the limit", invalid_full, invalid_full},
      {"invalid byte in a cut part", "\xFF" + std::string(kMaxOutputRunes, 'b'),
       "\xEF\xBF\xBD" + std::string(kMaxOutputRunes - 1, 'b') + "\n[truncated]"},
  };
  for (const auto& c : cases) {
    std::string got = CutOutput(c.in);
    // Sizes are compared first and the texts through a plain bool, so that a failure prints two
    // numbers and the case name, not strings of 32000 characters and more.
    EXPECT_EQ(got.size(), c.want.size()) << c.what;
    EXPECT_TRUE(got == c.want) << c.what;
  }
}

TEST_F(RunnerTest, RunCutsOutputButNotBesidePause) {
  // Five over the limit, so a cut is visible in both paths below.
  std::string long_out(kMaxOutputRunes + 5, 'x');
  Add(Fake("Long", "auto", "", Output(long_out)));
  Add(Fake("AskQuestion", "auto", "", [long_out](const kit::Context&, std::string_view) -> kit::Result<core::ToolResult> {
    core::ToolResult r;
    // Output and pause together: Run returns this text at full length, ExecuteApproved cuts it.
    r.Output = long_out;
    r.Pause = core::Pause{};
    r.Pause->Kind = "question";
    return r;
  }));
  Add(Fake("RequestConfirmation", "auto", "", [](const kit::Context&, std::string_view) -> kit::Result<core::ToolResult> {
    core::ToolResult r;
    r.Pause = core::Pause{};
    r.Pause->Kind = "confirm";
    // A wrong id on purpose: Run has to replace it with the id of the call, while the arguments
    // set below must survive.
    r.Pause->CallID = "stale";
    r.Pause->Arguments = R"({"own":true})";
    return r;
  }));

  auto r = runner().Run(EnvCtx("main"), Call("Long"));
  EXPECT_EQ(r->Output, std::string(kMaxOutputRunes, 'x') + "\n[truncated]");

  auto q = runner().Run(EnvCtx("main"), Call("AskQuestion", R"({"questions":[]})"));
  ASSERT_TRUE(q->Pause);
  EXPECT_EQ(q->Output, long_out);
  EXPECT_EQ(q->Pause->Kind, "question");
  EXPECT_EQ(q->Pause->CallID, "call-1");
  EXPECT_EQ(q->Pause->Name, "AskQuestion");
  // The tool left the arguments empty, so the call's own were filled in.
  EXPECT_EQ(q->Pause->Arguments, R"({"questions":[]})");

  auto c = runner().Run(EnvCtx("main"), Call("RequestConfirmation"));
  EXPECT_EQ(c->Pause->CallID, "call-1");
  EXPECT_EQ(c->Pause->Arguments, R"({"own":true})");

  // The approval path cuts even beside a pause and fills nothing in.
  auto a = runner().ExecuteApproved(EnvCtx(""), Call("AskQuestion"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Output, std::string(kMaxOutputRunes, 'x') + "\n[truncated]");
  // Empty as the tool left it, although the call had an id and a name.
  EXPECT_EQ(a->Pause->CallID, "");
  EXPECT_EQ(a->Pause->Name, "");
}

TEST_F(RunnerTest, ExecuteApprovedChecksOnlyExistenceAndEnabled) {
  auto del = Add(Fake("Delete", "confirm", "", Output("deleted x")));
  // Run would refuse this call as denied; the approval already given still counts.
  ASSERT_TRUE(reg_->ApplyPref("Delete", true, "deny"));  // changed while the call waited
  auto r = runner().ExecuteApproved(kit::Context::Background(), Call("Delete"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "deleted x");
  EXPECT_EQ(del->Calls(), 1);

  ASSERT_TRUE(reg_->ApplyPref("Delete", false, "auto"));  // switched off meanwhile
  r = runner().ExecuteApproved(kit::Context::Background(), Call("Delete"));
  EXPECT_EQ(*r, (core::ToolResult{"tool Delete is disabled", true}));
  // Still 1 from the first approval: the refused call did not reach the tool.
  EXPECT_EQ(del->Calls(), 1);

  r = runner().ExecuteApproved(kit::Context::Background(), Call("Gone"));
  EXPECT_EQ(*r, (core::ToolResult{"unknown tool: Gone", true}));

  Add(Fake("Broken", "auto", "", [](const kit::Context&, std::string_view) -> kit::Result<core::ToolResult> {
    return kit::Fail("no space");
  }));
  LogCapture logs;
  r = runner().ExecuteApproved(kit::Context::Background(), Call("Broken"));
  EXPECT_EQ(*r, (core::ToolResult{"tool Broken execute: no space", true}));
  // The log says "approved execute" where the model's text says "execute", so the two paths can be
  // told apart in the log.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"tool Broken approved execute: no space"});
}

TEST_F(RunnerTest, RunnerSetsNoTimeLimitAndPassesTheCallersContext) {
  // A tool's Timeout field is not consulted: the tool runs until it returns or
  // the caller's context ends.
  auto waits = Fake("Wait", "auto", "", [](const kit::Context& ctx, std::string_view) -> kit::Result<core::ToolResult> {
    // Blocks until the context ends and then reports the reason, so the error text reveals which
    // context the tool was given.
    ctx.Wait();
    return kit::Fail(*ctx.Err());
  });
  {
    auto spec = waits->Spec();
    spec.Timeout = std::chrono::nanoseconds(1);
    waits->SetSpec(spec);
  }
  Add(waits);
  // The 20 ms limit belongs to the caller. The tool can see it only because Run hands its ctx on.
  auto [ctx, cancel] = kit::WithTimeout(EnvCtx("main"), std::chrono::milliseconds(20));
  auto r = runner().Run(ctx, Call("Wait"));
  EXPECT_EQ(*r, (core::ToolResult{"tool Wait execute: context deadline exceeded", true}));
  cancel();

  auto [ctx2, cancel2] = kit::WithCancel(EnvCtx("main"));
  // Cancelled before the call. The text still has the "tool Wait execute:" prefix, so the runner
  // started the tool and left it to the tool to notice.
  cancel2();
  r = runner().Run(ctx2, Call("Wait"));
  EXPECT_EQ(*r, (core::ToolResult{"tool Wait execute: context canceled", true}));

  auto slow = Add(Fake("Slow", "auto", "", Output("finished")));
  {
    auto spec = slow->Spec();
    // One nanosecond would end any real run; the normal output below shows that the runner does
    // not apply it.
    spec.Timeout = std::chrono::nanoseconds(1);
    slow->SetSpec(spec);
  }
  EXPECT_EQ(runner().Run(EnvCtx("main"), Call("Slow"))->Output, "finished");
}

TEST_F(RunnerTest, RunsOverASubAgentView) {
  Add(Fake("Read", "auto", "", Output("read it")));
  Add(Fake("Write"));
  // Switches Read off in the parent registry. The view made next is still expected to run it.
  ASSERT_TRUE(reg_->ApplyPref("Read", false, "auto"));
  auto view = reg_->LiveMCPSubset({"Read"}, "subagent", {});
  ASSERT_TRUE(view);
  Runner sub = NewRunner(*view);
  EXPECT_EQ(sub.Run(EnvCtx("sub"), Call("Read"))->Output, "read it");
  // Write is registered in the parent but was not named for the view, so it looks the same as a
  // tool that does not exist.
  EXPECT_EQ(sub.Run(EnvCtx("sub"), Call("Write"))->Output, "unknown tool: Write");
  EXPECT_EQ(sub.Specs().size(), 1u);

  // A null source is a legal state: no specs, and a well-formed call gets an error result, not a
  // crash.
  Runner none = NewRunner(nullptr);
  EXPECT_TRUE(none.Specs().empty());
  EXPECT_EQ(none.Run(EnvCtx("main"), Call("Read"))->Output, "unknown tool: Read");
}

}  // namespace
}  // namespace harness::tool
