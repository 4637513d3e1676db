/*
 * Exercises the skill tools through their JSON results and error messages, with an engine and a
 * skill service built in a temporary folder. SetUp opens the engine first, because the service is
 * built over its skill store, and then gives that one service to both tools, so a skill made by
 * create_ can be found by get_. The package test goes below the tools: it puts the record in
 * through the engine and the files in through the folder, then reads both back through get_.
 */
#include "harness/tool/builtin/skill.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness/persist/engine.h"
#include "harness/skill/service.h"
#include "kit/json.h"
#include "testing/fixtures/tempdir.h"

namespace harness::tool::builtin {
namespace {

class SkillToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIN_MODE", "release", 1);
    auto e = persist::Open("", tmp_.Path("data/agent.db"));
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    // The service gets the same data folder that holds the database, which is why files written
    // under data/skills show up later.
    svc_ = *skill::New(engine_->Skills(), tmp_.Path("data"));
    get_ = std::make_shared<GetSkill>(svc_);
    create_ = std::make_shared<CreateSkill>(svc_);
  }
  void TearDown() override { (void)engine_->Close(); }

  // Parses the output of a call that worked and passes a failure on unchanged. Checks of refusals
  // call Execute directly, as they need only the message.
  kit::Result<kit::JSON> Run(core::Tool& t, const std::string& args) {
    auto r = t.Execute(ctx_, args);
    if (!r) return kit::Fail(r.error());
    return kit::ParseJSON(r->Output);
  }

  ::testing::fixtures::TempDir tmp_{"skilltools"};
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<skill::Service> svc_;
  std::shared_ptr<GetSkill> get_;
  std::shared_ptr<CreateSkill> create_;
  kit::Context ctx_ = kit::Context::Background();
};

TEST_F(SkillToolsTest, CreateAndGetAPlainSkill) {
  // The arguments are incomplete too, so this also shows that the missing store is reported first.
  EXPECT_EQ(GetSkill(nullptr).Execute(ctx_, "{}").error().message(), "skill store is not configured");
  auto made = Run(*create_, R"({"name":"report","description":"when asked","content":"steps"})");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)["scope"], "global");
  EXPECT_EQ((*made)["enabled"], true);
  EXPECT_EQ((*made)["path"], "");
  EXPECT_TRUE((*made)["files"].is_array());
  EXPECT_TRUE((*made)["files"].empty());
  EXPECT_FALSE(made->contains("source"));
  // The spaces around the name are dropped before the duplicate check, and the message quotes the
  // trimmed name.
  EXPECT_EQ(create_->Execute(ctx_, R"({"name":" report ","description":"d","content":"c"})").error().message(),
            "skill name \"report\" already exists (id " + (*made)["id"].get<std::string>() + ")");

  auto other = Run(*create_, R"({"name":"other","description":"d","content":"c","enabled":false})");
  ASSERT_TRUE(other);
  // The id wins over the name.
  auto by_id = Run(*get_, R"({"id":")" + (*made)["id"].get<std::string>() + R"(","name":"other"})");
  ASSERT_TRUE(by_id);
  EXPECT_EQ((*by_id)["name"], "report");
  // Names match by exact case: "Report" does not find "report".
  EXPECT_EQ(get_->Execute(ctx_, R"({"name":"Report"})").error().message(), "skill name \"Report\": skill not found");
  EXPECT_EQ(get_->Execute(ctx_, R"({"name":"other"})").error().message(), "skill \"other\" is disabled");
  EXPECT_EQ(get_->Execute(ctx_, R"({"name":" ","id":" "})").error().message(), "skill name or id is required");
  EXPECT_EQ(get_->Execute(ctx_, R"({"id":"nope"})").error().message(), "skill not found");
}

TEST_F(SkillToolsTest, GetShowsPackageFilesAtTheirWorkspacePaths) {
  persist::Skill s{kit::NewID(), "pdf", "d", "c", "pdf-tools", "global", true, "app", kit::Now().UTC(),
                   kit::Now().UTC()};
  ASSERT_TRUE(engine_->Skills()->Create(ctx_, s));
  auto none = Run(*get_, R"({"name":"pdf"})");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["files"].empty());  // its folder does not exist
  // Files lie on disk under the skill's id but are listed under its folder name, pdf-tools.
  // SKILL.md is written last and still expected first.
  tmp_.Write("data/skills/" + s.id + "/templates/report.txt", "r");
  tmp_.Write("data/skills/" + s.id + "/SKILL.md", "m");
  auto got = Run(*get_, R"({"name":"pdf"})");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["files"], kit::JSON::array({".agent-skills/pdf-tools/SKILL.md",
                                               ".agent-skills/pdf-tools/templates/report.txt"}));
}

}  // namespace
}  // namespace harness::tool::builtin
