// The user profile on a real app.db: the seeded row, item order, the
// all-or-nothing item replacement and clearing, and the missing row.
#include "app/store/profile.h"

#include <gtest/gtest.h>

#include "app/store/testutil_test.h"

namespace app::store {
namespace {

class ProfileTest : public AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    profiles_ = store_->Profiles();
  }
  // Title and content are derived from the id ("z" gives "tz" and "cz"), and one value sets both
  // times.
  static UserProfileItem Item(const std::string& id, int64_t sort, int at, bool enabled = true) {
    return UserProfileItem{.ID = id, .Kind = "work", .Title = "t" + id, .Content = "c" + id, .Source = "user",
                           .SourceRef = "", .Enabled = enabled, .SortOrder = sort, .CreatedAt = At(at),
                           .UpdatedAt = At(at)};
  }
  // Keeps the order in which Get returns the items, so comparing the result checks the sorting
  // too.
  std::vector<std::string> ItemIDs() {
    auto p = profiles_->Get(ctx_);
    EXPECT_TRUE(p);
    std::vector<std::string> out;
    for (const auto& it : p->Items) out.push_back(it.ID);
    return out;
  }
  std::shared_ptr<ProfileRepository> profiles_;
};

TEST_F(ProfileTest, ANewDatabaseHasTheBlankDefaultProfile) {
  auto p = profiles_->Get(ctx_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ID, "default");
  EXPECT_EQ(p->DisplayName, "");
  EXPECT_EQ(p->Summary, "");
  // The seeded row carries one real time in both fields, not the zero time.
  EXPECT_EQ(p->CreatedAt, p->UpdatedAt);
  EXPECT_FALSE(p->CreatedAt.IsZero());
  EXPECT_TRUE(p->Items.empty());
}

TEST_F(ProfileTest, ItemsComeBySortOrderThenCreationThenID) {
  // b comes first with sort order 0 although it is the newest. The others share sort order 1: a is
  // older (2 against 5), and y and z tie on time, so their ids decide.
  ASSERT_TRUE(profiles_->ReplaceItems(ctx_, {Item("z", 1, 5), Item("b", 0, 9), Item("y", 1, 5), Item("a", 1, 2, false)}));
  EXPECT_EQ(ItemIDs(), (std::vector<std::string>{"b", "a", "y", "z"}));
  auto p = profiles_->Get(ctx_);
  EXPECT_FALSE(p->Items[1].Enabled);
  // Inserted directly, because the repository has no way to write under another profile id.
  raw_.Exec("INSERT INTO user_profile_items (id, profile_id, kind, title, content, source, enabled, sort_order, "
            "created_at, updated_at) VALUES ('other', 'someone', 'work', 't', 'c', 'user', 1, 0, "
            "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
  EXPECT_EQ(ItemIDs().size(), 4u);  // rows of another profile id are never read
  ASSERT_TRUE(profiles_->ReplaceItems(ctx_, {}));
  EXPECT_TRUE(ItemIDs().empty());
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM user_profile_items WHERE profile_id = 'someone'"), 1);
}

TEST_F(ProfileTest, AFailingInsertLeavesTheOldItems) {
  ASSERT_TRUE(profiles_->ReplaceItems(ctx_, {Item("1", 0, 1), Item("2", 1, 1), Item("3", 2, 1), Item("4", 3, 1),
                                             Item("5", 4, 1)}));
  // The second "a" breaks the primary key on the third insert, when the new a and b are already
  // written. The rollback has to remove them and bring back the five old items.
  auto st = profiles_->ReplaceItems(ctx_, {Item("a", 0, 2), Item("b", 1, 2), Item("a", 2, 2)});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("insert profile item a: ")) << st.error().message();
  EXPECT_EQ(ItemIDs(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // A valid list goes through right after the failure, so no open transaction was left behind.
  ASSERT_TRUE(profiles_->ReplaceItems(ctx_, {Item("a", 0, 2), Item("b", 1, 2), Item("c", 2, 2)}));
  EXPECT_EQ(ItemIDs(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ProfileTest, UpdateAndClearKeepTheCreationTime) {
  auto before = profiles_->Get(ctx_);
  // ID and CreatedAt carry values that must not reach the row; only the name, the summary and
  // UpdatedAt may.
  UserProfile p{.ID = "ignored", .DisplayName = "小明", .Summary = "写代码的人", .CreatedAt = At(-100),
                .UpdatedAt = At(5)};
  ASSERT_TRUE(profiles_->Update(ctx_, p));
  ASSERT_TRUE(profiles_->ReplaceItems(ctx_, {Item("a", 0, 1)}));
  auto got = profiles_->Get(ctx_);
  EXPECT_EQ(got->DisplayName, "小明");
  EXPECT_EQ(got->Summary, "写代码的人");
  EXPECT_EQ(got->UpdatedAt, At(5));
  EXPECT_EQ(got->CreatedAt, before->CreatedAt);

  kit::Time start = kit::Now();
  ASSERT_TRUE(profiles_->Clear(ctx_));
  got = profiles_->Get(ctx_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DisplayName, "");
  EXPECT_EQ(got->Summary, "");
  EXPECT_TRUE(got->Items.empty());
  // The test does not set the time that Clear writes, so it only bounds it from below, with a
  // second of slack.
  EXPECT_GE(got->UpdatedAt, start.UTC().Add(-std::chrono::seconds(1)));
  EXPECT_EQ(got->CreatedAt, before->CreatedAt);
}

TEST_F(ProfileTest, AFailedClearRollsBackNameAndItems) {
  ASSERT_TRUE(profiles_->Update(ctx_, UserProfile{.DisplayName = "n", .Summary = "s", .UpdatedAt = At(1)}));
  ASSERT_TRUE(profiles_->ReplaceItems(ctx_, {Item("a", 0, 1)}));
  // Blocks the item step of Clear alone. The name must still be "n" afterwards, so a blanking of
  // the profile row in the same transaction has to be undone.
  raw_.Exec("CREATE TRIGGER fail_items BEFORE DELETE ON user_profile_items BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto st = profiles_->Clear(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "clear profile items: no");
  auto got = profiles_->Get(ctx_);
  EXPECT_EQ(got->DisplayName, "n");
  EXPECT_EQ(got->Items.size(), 1u);
}

TEST_F(ProfileTest, WithoutTheRowEveryOperationSaysNotFound) {
  ASSERT_TRUE(profiles_->ReplaceItems(ctx_, {Item("a", 0, 1)}));
  // The item outlives its profile row, so the count at the end can tell whether Clear went on to
  // the items.
  raw_.Exec("DELETE FROM user_profiles");
  auto g = profiles_->Get(ctx_);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), ErrUserProfileNotFound);
  auto u = profiles_->Update(ctx_, UserProfile{});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), ErrUserProfileNotFound);
  auto c = profiles_->Clear(ctx_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrUserProfileNotFound);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM user_profile_items"), 1);  // Clear deleted nothing
}

}  // namespace
}  // namespace app::store
