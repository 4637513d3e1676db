// The cloud preset sync over a real agent store in a temp folder and a real
// tool registry and tool service.
#include "internal/clientpreset/clientpreset.h"

#include <gtest/gtest.h>

#include <map>

#include "harness/persist/engine.h"
#include "harness/persist/tool_prefs.h"
#include "harness/tool/registry.h"
#include "harness/tool/testutil_test.h"
#include "kit/json.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace internal::clientpreset {
namespace {

// Builds an agent that passes every field check of the sync. The optional lists are set even when
// empty, so a test for a missing list must reset it, and one for a blank field must clear it.
PresetAgent Agent(std::string id, std::string name, std::vector<std::string> tools = {},
                  std::vector<std::string> skills = {}) {
  PresetAgent a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.Description = "云端描述";
  a.SystemPrompt = "云端提示";
  a.Capabilities = std::vector<std::string>{"能力"};
  a.ToolNames = std::move(tools);
  a.SkillIDs = std::move(skills);
  a.Enabled = true;
  return a;
}

// Gives each test its own database with system items and user items side by side. Rule, Skill and
// Profile write straight to the repositories, bypassing the sync, while Source wires the same
// store and tools into a SyncSource. A test then fills in the presets, calls Sync and reads the
// result back through ByName and Prefs.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = harness::persist::Open("", dir_.Path("agent.db"));
    ASSERT_TRUE(e) << e.error().message();
    store_ = *e;
    registry_ = harness::tool::NewRegistry();
    // Only these four names are registered; tests that need an unknown tool use a name outside
    // this list, such as Rm.
    for (const char* name : {"Read", "Write", "Shell", "Grep"}) {
      ASSERT_TRUE(registry_->Register(harness::tool::testing::Fake(name)));
    }
    tools_ = *harness::tool::NewService(registry_, store_->ToolPrefs());
    // What a start leaves: seeded (system) items and the user's own.
    Rule("seed.rule.a", "甲规则", "system");
    Rule("seed.rule.b", "乙规则", "system");
    Rule("mine", "我的规则", "app");
    Skill("seed.skill.a", "甲技能", "system");
    Skill("local.skill", "我的技能", "app");
    Profile("seed.agent.a", "甲助理", "system");
    Profile("seed.agent.old", "旧助理", "system");
    Profile("my.agent", "我的助理", "app");
    // A stored preference for a tool the cloud list does not mention, so that its removal by the
    // sync can be observed.
    ASSERT_TRUE(tools_->InsertPrefIfAbsent(ctx_, {.name = "Grep", .enabled = true, .permission = "auto",
                                                  .description = "d", .updated_at = kit::Now()}));
  }
  void TearDown() override { (void)store_->Close(); }

  void Rule(std::string id, std::string name, std::string source) {
    // Old content, disabled and dated then_: each differs from what the cloud rules send, so an
    // update shows, and a kept created_at can be told from a new one.
    ASSERT_TRUE(store_->Rules()->Create(ctx_, {.id = id, .name = name, .content = "旧内容", .enabled = false,
                                               .source = source, .created_at = then_, .updated_at = then_}));
  }
  void Skill(std::string id, std::string name, std::string source) {
    // The path is built from the id, not the name, so a test can tell a kept path from one
    // assigned at creation, which equals the name.
    ASSERT_TRUE(store_->Skills()->Create(ctx_, {.id = id, .name = name, .description = "旧", .content = "旧",
                                                .path = "p-" + id, .scope = "global", .enabled = false,
                                                .source = source, .created_at = then_, .updated_at = then_}));
  }
  void Profile(std::string id, std::string name, std::string source) {
    harness::persist::AgentProfile p;
    p.id = id;
    p.name = name;
    p.description = "旧";
    p.capabilities = std::vector<std::string>{};
    p.system_prompt = "旧";
    p.source = source;
    p.tool_names = std::vector<std::string>{};
    p.skill_ids = std::vector<std::string>{};
    // A non-empty list, because the sync empties it on system agents and must leave it on the
    // user's own.
    p.mcp_ids = std::vector<std::string>{"m1"};
    p.created_at = then_;
    p.updated_at = then_;
    ASSERT_TRUE(store_->AgentProfiles()->Create(ctx_, p));
  }

  // The rule, skill and agent presets start empty, which is itself an instruction: a Sync with
  // this source unchanged retires every system item. Tests add the presets they want to keep or
  // create.
  SyncSource Source() {
    SyncSource s;
    s.Rules = store_->Rules();
    s.Skills = store_->Skills();
    s.Agents = store_->AgentProfiles();
    s.Tools = tools_;
    // Captures the shared pointer by value, so the callback holds its own reference to the tool
    // service.
    s.ApplyTools = [t = tools_](const kit::Context& c, const std::vector<harness::tool::CloudTool>& l) {
      return t->ApplyCloud(c, l);
    };
    // One registered tool with a denied permission, present in every source, which lets the tests
    // see whether the tool step ran even when the rest of the sync failed.
    s.PresetTools = {{.Name = "Shell", .Description = "云端 Shell", .Group = "cloud", .Enabled = false,
                      .Permission = "deny"}};
    return s;
  }
  template <typename T>
  std::map<std::string, T> ByName(kit::Result<std::vector<T>> list) {
    // Keyed by name, so two items of one name would collapse into the later one. A failed list is
    // reported as a test failure and yields an empty map.
    std::map<std::string, T> out;
    EXPECT_TRUE(list);
    if (list) {
      for (auto& x : *list) out[x.name] = x;
    }
    return out;
  }
  std::map<std::string, harness::persist::ToolPref> Prefs() {
    std::map<std::string, harness::persist::ToolPref> out;
    auto list = tools_->Prefs(ctx_);
    EXPECT_TRUE(list);
    if (list) {
      for (auto& p : *list) out[p.name] = p;
    }
    return out;
  }

  // Declared first and therefore destroyed last, after the store, registry and service pointers
  // below have been released.
  testing::fixtures::TempDir dir_{"clientpreset"};
  kit::Context ctx_ = kit::Context::Background();
  kit::Time then_ = *kit::ParseRFC3339("2025-01-01T00:00:00Z");
  std::shared_ptr<harness::persist::Engine> store_;
  std::shared_ptr<harness::tool::Registry> registry_;
  std::shared_ptr<harness::tool::Service> tools_;
};

TEST_F(SyncTest, MakesTheSystemItemsMatchTheCloudAndLeavesLocalOnesAlone) {
  SyncSource src = Source();
  // Covers three outcomes at once: cloud-a finds seed.rule.a by its name, cloud-c has no match and
  // is created, and seed.rule.b is matched by nothing and retires.
  src.PresetRules = {{.ID = "cloud-a", .Name = "甲规则", .Content = "云端甲", .Enabled = true},
                     {.ID = "cloud-c", .Name = "丙规则", .Content = "云端丙", .Enabled = true}};
  src.PresetSkills = {{.ID = "cs-a", .Name = "甲技能", .Description = "云端", .Content = "云端", .Scope = "subagent",
                       .Enabled = true},
                      {.ID = "cs-b", .Name = "乙技能", .Description = "云端", .Content = "云端", .Scope = "global",
                       .Enabled = true}};
  // The tool and skill lists both repeat an entry, to show that the repeat is dropped for tools
  // but kept for skills.
  src.PresetAgents = {Agent("ca-a", "甲助理", {"Read", "Write", "Read"}, {"cs-a", "cs-b", "cs-a"}),
                      Agent("ca-n", "新助理")};
  ASSERT_TRUE(Sync(ctx_, src));

  auto rules = ByName(store_->Rules()->List(ctx_));
  // Two cloud rules plus the user's one; seed.rule.b is gone.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules["甲规则"].id, "seed.rule.a");  // matched by name, the stored id kept
  EXPECT_EQ(rules["甲规则"].content, "云端甲");
  EXPECT_TRUE(rules["甲规则"].enabled);
  EXPECT_EQ(rules["甲规则"].created_at, then_);
  EXPECT_EQ(rules["丙规则"].id, "cloud-c");
  EXPECT_EQ(rules["丙规则"].source, "system");
  EXPECT_EQ(rules["我的规则"].content, "旧内容");  // local, untouched
  EXPECT_FALSE(rules.contains("乙规则"));            // retired

  auto skills = ByName(store_->Skills()->List(ctx_));
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills["甲技能"].path, "p-seed.skill.a");  // an update keeps the path
  EXPECT_EQ(skills["甲技能"].scope, "subagent");
  EXPECT_EQ(skills["乙技能"].path, "乙技能");  // a creation takes the name
  EXPECT_EQ(skills["我的技能"].description, "旧");

  auto agents = ByName(store_->AgentProfiles()->List(ctx_));
  // The two cloud agents plus the user's own, with seed.agent.old retired.
  ASSERT_EQ(agents.size(), 3u);
  const auto& a = agents["甲助理"];
  EXPECT_EQ(a.id, "seed.agent.a");
  EXPECT_EQ(*a.tool_names, (std::vector<std::string>{"Read", "Write"}));
  // The cloud skill ids point at the local skills of the same names.
  EXPECT_EQ(*a.skill_ids, (std::vector<std::string>{"seed.skill.a", "cs-b", "seed.skill.a"}));
  EXPECT_TRUE(a.mcp_ids->empty());
  EXPECT_EQ(a.description, "云端描述");
  EXPECT_EQ(agents["新助理"].source, "system");
  EXPECT_TRUE(agents["新助理"].tool_names->empty());
  EXPECT_EQ(*agents["我的助理"].mcp_ids, std::vector<std::string>{"m1"});
  EXPECT_FALSE(agents.contains("旧助理"));

  // The tools: the named one takes the cloud's values, the others lose
  // their stored preference.
  auto prefs = Prefs();
  // Grep had a stored preference before the sync and is not in the cloud list, so only the entry
  // for Shell is left.
  ASSERT_EQ(prefs.size(), 1u);
  EXPECT_EQ(prefs["Shell"].permission, "deny");
  EXPECT_TRUE(prefs["Shell"].group_set);
  EXPECT_EQ(prefs["Shell"].group, "cloud");
}

TEST_F(SyncTest, ALocalNameStopsTheSyncAfterTheToolsWithNoItemChanged) {
  SyncSource src = Source();
  // The order matters: by the time x2 is refused, seed.rule.b has been deleted and x1 has already
  // updated seed.rule.a. Finding both as they were therefore proves a rollback, not merely an
  // early check. The loop never gets to x3.
  src.PresetRules = {{.ID = "x1", .Name = "甲规则", .Content = "云端甲", .Enabled = true},
                     {.ID = "x2", .Name = "我的规则", .Content = "夺名", .Enabled = true},
                     {.ID = "x3", .Name = "丙规则", .Content = "丙", .Enabled = true}};
  // The rules fail first, so the skill step is never reached and this skill must not appear.
  src.PresetSkills = {{.ID = "cs-n", .Name = "新技能", .Description = "d", .Content = "c", .Scope = "global"}};
  auto st = Sync(ctx_, src);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(rule "我的规则" is a local item)");
  // The items are those of before: none of the sync's writes stayed.
  auto rules = ByName(store_->Rules()->List(ctx_));
  EXPECT_EQ(rules["甲规则"].content, "旧内容");
  EXPECT_EQ(rules["我的规则"].content, "旧内容");
  EXPECT_FALSE(rules.contains("丙规则"));
  EXPECT_TRUE(rules.contains("乙规则"));
  EXPECT_FALSE(ByName(store_->Skills()->List(ctx_)).contains("新技能"));
  EXPECT_EQ(Prefs()["Shell"].permission, "deny");  // the tools go first, on their own

  // This source has no preset rules, so the rule step retires the system rules inside the
  // transaction before the skill is refused; the refusal undoes that too. The agent case below
  // goes one step further, past the skills.
  SyncSource skill = Source();
  skill.PresetSkills = {{.ID = "s", .Name = "我的技能", .Description = "d", .Content = "c", .Scope = "global"}};
  EXPECT_EQ(Sync(ctx_, skill).error().message(), R"(skill "我的技能" is a local item)");
  SyncSource agent = Source();
  agent.PresetAgents = {Agent("a", "我的助理")};
  EXPECT_EQ(Sync(ctx_, agent).error().message(), R"(agent "我的助理" is a local item)");
}

// The account service renames a preset under the same id: the stored item
// is updated in place, by every later sync too, even onto the name of an
// item that retires in the same sync; a rename onto a local name is refused.
TEST_F(SyncTest, ARenamedPresetIsUpdatedInPlaceByItsId) {
  // The first sync creates these items under their cloud ids. None of their names match a seeded
  // item, so the seeded ones retire and only cloud items and the user's own are left for the
  // renames.
  SyncSource first = Source();
  first.PresetRules = {{.ID = "cloud-r", .Name = "旧名", .Content = "一", .Enabled = true},
                       {.ID = "cloud-x", .Name = "丁规则", .Content = "退役", .Enabled = true}};
  first.PresetSkills = {{.ID = "cloud-s", .Name = "旧技能", .Description = "d", .Content = "c", .Scope = "global"}};
  first.PresetAgents = {Agent("cloud-a", "丁助理", {}, {"cloud-s"})};
  ASSERT_TRUE(Sync(ctx_, first));
  // Equal to the name at creation, 旧技能, and remembered so that the renamed skill can be shown to
  // keep it.
  const std::string skill_path = ByName(store_->Skills()->List(ctx_))["旧技能"].path;

  // Round 0 performs the renames. Round 1 sends the same presets again, when ids and names both
  // agree, and must give the same result without a second copy.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    SyncSource renamed = Source();
    // cloud-x retires, and cloud-r takes its name in the same sync.
    renamed.PresetRules = {{.ID = "cloud-r", .Name = "丁规则", .Content = "二", .Enabled = true}};
    renamed.PresetSkills = {{.ID = "cloud-s", .Name = "新技能", .Description = "d2", .Content = "c2", .Scope = "global"}};
    renamed.PresetAgents = {Agent("cloud-a", "新助理", {}, {"cloud-s"})};
    auto st = Sync(ctx_, renamed);
    ASSERT_TRUE(st) << st.error().message();
    auto rules = ByName(store_->Rules()->List(ctx_));
    // In round 0 the name 丁规则 still belongs to cloud-x in the stored list, so this holds only
    // because matching by id goes before matching by name.
    EXPECT_EQ(rules["丁规则"].id, "cloud-r");
    EXPECT_EQ(rules["丁规则"].content, "二");
    EXPECT_FALSE(rules.contains("旧名"));
    EXPECT_EQ(rules.size(), 2u);  // with the user's own
    EXPECT_EQ(rules["我的规则"].content, "旧内容");
    auto skills = ByName(store_->Skills()->List(ctx_));
    EXPECT_EQ(skills["新技能"].id, "cloud-s");
    EXPECT_EQ(skills["新技能"].path, skill_path);  // the files stay where they are
    EXPECT_FALSE(skills.contains("旧技能"));
    auto agents = ByName(store_->AgentProfiles()->List(ctx_));
    EXPECT_EQ(agents["新助理"].id, "cloud-a");
    EXPECT_EQ(*agents["新助理"].skill_ids, std::vector<std::string>{"cloud-s"});
  }

  SyncSource onto_local = Source();
  // The id matches a system rule, so this takes the rename branch, unlike the earlier test where
  // the refused rule had no match at all.
  onto_local.PresetRules = {{.ID = "cloud-r", .Name = "我的规则", .Content = "夺名", .Enabled = true}};
  auto st = Sync(ctx_, onto_local);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(rule "我的规则" is a local item)");
  // Still the content from the rename rounds: the refused sync left the rule with its former name
  // and text.
  EXPECT_EQ(ByName(store_->Rules()->List(ctx_))["丁规则"].content, "二");
}

TEST_F(SyncTest, AnUnregisteredToolIsNamedAfterTheRegisteredOnesWereApplied) {
  SyncSource src = Source();
  // Placed after Shell in the list. The tool step reports this name as a failure, yet the checks
  // below find Shell applied and the preference for Grep removed.
  src.PresetTools.push_back({.Name = "NoSuchTool", .Description = "x", .Enabled = true, .Permission = "auto"});
  src.PresetRules = {};
  auto st = Sync(ctx_, src);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("NoSuchTool"), std::string::npos) << st.error().message();
  auto prefs = Prefs();
  EXPECT_EQ(prefs["Shell"].permission, "deny");  // applied
  EXPECT_FALSE(prefs.contains("Grep"));          // reset
  // An empty rule list would have retired the two seeded rules. All three are still there because
  // Sync returned before opening the transaction.
  EXPECT_EQ(store_->Rules()->List(ctx_)->size(), 3u);  // rules untouched
}

// Each case damages one thing in an otherwise working source and pins the exact message. All cases
// share one store, so each failed sync must leave it usable for the next.
TEST_F(SyncTest, RefusesBadCloudItemsWithTheirNames) {
  struct Case {
    std::function<void(SyncSource&)> spoil;
    const char* want;
  };
  const Case cases[] = {
      {[](SyncSource& s) { s.PresetRules = {{.ID = "r", .Name = "无内容"}}; },
       R"(cloud rule "无内容" is missing id, name, or content)"},
      {[](SyncSource& s) { s.PresetSkills = {{.ID = "s", .Name = "无范围", .Description = "d", .Content = "c"}}; },
       R"(cloud skill "无范围" is missing required fields)"},
      {[](SyncSource& s) {
         s.PresetAgents = {Agent("a", "无提示")};
         s.PresetAgents[0].SystemPrompt = "";
       },
       R"(cloud agent "无提示" is missing id, name, description, or system prompt)"},
      {[](SyncSource& s) {
         s.PresetAgents = {Agent("a", "无列表")};
         // Absent, not empty: an empty tool list would have been accepted.
         s.PresetAgents[0].ToolNames.reset();
       },
       R"(cloud agent "无列表" is missing capabilities, toolNames, or skillIds)"},
      {[](SyncSource& s) { s.PresetAgents = {Agent("a", "空工具", {"Read", ""})}; },
       R"(cloud agent "空工具" tool name is empty)"},
      {[](SyncSource& s) { s.PresetAgents = {Agent("a", "怪工具", {"Rm"})}; }, R"(cloud agent "怪工具" unknown tool Rm)"},
      {[](SyncSource& s) { s.PresetAgents = {Agent("a", "缺技能", {}, {"nope"})}; },
       R"(cloud agent "缺技能" skill "nope" is not in the preset skills)"},
      {[](SyncSource& s) { s.Skills = nullptr; }, "client preset repositories are required"},
      {[](SyncSource& s) { s.ApplyTools = nullptr; }, "client preset repositories are required"},
  };
  for (const auto& c : cases) {
    SyncSource src = Source();
    c.spoil(src);
    auto st = Sync(ctx_, src);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST_F(SyncTest, ANewNameTwiceFailsAtItsSecondCreation) {
  // Must exist before Sync runs, so that the failure line is captured.
  testing::fixtures::LogCapture log;
  SyncSource src = Source();
  // Neither name is in the list read at the start, so both rules pass the local name check. d1 is
  // created, and the store then refuses d2 when it is created under the same name.
  src.PresetRules = {{.ID = "d1", .Name = "重名", .Content = "一", .Enabled = true},
                     {.ID = "d2", .Name = "重名", .Content = "二", .Enabled = true}};
  auto st = Sync(ctx_, src);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix. What follows the colon is the store's own wording,
  // which the test leaves open.
  EXPECT_EQ(st.error().message().rfind("create cloud rule 重名: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(log.HasPart("create cloud rule 重名: "));
  // Emptied lists retire every system item, seeded ones included.
  SyncSource empty = Source();
  ASSERT_TRUE(Sync(ctx_, empty));
  auto rules = ByName(store_->Rules()->List(ctx_));
  // Only the user's rule remains. The rule d1 is absent as well, since it was written in the
  // transaction that failed.
  EXPECT_EQ(rules.size(), 1u);
  EXPECT_TRUE(rules.contains("我的规则"));
  EXPECT_EQ(ByName(store_->AgentProfiles()->List(ctx_)).size(), 1u);
}

TEST(ExplicitToolsTest, KeepsTheFirstPlaceOfARepeatedName) {
  // A catalogue that knows every name but X, so the order of the result can be tested without a
  // store or a registry.
  struct Known : Tools {
    bool Has(std::string_view n) const override { return n != "X"; }
    std::vector<std::string> NamesByGroup(std::string_view) const override { return {}; }
  } known;
  // B and A enter on first sight, the second B is skipped, C enters and the second A is skipped.
  // The result follows first appearance, not the alphabet.
  auto got = explicitTools(known, Agent("a", "甲", {"B", "A", "B", "C", "A"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"B", "A", "C"}));
}

}  // namespace
}  // namespace internal::clientpreset
