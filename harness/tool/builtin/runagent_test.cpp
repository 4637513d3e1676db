/*
 * Drives the tool through a real registry and runner, with a scripted agent runner in place of the
 * scheduler. The fake records the three strings it receives and answers with the text and status
 * that the test set beforehand. A test can so check both directions: what reaches the scheduler
 * and what the model reads back.
 */
#include "harness/tool/builtin/runagent.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "harness/core/instance.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "kit/json.h"

namespace harness::tool::builtin {
namespace {

class ScriptedRunner : public AgentRunner {
 public:
  std::pair<std::string, kit::Status> RunAgent(const kit::Context&, std::string_view agent_id, std::string_view goal,
                                               std::string_view label) override {
    // AgentRunner has to bear concurrent calls, so recording is locked. The tests touch the fields
    // without the lock, but only between calls.
    std::lock_guard lk(mu);
    calls.push_back({std::string(agent_id), std::string(goal), std::string(label)});
    return {text, status};
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::string text;
  kit::Status status;
};

core::ToolResult Call(const std::shared_ptr<AgentRunner>& runner, const std::string& args) {
  auto registry = NewRegistry();
  EXPECT_TRUE(registry->Register(NewRunAgent(runner)));
  Runner r(registry);
  auto ctx = core::WithEnv(kit::Context::Background(), core::ExecEnv{"parent", "/tmp", 0, core::kRoleMain});
  auto res = r.Run(ctx, core::ToolCall{"", "call-1", "RunAgent", args});
  EXPECT_TRUE(res.has_value());
  // A failed expectation does not stop the helper, so a missing result must be replaced by an
  // empty one instead of being dereferenced.
  return res ? *res : core::ToolResult{};
}

TEST(RunAgentTest, SpecCarriesItsDescription) {
  auto registry = NewRegistry();
  // The spec is available without an agent runner, since a null one is refused only when Run is
  // called.
  ASSERT_TRUE(registry->Register(NewRunAgent(nullptr)));
  auto spec = registry->EffectiveSpec("RunAgent");
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->Description.empty());
  EXPECT_EQ(spec->Permission, core::kPermissionAuto);
  EXPECT_TRUE(spec->Parallel);
  EXPECT_EQ(spec->Parameters.Get()["required"], kit::JSON::array({"agent_id", "goal"}));
  EXPECT_EQ(spec->Parameters.Get()["properties"]["label"]["description"], "可选标签，便于日志/UI");
}

TEST(RunAgentTest, RefusalsAreToolErrors) {
  auto runner = std::make_shared<ScriptedRunner>();
  // The first case has valid arguments, so only the null runner can fail it. The other two hold
  // text that is not empty but trims to nothing. The expected prefix is added around the tool, not
  // by it.
  struct Case {
    std::shared_ptr<AgentRunner> runner;
    std::string args, output;
  } cases[] = {
      {nullptr, R"({"agent_id":"a","goal":"g"})", "tool RunAgent execute: agent runner is not configured"},
      {runner, R"({"agent_id":"  ","goal":"g"})", "tool RunAgent execute: agent_id is required"},
      {runner, R"({"agent_id":"a","goal":"\n"})", "tool RunAgent execute: goal is required"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.runner, c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_EQ(r.Output, c.output) << c.args;
  }
  EXPECT_TRUE(runner->calls.empty()) << "no child is asked for";
}

TEST(RunAgentTest, PassesTheArgumentsAsGivenAndReportsTheRun) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->text = "status: completed\nchild_id: c1\n\ndone";
  auto ok = Call(runner, R"({"agent_id":" p1 ","goal":" find it ","label":" web "})");
  EXPECT_FALSE(ok.IsError);
  EXPECT_EQ(ok.Output, runner->text);
  ASSERT_EQ(runner->calls.size(), 1u);
  // The spaces survive because the tool trims only to test for emptiness and hands on the raw
  // strings.
  EXPECT_EQ(runner->calls[0], (std::vector<std::string>{" p1 ", " find it ", " web "}));

  // An error with a summary keeps the summary, without a prefix.
  runner->text = "status: failed\nchild_id: c2\n\nboom";
  runner->status = kit::Fail("boom");
  auto failed = Call(runner, R"({"agent_id":"p1","goal":"g"})");
  EXPECT_TRUE(failed.IsError);
  EXPECT_EQ(failed.Output, runner->text);

  // Without one, the error's message.
  runner->text.clear();
  runner->status = kit::Fail("sub agent nesting is forbidden");
  auto refused = Call(runner, R"({"agent_id":"p1","goal":"g"})");
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(refused.Output, "sub agent nesting is forbidden");
}

}  // namespace
}  // namespace harness::tool::builtin
