/*
 * Runs the service's public calls against the ProfileTest fixture: refused and accepted creation,
 * updates, list edits from one and several threads, and the prompt text. Tests that need tools or
 * models fill the fixture's tools_ and models_ first, add skills and MCP servers next, then pass
 * the id from Create on to later calls. Refusals are compared as whole message strings, so
 * rewording a message breaks tests here, while an unknown profile is recognised by its error value
 * through kit::Is.
 */
#include "harness/agentprofile/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness/agentprofile/testutil_test.h"

namespace harness::agentprofile {
namespace {

using testing::ProfileTest;

TEST(ProfileNew, RefusesTheFirstMissingDependency) {
  EXPECT_EQ(New(nullptr, nullptr, nullptr, nullptr, nullptr).error().message(),
            "agent profile repository is required");
}

TEST_F(ProfileTest, CreateChecksEveryFieldInOrder) {
  // RunAgent and SaveUserProfile are registered on purpose: their refusals below then come from
  // the binding rule, not from the unknown-tool check.
  tools_->tools = {{"Read", {}}, {"RunAgent", {}}, {"SaveUserProfile", {}}, {"Off", {"g", false}}};
  models_->known = {"m1"};
  std::string skill = AddSkill("s");
  std::string sub = AddMCP("sub", "subagent");
  std::string global = AddMCP("glob", "global");

  struct Case {
    std::string label;
    std::function<void(AgentProfileInput&)> edit;
    std::string err;
  } cases[] = {
      {"blank name", [](auto& in) { in.name = "  "; }, "agent profile name is required"},
      {"blank description", [](auto& in) { in.description = ""; }, "agent profile description is required"},
      {"unknown model", [](auto& in) { in.model_id = " nope "; }, "agent profile model_id: model not found"},
      {"blank capability", [](auto& in) { in.capabilities = {"a", " "}; }, "capability contains an empty value"},
      {"duplicate capability", [](auto& in) { in.capabilities = {"a", " a "}; }, "duplicate capability \"a\""},
      {"duplicate tool", [](auto& in) { in.tool_names = {" Read ", "Read"}; }, "duplicate tool name \"Read\""},
      {"agent tool", [](auto& in) { in.tool_names = {"RunAgent"}; }, "agent profile cannot bind RunAgent"},
      {"user profile tool", [](auto& in) { in.tool_names = {"SaveUserProfile"}; },
       "agent profile cannot bind SaveUserProfile: user profile tools belong to the main session"},
      {"unknown tool", [](auto& in) { in.tool_names = {"Nope"}; }, "unknown tool: Nope"},
      {"missing skill", [](auto& in) { in.skill_ids = {"x"}; }, "agent profile skill x: skill not found"},
      {"missing mcp", [](auto& in) { in.mcp_ids = {"y"}; }, "agent profile mcp y: mcp server not found"},
      {"global mcp", [&](auto& in) { in.mcp_ids = {global}; }, "mcp \"glob\" is not open to sub agents"},
  };
  // Each round starts from a fresh accepted input and spoils one field, so a failure points to
  // that field's check.
  for (const auto& c : cases) {
    AgentProfileInput in = Input("p");
    c.edit(in);
    auto r = svc_->Create(ctx_, in);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.err) << c.label;
  }
  // A refused Create must leave nothing behind, so the checks have to finish before the profile is
  // stored.
  EXPECT_TRUE(svc_->List(ctx_)->empty());

  // Padding is trimmed before lookup and storage: " m1 " matches the known model "m1" and is
  // stored in that form.
  AgentProfileInput in = Input(" 计划助理 ");
  in.model_id = " m1 ";
  in.capabilities = {" 日历 "};
  in.tool_names = {"Read", "Off"};  // a disabled tool can be bound
  in.skill_ids = {skill};
  in.mcp_ids = {sub};
  auto p = svc_->Create(ctx_, in);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "计划助理");
  EXPECT_EQ(p->model_id, "m1");
  EXPECT_EQ(*p->capabilities, std::vector<std::string>{"日历"});
  EXPECT_EQ(p->source, "app");

  // The clash is found against the trimmed stored name, and the message carries the id of the
  // profile that holds it.
  auto dup = svc_->Create(ctx_, Input("计划助理"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "agent profile name \"计划助理\" already exists (id " + p->id + ")");
  ASSERT_TRUE(svc_->GetByName(ctx_, "  计划助理 "));
  EXPECT_TRUE(kit::Is(svc_->GetByName(ctx_, "x").error(), persist::ErrAgentProfileNotFound));
}

TEST_F(ProfileTest, UpdateKeepsSourceAndOwnName) {
  auto a = svc_->Create(ctx_, Input("a"));
  auto b = svc_->Create(ctx_, Input("b"));
  ASSERT_TRUE(a && b);
  AgentProfileInput in = Input("a");
  in.enabled = false;
  in.source = "system";
  // Keeping the name "a" passes because the uniqueness check leaves out the profile's own id; the
  // "system" source in the input is ignored in favour of the stored one.
  auto u = svc_->Update(ctx_, a->id, in);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_FALSE(u->enabled);
  EXPECT_EQ(u->source, "app");
  EXPECT_EQ(svc_->Update(ctx_, a->id, Input("b")).error().message(),
            "agent profile name \"b\" already exists (id " + b->id + ")");
  EXPECT_EQ(svc_->Update(ctx_, "", in).error().message(), "agent profile id is required");
  EXPECT_TRUE(kit::Is(svc_->Update(ctx_, "gone", in).error(), persist::ErrAgentProfileNotFound));
}

TEST_F(ProfileTest, ListEditsChangeOneListAtATime) {
  tools_->tools = {{"Read", {}}, {"Write", {}}};
  std::string skill = AddSkill("s");
  std::string mcp = AddMCP("m", "subagent");
  auto p = svc_->Create(ctx_, Input("p"));
  ASSERT_TRUE(p);
  auto t = svc_->AddTool(ctx_, p->id, " Read ");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t->tool_names, std::vector<std::string>{"Read"});
  auto again = svc_->AddTool(ctx_, p->id, "Read");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tool \"Read\" is already bound to agent profile");
  // A refused duplicate writes nothing, so updated_at still equals the time of the first AddTool.
  EXPECT_EQ(svc_->Get(ctx_, p->id)->updated_at, t->updated_at);
  // RunAgent is not registered in this test, yet the binding refusal is reported, so that rule
  // comes before the registry lookup.
  EXPECT_EQ(svc_->AddTool(ctx_, p->id, "RunAgent").error().message(), "agent profile cannot bind RunAgent");

  // SetTools replaces the list instead of adding to it: {"Read"} becomes {"Write", "Read"}, and
  // removing "Read" leaves {"Write"}.
  ASSERT_TRUE(svc_->SetTools(ctx_, p->id, {"Write", "Read"}));
  auto r = svc_->RemoveTool(ctx_, p->id, "Read");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->tool_names, std::vector<std::string>{"Write"});
  // With both a blank name and an unknown id, the name error wins: the argument is checked before
  // the profile is looked up.
  EXPECT_EQ(svc_->RemoveTool(ctx_, "unknown", " ").error().message(), "tool name is required");
  EXPECT_EQ(svc_->RemoveTool(ctx_, p->id, "Read").error().message(), "tool \"Read\" is not bound to agent profile");

  ASSERT_TRUE(svc_->AddSkill(ctx_, p->id, skill));
  EXPECT_EQ(svc_->AddSkill(ctx_, p->id, skill).error().message(), "skill \"" + skill + "\" is already bound to agent profile");
  // Removal goes by the profile's own list; a skill id that was never stored is reported as not
  // bound, not as not found.
  EXPECT_EQ(svc_->RemoveSkill(ctx_, p->id, "other").error().message(), "skill \"other\" is not bound to agent profile");
  ASSERT_TRUE(svc_->SetSkills(ctx_, p->id, {}));
  ASSERT_TRUE(svc_->AddMCP(ctx_, p->id, mcp));
  auto m = svc_->RemoveMCP(ctx_, p->id, mcp);
  ASSERT_TRUE(m);
  // Removing the last entry leaves a list that is present but empty.
  EXPECT_TRUE(m->mcp_ids->empty());
  EXPECT_TRUE(kit::Is(svc_->SetMCP(ctx_, "gone", {}).error(), persist::ErrAgentProfileNotFound));
}

// Edits of one profile from many threads at once: each reads the lists,
// adds one name and writes them back, and no acknowledged addition is lost.
TEST_F(ProfileTest, ListEditsAtOnceLoseNoAcknowledgedAddition) {
  constexpr int kTools = 24;
  // All names are registered before the threads start, so the threads do not change the tool map
  // while others use it.
  for (int i = 0; i < kTools; ++i) tools_->tools["Tool" + std::to_string(i)] = {};
  auto p = svc_->Create(ctx_, Input("p"));
  ASSERT_TRUE(p);
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes every fourth name, so thread 1 adds Tool1, Tool5 and so on up to Tool21.
      // The 24 names split into four disjoint sets of six, and no call can fail as a duplicate.
      for (int i = t; i < kTools; i += 4) {
        if (svc_->AddTool(ctx_, p->id, "Tool" + std::to_string(i))) ++added;
      }
    });
  }
  for (auto& th : threads) th.join();
  auto got = svc_->Get(ctx_, p->id);
  ASSERT_TRUE(got);
  // Every call must succeed: edits that meet on one profile wait for its lock instead of being
  // refused.
  EXPECT_EQ(added.load(), kTools);
  EXPECT_EQ(got->tool_names ? got->tool_names->size() : 0u, static_cast<size_t>(added.load()));
}

TEST_F(ProfileTest, PromptListsEnabledProfilesButTheContextSummary) {
  EXPECT_EQ(*svc_->Prompt(ctx_), "");
  ASSERT_TRUE(svc_->Create(ctx_, Input(kContextSummaryAgent)));
  EXPECT_EQ(*svc_->Prompt(ctx_), "");
  AgentProfileInput plan = Input("计划助理");
  plan.description = "负责日历计划";
  plan.capabilities = {"日历", "日程", "计划"};
  auto p = svc_->Create(ctx_, plan);
  AgentProfileInput off = Input("off");
  off.enabled = false;
  ASSERT_TRUE(svc_->Create(ctx_, off));
  AgentProfileInput bare = Input("bare");
  bare.description = "只有说明";
  auto b = svc_->Create(ctx_, bare);
  ASSERT_TRUE(p && b);
  // Capabilities are joined with "、" and closed with "。" before the description; without them the
  // description stands alone. The disabled profile is absent, and no newline follows the last
  // line.
  EXPECT_EQ(*svc_->Prompt(ctx_), "- bare（" + b->id + "）：只有说明\n- 计划助理（" + p->id + "）：日历、日程、计划。负责日历计划");
}

}  // namespace
}  // namespace harness::agentprofile
