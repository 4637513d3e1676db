/*
 * Runs the rule service against a real engine on a database file in a temporary directory, opened
 * anew for each test. One test covers name uniqueness, validation and what an update keeps; the
 * other covers which rules the prompt shows and in what order.
 */
#include "harness/rule/service.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "harness/persist/engine.h"
#include "harness/persist/errors.h"
#include "kit/id.h"
#include "kit/timefmt.h"
#include "testing/fixtures/tempdir.h"

namespace harness::rule {
namespace {

class RuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIN_MODE", "release", 1);
    auto e = persist::Open("", tmp_.Path("agent.db"));
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    svc_ = *New(engine_->Rules());
  }
  void TearDown() override { (void)engine_->Close(); }

  ::testing::fixtures::TempDir tmp_{"rule"};
  // Declared after tmp_, so it is destroyed before the directory that holds its file.
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<Service> svc_;
  kit::Context ctx_ = kit::Context::Background();
};

TEST_F(RuleTest, NamesAreUniqueByteForByte) {
  EXPECT_EQ(New(nullptr).error().message(), "rule repository is required");
  auto tone = svc_->Create(ctx_, " Tone ", " formal ", true);
  ASSERT_TRUE(tone) << tone.error().message();
  EXPECT_EQ(tone->name, "Tone");
  EXPECT_EQ(tone->source, "app");
  EXPECT_TRUE(svc_->Create(ctx_, "tone", "casual", true));
  EXPECT_EQ(svc_->Create(ctx_, "Tone  ", "x", true).error().message(),
            "rule name \"Tone\" already exists (id " + tone->id + ")");
  EXPECT_EQ(svc_->Create(ctx_, " ", "x", true).error().message(), "rule name is required");
  EXPECT_EQ(svc_->Create(ctx_, "n", " ", true).error().message(), "rule content is required");
  // The unchanged name is accepted because the uniqueness check leaves out the rule's own id.
  auto kept = svc_->Update(ctx_, tone->id, "Tone", "plain", false);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->source, "app");
  EXPECT_EQ(kept->created_at, tone->created_at);
  // Name and content are blank as well, so the error shows that the lookup comes first.
  EXPECT_TRUE(kit::Is(svc_->Update(ctx_, "missing", "", "", true).error(), persist::ErrRuleNotFound));
  EXPECT_EQ(svc_->Delete(ctx_, "").error().message(), "rule id is required");
}

TEST_F(RuleTest, PromptListsEnabledRulesOfEverySource) {
  EXPECT_EQ(*svc_->Prompt(ctx_), "");
  ASSERT_TRUE(svc_->Create(ctx_, "off", "never", false));
  EXPECT_EQ(*svc_->Prompt(ctx_), "");
  // Stored through the repository, because the service's Create sets the source itself and takes
  // none from the caller.
  persist::Rule sys{kit::NewID(), "seeded", "line one\nline two", true, "system", kit::Now().UTC(),
                    kit::Now().UTC()};
  ASSERT_TRUE(engine_->Rules()->Create(ctx_, sys));
  ASSERT_TRUE(svc_->Create(ctx_, "mine", "be brief", true));
  // "mine" was written last and the list runs from the most recently updated, so it comes before
  // "seeded"; "off" is left out.
  EXPECT_EQ(*svc_->Prompt(ctx_), "以下规则必须遵守：\n### mine\nbe brief\n### seeded\nline one\nline two");
}

}  // namespace
}  // namespace harness::rule
