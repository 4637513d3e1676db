/*
 * Runs the service and the prompt section against a real persistence engine in a temporary
 * directory; only the prompt settings are faked. The fixture wires the engine's repository into a
 * Service and that Service into the PromptSection, so what a test creates through one is what it
 * reads through the other. Expected error texts are compared in full, so rewording a message in
 * the service breaks these tests.
 */
#include "harness/experience/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness/persist/engine.h"
#include "harness/persist/errors.h"
#include "testing/fixtures/tempdir.h"

namespace harness::experience {
namespace {

// Here n counts copies, not bytes, so repeating one Chinese character gives exactly n runes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Tests change the fields between calls; the section asks its config at every Prompt, so a change
// takes effect without rebuilding anything.
class FakeConfig : public PromptConfig {
 public:
  kit::Result<bool> ExperienceEnabled(const kit::Context&) override { return enabled; }
  kit::Result<int64_t> ExperienceReadLimit(const kit::Context&) override {
    if (limit_err) return kit::Fail("dict experience.read_limit must be an integer: bad");
    return limit;
  }
  bool enabled = true;
  int64_t limit = 10;
  bool limit_err = false;
};

// Members are destroyed in reverse order, so the directory, declared first, outlives the engine
// whose database lies in it. TearDown closes the engine before either goes.
class ExperienceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = persist::Open("", tmp_.Path("agent.db"));
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    svc_ = *New(engine_->Experiences());
    config_ = std::make_shared<FakeConfig>();
    prompt_ = *NewPrompt(svc_, config_);
  }
  void TearDown() override { (void)engine_->Close(); }

  ::testing::fixtures::TempDir tmp_{"experience"};
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<FakeConfig> config_;
  std::shared_ptr<PromptSection> prompt_;
  kit::Context ctx_ = kit::Context::Background();
};

TEST(ExperienceNew, NamesTheMissingDependency) {
  EXPECT_EQ(New(nullptr).error().message(), "experience repository is required");
  EXPECT_EQ(NewPrompt(nullptr, nullptr).error().message(), "experience store is required");
  EXPECT_EQ(NewPrompt(nullptr, nullptr).error().message(), "experience store is required");
}

TEST_F(ExperienceTest, ChecksTitleAndContentLength) {
  // Exactly at the limit once trimmed; with its four spaces the content has 104 runes and would be
  // refused if the length were checked first.
  auto ok = svc_->Create(ctx_, " 称呼 ", "  " + repeat("好", 100) + "  ", true);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->title, "称呼");
  struct Case {
    std::string title, content, err;
  } bad[] = {
      {" ", " ", "experience title is required"},
      {"t", "\n", "experience content is required"},
      {"t", repeat("好", 101), "experience content must be <= 100 characters"},
  };
  for (const auto& c : bad) EXPECT_EQ(svc_->Create(ctx_, c.title, c.content, true).error().message(), c.err);
  // An unknown id is reported before the fields are checked.
  EXPECT_TRUE(kit::Is(svc_->Update(ctx_, "nope", "", "", true).error(), persist::ErrExperienceNotFound));
  auto up = svc_->Update(ctx_, ok->id, "t2", "c2", false);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->created_at, ok->created_at);
  // Read back from the repository, so this shows that the update was stored and not just returned.
  EXPECT_FALSE(svc_->Get(ctx_, ok->id)->enabled);
  EXPECT_EQ(svc_->Get(ctx_, "").error().message(), "experience id is required");
}

TEST_F(ExperienceTest, SearchDefaultsAndBoundsTheLimit) {
  // Five more than the default limit, so the page size (50) and the total (55) can be told apart.
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(svc_->Create(ctx_, "t", "c" + std::to_string(i), true));
  auto page = svc_->Search(ctx_, {"", false, 0, 0});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->limit, 50);
  EXPECT_EQ(page->items.size(), 50u);
  EXPECT_EQ(page->total, 55);
  EXPECT_EQ(svc_->Search(ctx_, {"", false, 101, 0}).error().message(), "limit must be <= 100");
  EXPECT_EQ(svc_->Search(ctx_, {"", false, 5, -1}).error().message(), "offset must be >= 0");
}

TEST_F(ExperienceTest, PromptHoldsTheNewestEnabledWithANoteWhenCut) {
  EXPECT_EQ(*prompt_->Prompt(ctx_), "");
  ASSERT_TRUE(svc_->Create(ctx_, "off", "hidden", false));
  // Ten enabled entries equal the fake's limit, the edge where no note may appear. If the disabled
  // one were counted, the total would be 11 and the note would show.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(svc_->Create(ctx_, "t" + std::to_string(i), "c", true));
  auto exact = prompt_->Prompt(ctx_);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->find("（共"), std::string::npos);
  EXPECT_EQ(exact->find("hidden"), std::string::npos);
  EXPECT_TRUE(exact->starts_with("以下是用户长期偏好与纠正说明，回复与操作时必须遵守：\n- t9: c\n- t8: c\n"));

  // Brings the enabled ones to 25, of which the newest ten, t24 down to t15, fit.
  for (int i = 10; i < 25; ++i) ASSERT_TRUE(svc_->Create(ctx_, "t" + std::to_string(i), "c", true));
  auto cut = prompt_->Prompt(ctx_);
  ASSERT_TRUE(cut);
  std::string want = "以下是用户长期偏好与纠正说明，回复与操作时必须遵守：\n";
  for (int i = 24; i >= 15; --i) want += "- t" + std::to_string(i) + ": c\n";
  want += "（共 25 条启用中，本次仅加载最近 10 条；需要更多可用 SearchExperiences）";
  EXPECT_EQ(*cut, want);

  config_->enabled = false;
  EXPECT_EQ(*prompt_->Prompt(ctx_), "");
  // Needed for the next check: while the switch is off, Prompt returns before it reads the limit
  // and the error would never surface.
  config_->enabled = true;
  config_->limit_err = true;
  EXPECT_FALSE(prompt_->Prompt(ctx_));
}

}  // namespace
}  // namespace harness::experience
