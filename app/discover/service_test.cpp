/*
 * Exercises the service against a real SQLite store in a temporary directory, so the results show
 * the service's checks and the repository's rules together. One test walks the field table itself
 * and tries each rule at its limit, past it and blank. The others cover follows, list replacement,
 * default ranks and times, and the order in which faults are reported. Much of the checking
 * compares exact message texts, so rewording an error breaks tests here.
 */
#include "app/discover/service.h"

#include <gtest/gtest.h>

#include "app/store/store.h"
#include "testing/fixtures/tempdir.h"

namespace app::discover {
namespace {

// Each test gets a fresh fixture with its own directory and database, so rows never carry over
// from one test to another.
class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open("sqlite", dir_.Path("app.db"));
    // A fatal assertion, because the next line dereferences the result.
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    // No clock is passed, so rows get real times; the tests compare times with each other or with
    // given ones, never with a fixed now.
    svc_ = *Service::New(store_->Discover());
  }
  void TearDown() override { (void)store_->Close(); }

  // Creates a follow with only the two required fields. A failure is recorded but doesn't stop the
  // test, which then goes on with an empty follow.
  DiscoverFollow NewFollow(const std::string& platform, const std::string& handle) {
    FollowInput in;
    in.Platform = platform;
    in.Handle = handle;
    auto f = svc_->CreateFollow(ctx_, in);
    EXPECT_TRUE(f) << (f ? "" : f.error().message());
    return f ? *f : DiscoverFollow{};
  }

  // Declared before the store, so it is destroyed after it; TearDown has closed the database by
  // then.
  testing::fixtures::TempDir dir_{"discover"};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Service> svc_;
  kit::Context ctx_ = kit::Context::Background();
};

// The character takes three bytes in UTF-8, so a limit counted in bytes would reject Runes(40)
// against a limit of 40.
std::string Runes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "字";
  return out;
}

TEST(DiscoverNewTest, RefusesAMissingRepository) {
  EXPECT_EQ(Service::New(nullptr).error().message(), "discover repository is required");
}

// Every text field at its limit passes and one past it fails with its name
// and limit; required fields also fail blank. Entries of lists are wrapped
// with their position.
TEST_F(DiscoverTest, FieldsAtTheirLimitAndOnePast) {
  // Post entries need an existing follow, since ReplaceFollowPosts looks it up before it checks
  // them.
  auto follow = NewFollow("x", "owner");
  for (const FieldRule& rule : FieldRules()) {
    std::string record = rule.Record;
    std::string field = rule.Field;
    SCOPED_TRACE(record + "." + field);
    // Starts from an otherwise valid input and overwrites only the field under test, so any
    // failure comes from that field.
    auto run = [&](const std::string& value) -> kit::Status {
      if (record == "follow") {
        // The random handle keeps follows created under the same platform from clashing as the
        // loop goes through the optional fields.
        FollowInput in{"p", "h" + std::to_string(rand()), "", "", "", "", {}};
        // slots and names run in parallel. A table field missing from names would leave the input
        // valid, and the past-the-limit check would then fail.
        std::string* slots[] = {&in.Platform, &in.Handle, &in.DisplayName, &in.Avatar, &in.URL, &in.ExternalID};
        const char* names[] = {"platform", "handle", "display_name", "avatar", "url", "external_id"};
        for (int i = 0; i < 6; ++i) {
          if (field == names[i]) *slots[i] = value;
        }
        auto f = svc_->CreateFollow(ctx_, in);
        if (!f) return kit::Fail(f.error());
        return {};
      }
      if (record == "hot") {
        HotInput in{0, "t", "", "", "", "", {}};
        std::string* slots[] = {&in.Title, &in.Heat, &in.Summary, &in.URL, &in.SourceRef};
        const char* names[] = {"title", "heat", "summary", "url", "source_ref"};
        for (int i = 0; i < 5; ++i) {
          if (field == names[i]) *slots[i] = value;
        }
        // A valid entry goes first, so the one under test has position 1 and its error must start
        // with "hot 1: ".
        auto r = svc_->ReplaceHots(ctx_, "2025-03-07", "x", {HotInput{0, "ok"}, in});
        if (!r) return kit::Fail(r.error());
        return {};
      }
      if (record == "news") {
        NewsInput in{"s", "", "t", "", "", "", {}, "", {}};
        std::string* slots[] = {&in.Source, &in.Title, &in.Region, &in.Summary, &in.URL, &in.Cover, &in.SourceRef};
        const char* names[] = {"source", "title", "region", "summary", "url", "cover", "source_ref"};
        for (int i = 0; i < 7; ++i) {
          if (field == names[i]) *slots[i] = value;
        }
        auto r = svc_->ReplaceNews(ctx_, "2025-03-07", {NewsInput{"s", "", "t"}, in});
        if (!r) return kit::Fail(r.error());
        return {};
      }
      PostInput in{"t", "", "", "", {}, "", {}};
      std::string* slots[] = {&in.Text, &in.MediaHint, &in.URL, &in.Likes, &in.SourceRef};
      const char* names[] = {"text", "media_hint", "url", "likes", "source_ref"};
      for (int i = 0; i < 5; ++i) {
        if (field == names[i]) *slots[i] = value;
      }
      auto r = svc_->ReplaceFollowPosts(ctx_, "2025-03-07", follow.ID, {PostInput{"ok"}, in});
      if (!r) return kit::Fail(r.error());
      return {};
    };
    std::string prefix = record == "follow" ? "" : record + " 1: ";
    // The added blanks make the raw value two characters longer than the limit, so it passes only
    // if trimming comes before counting.
    auto at = run(" " + Runes(static_cast<int>(rule.Limit)) + " ");
    EXPECT_TRUE(at) << at.error().message();
    auto past = run(Runes(static_cast<int>(rule.Limit) + 1));
    // Fatal, because the next check reads the error.
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(),
              prefix + field + " must be at most " + std::to_string(rule.Limit) + " characters");
    if (rule.Required) {
      // U+3000 is the ideographic space, so trimming has to handle Unicode blanks and not just
      // ASCII ones.
      auto blank = run(" \u3000 ");
      ASSERT_FALSE(blank);
      EXPECT_EQ(blank.error().message(), prefix + field + " is required");
      if (record != "follow") {
        // The wrapped error keeps the field error as its single cause; follows are checked alone
        // and have no position to add.
        EXPECT_EQ(blank.error().causes().size(), 1u);
      }
    }
  }
}

TEST_F(DiscoverTest, FollowsDefaultTheirNameAndStayUniquePerPlatform) {
  auto f = NewFollow(" x ", " alice ");
  EXPECT_EQ(f.Platform, "x");
  EXPECT_EQ(f.Handle, "alice");
  EXPECT_EQ(f.DisplayName, "alice");
  EXPECT_EQ(f.CreatedAt, f.UpdatedAt);
  FollowInput again{"x", "alice"};
  // Matches the first follow because its platform and handle were stored trimmed.
  EXPECT_EQ(svc_->CreateFollow(ctx_, again).error(), ErrDiscoverFollowExists);
  NewFollow("weibo", "alice");
  // Handles are compared with case, so "Alice" and "alice" can both exist on one platform.
  NewFollow("x", "Alice");
  EXPECT_EQ(svc_->GetFollowByPlatformHandle(ctx_, " x ", " alice ")->ID, f.ID);
  EXPECT_EQ(svc_->GetFollowByPlatformHandle(ctx_, " ", "").error().message(), "platform is required");
  EXPECT_EQ(svc_->GetFollowByPlatformHandle(ctx_, "x", " ").error().message(), "handle is required");
  EXPECT_EQ(svc_->GetFollow(ctx_, " ").error().message(), "follow id is required");
  EXPECT_EQ(svc_->GetFollow(ctx_, " " + f.ID + " ")->ID, f.ID);
}

TEST_F(DiscoverTest, UpdateFollowReplacesEveryField) {
  FollowInput in{"x", "bob", "Bob", "B", "https://x.example/bob", "42", *kit::ParseRFC3339("2025-03-01T08:00:00+08:00")};
  auto f = *svc_->CreateFollow(ctx_, in);
  // 08:00 at +08:00 is midnight UTC on the same date.
  EXPECT_EQ(kit::FormatStored(f.LastPostAt), "2025-03-01T00:00:00Z");
  // The empty input would also fail its required fields, so this shows that the lookup comes
  // first.
  EXPECT_EQ(svc_->UpdateFollow(ctx_, "ghost", FollowInput{}).error(), ErrDiscoverFollowNotFound);
  EXPECT_EQ(svc_->UpdateFollow(ctx_, "", FollowInput{}).error().message(), "follow id is required");
  // Gives only platform and handle; the checks below expect the other fields to be cleared and the
  // display name to follow the new handle.
  auto u = svc_->UpdateFollow(ctx_, f.ID, FollowInput{"x", "bobby"});
  ASSERT_TRUE(u) << u.error().message();
  // Reads the row back, so the checks cover what was stored and not just what the update returned.
  auto stored = *svc_->GetFollow(ctx_, f.ID);
  EXPECT_EQ(stored.DisplayName, "bobby");
  EXPECT_EQ(stored.Avatar, "");
  EXPECT_EQ(stored.URL, "");
  EXPECT_EQ(stored.ExternalID, "");
  EXPECT_TRUE(stored.LastPostAt.IsZero());
  EXPECT_EQ(stored.CreatedAt, f.CreatedAt);
  NewFollow("x", "taken");
  // The uniqueness rule holds for updates too: a follow can't take over another one's handle.
  EXPECT_EQ(svc_->UpdateFollow(ctx_, f.ID, FollowInput{"x", "taken"}).error(), ErrDiscoverFollowExists);
}

TEST_F(DiscoverTest, ReplaceHotsRanksAndTimes) {
  auto r = svc_->ReplaceHots(ctx_, " 2025-03-07 ", " x ", {HotInput{0, "a"}, HotInput{0, "b"}, HotInput{0, "c"}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*r)[i].Rank, i + 1);
    EXPECT_EQ((*r)[i].Day, "2025-03-07");
    EXPECT_EQ((*r)[i].Platform, "x");
    // No fetch time was given, so each entry falls back to the one clock reading that also set
    // CreatedAt.
    EXPECT_EQ((*r)[i].FetchedAt, (*r)[0].CreatedAt);
  }
  // The middle entry has no rank and gets its place, 2; the repeated 5 is accepted.
  auto ranked = svc_->ReplaceHots(ctx_, "2025-03-07", "x", {HotInput{5, "a"}, HotInput{0, "b"}, HotInput{5, "c"}});
  ASSERT_TRUE(ranked);
  EXPECT_EQ((*ranked)[0].Rank, 5);
  EXPECT_EQ((*ranked)[1].Rank, 2);
  EXPECT_EQ((*ranked)[2].Rank, 5);
  ASSERT_TRUE(svc_->ReplaceHots(ctx_, "2025-03-07", "weibo", {HotInput{0, "w"}}));
  auto bad = svc_->ReplaceHots(ctx_, "2025-03-07", "x", {HotInput{0, "a"}, HotInput{0, " "}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "hot 1: title is required");
  // Still the three entries from the ranked call: the rejected list was never written.
  EXPECT_EQ(svc_->ListHots(ctx_, DiscoverHotFilter{"2025-03-07", "x"})->size(), 3u);
  ASSERT_TRUE(svc_->ReplaceHots(ctx_, "2025-03-07", "x", {}));
  EXPECT_TRUE(svc_->ListHots(ctx_, DiscoverHotFilter{"2025-03-07", "x"})->empty());
  // An empty platform in the filter matches all platforms, and only the single "weibo" entry is
  // left for the day.
  EXPECT_EQ(svc_->ListHots(ctx_, DiscoverHotFilter{"2025-03-07", ""})->size(), 1u);
  // The order of faults: platform, entries, then the day.
  EXPECT_EQ(svc_->ReplaceHots(ctx_, "bad", " ", {HotInput{}}).error().message(), "platform is required");
  EXPECT_EQ(svc_->ReplaceHots(ctx_, "bad", "x", {HotInput{}}).error().message(), "hot 0: title is required");
  // With no entries to fail, the call gets as far as the day check, which refuses a date that
  // doesn't exist.
  EXPECT_TRUE(svc_->ReplaceHots(ctx_, "2025-02-30", "x", {}).error().message().starts_with(
      "parse discover day \"2025-02-30\": "));
}

TEST_F(DiscoverTest, NewsAndPosts) {
  auto published = *kit::ParseRFC3339("2025-03-07T09:00:00+08:00");
  auto fetched = *kit::ParseRFC3339("2025-03-07T10:00:00+08:00");
  // Both times are given at +08:00 and come back eight hours earlier in UTC; the given fetch time
  // is kept, not replaced by now.
  auto news = svc_->ReplaceNews(ctx_, "2025-03-07", {NewsInput{"src", "cn", "t", "", "", "", published, "", fetched}});
  ASSERT_TRUE(news) << news.error().message();
  EXPECT_EQ(kit::FormatStored((*news)[0].PublishedAt), "2025-03-07T01:00:00Z");
  EXPECT_EQ(kit::FormatStored((*news)[0].FetchedAt), "2025-03-07T02:00:00Z");
  EXPECT_EQ(svc_->ReplaceNews(ctx_, "2025-03-07", {NewsInput{"", "", ""}}).error().message(),
            "news 0: source is required");

  // A missing follow is reported before its entries are looked at.
  EXPECT_EQ(svc_->ReplaceFollowPosts(ctx_, "bad", "ghost", {PostInput{}}).error(), ErrDiscoverFollowNotFound);
  EXPECT_EQ(svc_->ReplaceFollowPosts(ctx_, "bad", " ", {PostInput{}}).error().message(), "follow id is required");
  auto f = NewFollow("x", "carol");
  // The follow exists now, so the entry's fault is reported ahead of the bad day.
  EXPECT_EQ(svc_->ReplaceFollowPosts(ctx_, "bad", f.ID, {PostInput{}}).error().message(), "post 0: text is required");
  auto posts = svc_->ReplaceFollowPosts(ctx_, "2025-03-07", " " + f.ID + " ", {PostInput{" hi "}});
  ASSERT_TRUE(posts);
  EXPECT_EQ((*posts)[0].FollowID, f.ID);
  EXPECT_EQ((*posts)[0].Text, "hi");
  ASSERT_TRUE(svc_->ReplaceFollowPosts(ctx_, "2025-03-08", f.ID, {PostInput{"later"}}));
  // The days come back newest first, and the blanks around the kind are ignored.
  EXPECT_EQ(*svc_->ListDays(ctx_, " follow "), (std::vector<std::string>{"2025-03-08", "2025-03-07"}));
  ASSERT_TRUE(svc_->DeleteFollow(ctx_, f.ID));
  // Deleting the follow takes its posts along, so no day is left for this kind.
  EXPECT_TRUE(svc_->ListDays(ctx_, "follow")->empty());
  EXPECT_EQ(svc_->DeleteFollow(ctx_, f.ID).error(), ErrDiscoverFollowNotFound);
}

TEST_F(DiscoverTest, ReadsPassThrough) {
  EXPECT_EQ(svc_->ListDays(ctx_, " ").error().message(), "kind is required");
  // The service trims the kind but keeps its case, so "Hot" isn't taken for "hot".
  EXPECT_EQ(svc_->ListDays(ctx_, "Hot").error().message(), "unknown discover kind \"Hot\"");
  // A known kind without rows gives an empty list, not an error.
  EXPECT_TRUE(svc_->ListDays(ctx_, " hot ")->empty());
  // This message comes from below the service, which passes the filter on unchecked.
  EXPECT_EQ(svc_->ListHots(ctx_, DiscoverHotFilter{}).error().message(), "discover day is required");
  EXPECT_EQ(svc_->GetHot(ctx_, " ").error().message(), "hot id is required");
  EXPECT_EQ(svc_->GetNews(ctx_, " ").error().message(), "news id is required");
  EXPECT_EQ(svc_->GetFollowPost(ctx_, " ").error().message(), "follow post id is required");
  EXPECT_EQ(svc_->GetHot(ctx_, "x").error(), ErrDiscoverHotNotFound);
  EXPECT_EQ(svc_->GetNews(ctx_, "x").error(), ErrDiscoverNewsNotFound);
  EXPECT_EQ(svc_->GetFollowPost(ctx_, "x").error(), ErrDiscoverFollowPostNotFound);
}

}  // namespace
}  // namespace app::discover
