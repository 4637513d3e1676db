/*
 * Exercises the seeding and refresh of the specialists against a real store file and a tool
 * catalogue held in memory. Apart from the check of the built-in list, the tests share the
 * ProfileTest fixture, which gives each one a new store. A test fills tools_->tools before calling
 * EnsureAppSpecialists, because that call decides from the tools which specialists to create.
 * Results are read back through the service, or in the last test through a second database
 * connection that sees only what was committed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "harness/agentprofile/service.h"
#include "harness/agentprofile/testutil_test.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/rawdb.h"

namespace harness::agentprofile {
namespace {

using testing::ProfileTest;

// The comparison below is of whole vectors, so the order of these names counts as well as the
// names.
const std::vector<std::string> kArchiveTools = {"CreateArchiveEntry", "CreateArchiveTag", "DeleteArchiveEntry",
                                                "DeleteArchiveTag",   "ListArchiveTags",  "ScanArchive",
                                                "SearchArchive",      "UpdateArchiveEntry", "UpdateArchiveTag"};

// The fixed indexes make this a test of order too: inserting or moving a catalogue entry breaks it
// even when the entry itself is right.
TEST(AppSpecialists, HoldTheTwentyOneEntriesInOrder) {
  auto specs = appSpecialists();
  // An ASSERT, so that a shorter list ends the test here before specs[9] is read past its end.
  ASSERT_EQ(specs.size(), 21u);
  EXPECT_EQ(specs.front().Name, "思维笔记助理");
  EXPECT_EQ(specs[6].Name, "全球搜索助理");
  EXPECT_EQ(specs[6].ModelID, "preset:G-SEARCH");
  EXPECT_EQ(specs[7].ModelID, "preset:C-SEARCH");
  EXPECT_EQ(specs[9].SkillName, "抖音分析流程");
  EXPECT_EQ(specs[9].ExtraTools, std::vector<std::string>{"GetSkill"});
  EXPECT_EQ(specs[4].ExtraTools, kArchiveTools);
  EXPECT_EQ(specs.back().Name, kContextSummaryAgent);
  EXPECT_EQ(specs.back().Description, "在上下文接近窗口上限时，把更早对话收成摘要。由系统在压缩上下文时自动调用，不要手动委派。");
  for (const auto& s : specs) {
    EXPECT_FALSE(s.SystemPrompt.empty()) << s.Name;
    EXPECT_FALSE(s.BindSubagentMCP) << s.Name;
  }
}

TEST_F(ProfileTest, UseCatalogRefusesIncompleteAgentsAndKeepsTheOldOne) {
  // The values go in by position; the third one, the group, is empty. With no group and no extra
  // tools this agent is created although the fixture starts without tools.
  CatalogAgent a{"x", "甲", "", "d", {}, "p"};
  ASSERT_TRUE(svc_->UseCatalog({a}));
  CatalogAgent bad = a;
  bad.system_prompt = "";
  // The first agent in the list is valid, which shows that the list is refused as a whole and not
  // taken up to the bad entry.
  EXPECT_EQ(svc_->UseCatalog({a, bad}).error().message(),
            "catalog agent is missing name, description, or system_prompt");
  ASSERT_TRUE(svc_->EnsureAppSpecialists(ctx_));
  auto all = svc_->List(ctx_);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().name, "甲");
}

TEST_F(ProfileTest, FirstRunCreatesTheSpecialistsWhoseToolsExist) {
  // PlanOff is the only tool in the plan group and is disabled, so that group yields no names and
  // its specialist is skipped. GetSkill has no group and can be reached only as an extra tool.
  tools_->tools = {{"ListCustomModels", {"model"}}, {"GetCustomModel", {"model"}}, {"GetSkill", {}},
                   {"SearchArchive", {}},           {"ScanArchive", {}},         {"PlanOff", {"plan", false}},
                   {"ListDouyin", {"douyin"}}};
  ::testing::fixtures::LogCapture log;
  ASSERT_TRUE(svc_->EnsureAppSpecialists(ctx_));
  EXPECT_TRUE(log.Has("skip app agent profile 计划助理: app group plan has no tools"));

  auto all = *svc_->List(ctx_);
  std::map<std::string, persist::AgentProfile> by_name;
  for (const auto& p : all) by_name[p.name] = p;
  std::vector<std::string> names;
  for (const auto& p : all) names.push_back(p.name);
  // Seven of the twenty-one entries have what they need with these tools. The names are printed on
  // failure to show which one is missing or extra.
  EXPECT_EQ(by_name.size(), 7u) << fmt::format("{}", fmt::join(names, ","));
  for (const char* n : {"工作空间分析", "文档助理", "全球搜索助理", "中文互联网搜搜", "抖音分析助理", "模型助理",
                        kContextSummaryAgent}) {
    ASSERT_TRUE(by_name.contains(n)) << n;
    EXPECT_EQ(by_name[n].source, "system");
    EXPECT_TRUE(by_name[n].enabled);
  }
  EXPECT_EQ(by_name["全球搜索助理"].model_id, "preset:G-SEARCH");
  EXPECT_EQ(by_name["中文互联网搜搜"].model_id, "preset:C-SEARCH");
  // An empty list on an existing profile means that the specialist asked for no tools; one that
  // asked and got none would have been skipped.
  EXPECT_TRUE(by_name["全球搜索助理"].tool_names->empty());
  EXPECT_EQ(*by_name["工作空间分析"].tool_names, (std::vector<std::string>{"ScanArchive", "SearchArchive"}));
  EXPECT_EQ(*by_name["模型助理"].tool_names, (std::vector<std::string>{"GetCustomModel", "ListCustomModels"}));
  // Tools of the group come first and extra tools after them, so this list is not alphabetical.
  EXPECT_EQ(*by_name["抖音分析助理"].tool_names, (std::vector<std::string>{"ListDouyin", "GetSkill"}));
  ASSERT_EQ(by_name["抖音分析助理"].skill_ids->size(), 1u);
  auto skill = engine_->Skills()->Get(ctx_, by_name["抖音分析助理"].skill_ids->front());
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->name, "抖音分析流程");
  EXPECT_EQ(skill->scope, "subagent");
  EXPECT_EQ(skill->source, "system");

  // Nothing changed: nothing written.
  ASSERT_TRUE(svc_->EnsureAppSpecialists(ctx_));
  auto again = *svc_->List(ctx_);
  ASSERT_EQ(again.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(again[i].id, all[i].id);
    // applySystemCopy stamps a new time whenever it writes, so an unchanged time shows that the
    // second run left the row alone.
    EXPECT_EQ(again[i].updated_at, all[i].updated_at) << all[i].name;
  }
}

TEST_F(ProfileTest, RefreshRestoresTextsAndKeepsTheUsersBindings) {
  tools_->tools = {{"Read", {}}};
  ASSERT_TRUE(svc_->EnsureAppSpecialists(ctx_));
  auto web = *svc_->GetByName(ctx_, "全球搜索助理");
  AgentProfileInput in;
  in.name = web.name;
  in.description = "changed";
  in.capabilities = {"x"};
  in.system_prompt = "changed";
  // The enabled flag and the tool list stand for choices made by the user. They must outlive the
  // refresh, while the texts changed above must not.
  in.enabled = false;
  in.tool_names = {"Read"};
  ASSERT_TRUE(svc_->Update(ctx_, web.id, in));
  ASSERT_TRUE(svc_->EnsureAppSpecialists(ctx_));
  auto back = *svc_->Get(ctx_, web.id);
  EXPECT_EQ(back.description, web.description);
  EXPECT_EQ(back.system_prompt, web.system_prompt);
  EXPECT_EQ(*back.capabilities, *web.capabilities);
  EXPECT_EQ(back.model_id, "preset:G-SEARCH");
  EXPECT_FALSE(back.enabled);
  EXPECT_EQ(*back.tool_names, std::vector<std::string>{"Read"});
}

// Covers three owners at once: an app profile with a specialist's name, an app profile the
// catalogue does not know, and a system profile it does not know. Only the last may disappear.
TEST_F(ProfileTest, AppProfilesAreLeftAloneAndStraySystemOnesRetired) {
  AgentProfileInput mine;
  mine.name = "全球搜索助理";
  mine.description = "my own";
  mine.enabled = true;
  auto own = svc_->Create(ctx_, mine);
  AgentProfileInput stray_app = mine;
  stray_app.name = "stray app";
  ASSERT_TRUE(own && svc_->Create(ctx_, stray_app));
  AgentProfileInput stray_sys = mine;
  stray_sys.name = "stray system";
  stray_sys.source = "system";
  ASSERT_TRUE(svc_->Create(ctx_, stray_sys));
  // An existing skill of a specialist's name is bound as it is.
  std::string skill = AddSkill("工作空间分析");
  // One archive tool is enough for 工作空间分析 to be created, which the skill check at the end needs.
  tools_->tools = {{"SearchArchive", {}}};

  ASSERT_TRUE(svc_->EnsureAppSpecialists(ctx_));
  EXPECT_EQ(svc_->GetByName(ctx_, "全球搜索助理")->description, "my own");
  EXPECT_EQ(svc_->GetByName(ctx_, "全球搜索助理")->source, "app");
  EXPECT_TRUE(svc_->GetByName(ctx_, "stray app"));
  EXPECT_TRUE(kit::Is(svc_->GetByName(ctx_, "stray system").error(), persist::ErrAgentProfileNotFound));
  EXPECT_EQ(*svc_->GetByName(ctx_, "工作空间分析")->skill_ids, std::vector<std::string>{skill});
}

TEST_F(ProfileTest, AFailedSeedLeavesNothingBehindAndTheNextOneWritesAll) {
  tools_->tools = {{"SearchArchive", {}}, {"ListCustomModels", {"model"}}};
  // A second connection makes the insert of one late specialist fail, after
  // the built-in skill and several profiles were written.
  ::testing::fixtures::RawDB raw(tmp_.Path("agent.db"));
  // The trigger refuses a single name, so the inserts before it succeed. The zero counts below
  // therefore show a rollback and not a run that stopped before writing.
  raw.Exec(
      "CREATE TRIGGER refuse_model_agent BEFORE INSERT ON agent_profiles WHEN NEW.name = '模型助理' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  ::testing::fixtures::LogCapture log;
  auto failed = svc_->EnsureAppSpecialists(ctx_);
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix; the rest of the message comes from the storage layer
  // and is left open.
  EXPECT_EQ(failed.error().message().rfind("create app agent profile 模型助理: create agent profile: ", 0), 0u)
      << failed.error().message();
  EXPECT_TRUE(log.HasPart("create app agent profile 模型助理: create agent profile: "));
  EXPECT_TRUE(log.Has("skip app agent profile 计划助理: app group plan has no tools"));
  EXPECT_EQ(raw.Count("SELECT count(*) FROM agent_profiles"), 0);
  EXPECT_EQ(raw.Count("SELECT count(*) FROM skills"), 0);

  raw.Exec("DROP TRIGGER refuse_model_agent");
  ASSERT_TRUE(svc_->EnsureAppSpecialists(ctx_));
  // Six names where the first-run test has seven, because no douyin tool is set here.
  EXPECT_EQ(raw.Column("SELECT name FROM agent_profiles ORDER BY name"),
            (std::vector<std::string>{"中文互联网搜搜", "全球搜索助理", "压缩上下文助理", "工作空间分析", "文档助理",
                                      "模型助理"}));
  EXPECT_EQ(raw.Column("SELECT name FROM skills"), std::vector<std::string>{"工作空间分析"});
  EXPECT_EQ(raw.Text("SELECT model_id FROM agent_profiles WHERE name = '全球搜索助理'"), "preset:G-SEARCH");
}

}  // namespace
}  // namespace harness::agentprofile
