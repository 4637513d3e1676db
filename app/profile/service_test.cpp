/*
 * Runs the profile service against a real SQLite store in a temporary directory, from the checks
 * in Save down to the rows read back. The fixture opens the store and builds the service on its
 * profile repository before each database test, and closes the store afterwards. A newly opened
 * store already holds a blank profile, which the tests rely on when they read before saving. The
 * tests outside the fixture need no database.
 */
#include "app/profile/service.h"

#include <gtest/gtest.h>

#include "app/store/store.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace app::profile {
namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open("sqlite", dir_.Path("app.db"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    svc_ = *Service::New(store_->Profiles());
  }
  void TearDown() override { (void)store_->Close(); }

  static ItemInput Item(std::string kind = "work", std::string source = "") {
    return ItemInput{std::move(kind), "title", "content", std::move(source), ""};
  }
  // Repeats r as a whole string, so n counts characters even when r takes several bytes:
  // Runes("名", 40) is 120 bytes of UTF-8.
  static std::string Runes(const char* r, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += r;
    return out;
  }

  // Declared before store_, so it is destroyed after it: members go in reverse order, and the
  // directory outlasts the open database.
  testing::fixtures::TempDir dir_{"profile"};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Service> svc_;
  kit::Context ctx_ = kit::Context::Background();
};

TEST(ProfileNewTest, RefusesAMissingRepository) {
  EXPECT_EQ(Service::New(nullptr).error().message(), "profile repository is required");
}

// The first case breaks two rules at once and expects the name error, which pins the order of the
// checks. The limits are tested one character above: 41, 401 and 81. The blank summary holds
// U+3000, so trimming must cover more than ASCII spaces.
TEST_F(ProfileTest, SaveChecksInOrder) {
  struct Case {
    const char* name;
    SaveInput in;
    std::string want;
  };
  const Case cases[] = {
      {"long name, no items", {Runes("名", 41), "s", {}}, "display_name must be <= 40 characters"},
      {"blank summary", {"n", " \u3000 ", {Item()}}, "summary is required"},
      {"long summary", {"n", Runes("s", 401), {Item()}}, "summary must be <= 400 characters"},
      {"no items", {"n", "s", {}}, "at least one profile item is required"},
      {"kind case", {"n", "s", {Item(" Work ")}}, "unknown profile kind \" Work \""},
      {"blank title", {"n", "s", {{"work", " ", "c", "", ""}}}, "item title is required"},
      {"long title", {"n", "s", {{"work", Runes("t", 81), "c", "", ""}}}, "title must be <= 80 characters"},
      {"fourth item content",
       {"n", "s", {Item(), Item(), Item(), {"focus", "t", "", "", ""}}},
       "item content is required"},
      {"long content", {"n", "s", {{"work", "t", Runes("c", 401), "", ""}}}, "content must be <= 400 characters"},
      {"source case", {"n", "s", {Item("work", "USER")}}, "unknown profile source \"USER\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = svc_->Save(ctx_, c.in);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
  }
  // No refused save may leave anything behind, not even the case whose first three items were
  // valid.
  EXPECT_TRUE(*svc_->Empty(ctx_));
}

TEST_F(ProfileTest, SaveReplacesTheWholeProfile) {
  // The name sits exactly on the limit of 40. The first item has an empty source and the third a
  // blank one, and both must come back as "agent".
  auto p = svc_->Save(ctx_, SaveInput{Runes("名", 40), " summary ",
                                      {Item(" work "), Item("persona", " user "), Item("focus", " \t")}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->DisplayName, Runes("名", 40));
  EXPECT_EQ(p->Summary, "summary");
  ASSERT_EQ(p->Items.size(), 3u);
  EXPECT_EQ(p->Items[0].Kind, "work");
  EXPECT_EQ(p->Items[0].Source, "agent");
  EXPECT_EQ(p->Items[1].Source, "user");
  EXPECT_EQ(p->Items[2].Source, "agent");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p->Items[i].SortOrder, i);
    EXPECT_TRUE(p->Items[i].Enabled);
    // Holds because Save reads the clock once and stamps the profile and its items with that
    // value.
    EXPECT_EQ(p->Items[i].CreatedAt, p->UpdatedAt);
    EXPECT_EQ(p->Items[i].UpdatedAt, p->UpdatedAt);
  }
  EXPECT_FALSE(*svc_->Empty(ctx_));
  // A blank name is accepted, unlike a blank summary, and must overwrite the earlier one.
  auto second = svc_->Save(ctx_, SaveInput{"   ", "other", {Item("interest", "onboarding")}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->DisplayName, "");
  ASSERT_EQ(second->Items.size(), 1u);
  EXPECT_NE(second->Items[0].ID, p->Items[0].ID);
  EXPECT_EQ(second->Items[0].Source, "onboarding");
}

TEST_F(ProfileTest, ClearKeepsTheCreationTime) {
  // Taken before the save, so the comparison below covers both Save and Clear.
  auto created = svc_->Get(ctx_)->CreatedAt;
  ASSERT_TRUE(svc_->Save(ctx_, SaveInput{"n", "s", {Item()}}));
  auto cleared = svc_->Clear(ctx_);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->DisplayName, "");
  EXPECT_EQ(cleared->Summary, "");
  EXPECT_TRUE(cleared->Items.empty());
  EXPECT_EQ(cleared->CreatedAt, created);
  EXPECT_TRUE(*svc_->Empty(ctx_));
  EXPECT_TRUE(IsEmpty(*cleared));
}

TEST_F(ProfileTest, AMissingRowFailsEveryOperation) {
  testing::fixtures::RawDB raw;
  // Removes the row through a second connection to the same file, behind the service's back.
  raw.SetDSN(dir_.Path("app.db"));
  raw.Exec("DELETE FROM user_profiles");
  raw.Close();
  EXPECT_EQ(svc_->Get(ctx_).error(), ErrUserProfileNotFound);
  EXPECT_EQ(svc_->Empty(ctx_).error(), ErrUserProfileNotFound);
  EXPECT_EQ(svc_->Save(ctx_, SaveInput{"n", "s", {Item()}}).error(), ErrUserProfileNotFound);
  EXPECT_EQ(svc_->Clear(ctx_).error(), ErrUserProfileNotFound);
}

TEST(ProfileIsEmptyTest, CountsDisabledItemsToo) {
  UserProfile p;
  p.DisplayName = " \u3000";
  EXPECT_TRUE(IsEmpty(p));
  // A default-built item is enough, since IsEmpty only asks whether the list has entries.
  p.Items.push_back(UserProfileItem{});
  EXPECT_FALSE(IsEmpty(p));
}

}  // namespace
}  // namespace app::profile
