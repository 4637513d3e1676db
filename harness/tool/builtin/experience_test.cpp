/*
 * Runs the three tools against a real engine whose database sits in a temporary folder; only the
 * general settings are faked. Calls go in as JSON text through Execute and come back as output
 * text or an error message, which the tests compare word for word. Insert and search share one
 * store and one config, so a note added by one is seen by the other and a changed setting reaches
 * both.
 */
#include "harness/tool/builtin/experience.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness/experience/service.h"
#include "harness/persist/engine.h"
#include "harness/rule/service.h"
#include "kit/json.h"
#include "testing/fixtures/tempdir.h"

namespace harness::tool::builtin {
namespace {

// Settings held in plain fields. The tools keep a shared pointer to this object, so a test can
// flip a field after SetUp and the next call sees it.
class ToolExperienceConfig : public ExperienceConfig {
 public:
  kit::Result<bool> ExperienceEnabled(const kit::Context&) override { return enabled; }
  kit::Result<int64_t> ExperienceReadLimit(const kit::Context&) override { return limit; }
  bool enabled = true;
  int64_t limit = 3;
};

class ExperienceToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIN_MODE", "release", 1);
    auto e = persist::Open("", tmp_.Path("agent.db"));
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    // One service object goes to both tools; the search tests depend on finding what the insert
    // tool stored.
    auto store = *experience::New(engine_->Experiences());
    config_ = std::make_shared<ToolExperienceConfig>();
    insert_ = std::make_shared<InsertExperience>(store, config_);
    search_ = std::make_shared<SearchExperiences>(store, config_);
    rule_ = std::make_shared<CreateRule>(*rule::New(engine_->Rules()));
  }
  void TearDown() override { (void)engine_->Close(); }

  kit::Result<std::string> Run(core::Tool& t, const std::string& args) {
    auto r = t.Execute(ctx_, args);
    if (!r) return kit::Fail(r.error());
    return r->Output;
  }
  // A call that succeeds yields "no error: " plus its output, so a failed comparison shows what
  // the tool returned.
  std::string Err(core::Tool& t, const std::string& args) {
    auto r = Run(t, args);
    return r ? "no error: " + *r : r.error().message();
  }

  ::testing::fixtures::TempDir tmp_{"exptools"};
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<ToolExperienceConfig> config_;
  std::shared_ptr<InsertExperience> insert_;
  std::shared_ptr<SearchExperiences> search_;
  std::shared_ptr<CreateRule> rule_;
  kit::Context ctx_ = kit::Context::Background();
};

// Pins the order of the checks: collaborators first, then the switch, then the arguments. "not
// json" and "[1]" would fail to decode, yet the disabled message wins.
TEST_F(ExperienceToolsTest, UnwiredOrSwitchedOffToolsRefuseFirst) {
  EXPECT_EQ(Err(*std::make_shared<InsertExperience>(nullptr, config_), "{}"), "experience store is not configured");
  EXPECT_EQ(Err(*std::make_shared<SearchExperiences>(*experience::New(engine_->Experiences()), nullptr), "{}"),
            "experience config is not configured");
  EXPECT_EQ(Err(*std::make_shared<CreateRule>(nullptr), "{}"), "rule store is not configured");
  config_->enabled = false;
  EXPECT_EQ(Err(*insert_, "not json"), "experience library is disabled in general settings");
  EXPECT_EQ(Err(*search_, "[1]"), "experience library is disabled in general settings");
}

TEST_F(ExperienceToolsTest, InsertStoresAndSearchPages) {
  std::string hundred;
  // Each character takes three bytes in UTF-8, so this is 300 bytes but 100 characters: the limit
  // counts characters. One more below makes 101 and is refused.
  for (int i = 0; i < 100; ++i) hundred += "好";
  auto ok = Run(*insert_, R"({"title":"t","content":")" + hundred + R"("})");
  ASSERT_TRUE(ok) << ok.error().message();
  auto view = kit::ParseOrderedJSON(*ok);
  ASSERT_TRUE(view);
  std::vector<std::string> keys;
  // The ordered parser keeps the members as written, so this checks their order as well as their
  // names.
  for (auto it = view->begin(); it != view->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "content", "enabled", "created_at", "updated_at"}));
  EXPECT_EQ((*view)["enabled"], true);
  EXPECT_EQ(Err(*insert_, R"({"title":"t","content":")" + hundred + R"(好"})"),
            "experience content must be <= 100 characters");
  ASSERT_TRUE(Run(*insert_, R"({"title":"quiet","content":"off","enabled":false})"));
  ASSERT_TRUE(Run(*insert_, R"({"title":"b","content":"c"})"));
  ASSERT_TRUE(Run(*insert_, R"({"title":"a","content":"c"})"));

  auto page = kit::ParseJSON(*Run(*search_, "{}"));
  EXPECT_EQ((*page)["limit"], 3);
  // Four notes are stored, but "quiet" is disabled and left out by default, which leaves t, b and
  // a. The latest insert comes first.
  EXPECT_EQ((*page)["total"], 3);
  EXPECT_EQ((*page)["items"][0]["title"], "a");
  auto all = kit::ParseJSON(*Run(*search_, R"({"enabled_only":false,"query":" quiet "})"));
  EXPECT_EQ((*all)["total"], 1);
  EXPECT_EQ((*all)["query"], "quiet");
  EXPECT_EQ(Err(*search_, R"({"limit":4})"), "limit must be <= 3 (experience_read_limit)");
  EXPECT_EQ(Err(*search_, R"({"limit":-1})"), "limit must be >= 0");
  EXPECT_EQ(Err(*search_, R"({"offset":-1})"), "offset must be >= 0");

  std::string id = (*view)["id"];
  // The id is trimmed and decides alone: "zzz" would match nothing and 99 is over the limit of 3,
  // yet the note is found and the query comes back empty.
  auto by_id = Run(*search_, R"({"id":" )" + id + R"( ","query":"zzz","limit":99})");
  ASSERT_TRUE(by_id) << by_id.error().message();
  auto j = kit::ParseOrderedJSON(*by_id);
  // The text before the id is 7 characters and the closing quote is one more, hence 8.
  EXPECT_EQ(j->dump().substr(0, 8 + id.size()), R"({"id":")" + id + "\"");
  EXPECT_EQ((*j)["query"], "");
  EXPECT_EQ((*j)["total"], 1);
  EXPECT_EQ(Err(*search_, R"({"id":"nope"})"), "experience not found");
}

TEST_F(ExperienceToolsTest, CreateRuleKeepsNamesUnique) {
  auto first = Run(*rule_, R"({"name":"Tone","content":"formal"})");
  ASSERT_TRUE(first) << first.error().message();
  auto v = kit::ParseJSON(*first);
  EXPECT_EQ((*v)["enabled"], true);
  EXPECT_FALSE(v->contains("source"));
  // Names are compared after trimming but with case kept, so " Tone " collides with "Tone" while
  // "tone" is a new rule.
  EXPECT_EQ(Err(*rule_, R"({"name":" Tone ","content":"x"})"),
            "rule name \"Tone\" already exists (id " + (*v)["id"].get<std::string>() + ")");
  EXPECT_TRUE(Run(*rule_, R"({"name":"tone","content":"x"})"));
}

}  // namespace
}  // namespace harness::tool::builtin
