// Discover feeds on a real app.db: real calendar days only, the seeded
// follows, unique platform handles, day sets replaced whole per key, and the
// list orders.
#include "app/store/discover.h"

#include <gtest/gtest.h>

#include <set>

#include "app/store/testutil_test.h"
#include "kit/text.h"

namespace app::store {
namespace {

TEST(DiscoverDay, OnlyRealDatesOfTheFixedFormPass) {
  // Surrounding blanks are trimmed. Both 29 February dates are real: 2024 divides by 4, and 2000
  // is a century year that divides by 400.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" 2025-03-09 ", "2025-03-09"}, {"2024-02-29", "2024-02-29"}, {"2000-02-29", "2000-02-29"},
           {"2025-12-31", "2025-12-31"}}) {
    auto d = normalizeDiscoverDay(in);
    ASSERT_TRUE(d) << in;
    EXPECT_EQ(*d, want);
  }
  // Each text breaks the form or the calendar. 1900 divides by 100 but not by 400, so it has no 29
  // February; full-width digits are not accepted as digits, and a full timestamp is refused, not
  // cut down to its date.
  for (const std::string bad : {"2025-2-09", "2025-02-9", "2025-13-01", "2025-00-10", "2025-02-30", "2023-02-29",
                                "1900-02-29", "2025-04-31", "2025-03-09x", "2025/03/09", "20250309", "２０２５-03-09",
                                "2025-03-09T00:00:00Z"}) {
    auto d = normalizeDiscoverDay(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(d.error().message().starts_with("parse discover day " + kit::Quote(bad) + ": "))
        << d.error().message();
  }
  // U+3000 is the ideographic space, three bytes in UTF-8, so trimming ASCII blanks alone would
  // report a parse error instead of a missing day.
  for (const std::string blank : {"", "  ", "\u3000"}) {
    auto d = normalizeDiscoverDay(blank);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "discover day is required");
  }
}

// Guards the hand-written seed table: ids and addresses must follow from platform and handle, so
// an edited handle needs its id and address changed with it.
TEST(DiscoverSeeds, TwentyInstitutionsInTheFixedForms) {
  const auto& seeds = DiscoverSeedFollows();
  ASSERT_EQ(seeds.size(), 20u);
  int x = 0, ig = 0;
  std::set<std::string> ids;
  for (const auto& s : seeds) {
    std::string handle = s.handle;
    ASSERT_TRUE(handle.starts_with("@")) << s.id;
    std::string bare = handle.substr(1);
    // The monogram: two upper-case letters of the name, in its order.
    std::string avatar = s.avatar;
    EXPECT_EQ(avatar.size(), 2u) << s.id;
    for (char c : avatar) EXPECT_TRUE(c >= 'A' && c <= 'Z') << s.id << " " << avatar;
    std::string name = s.display_name;
    // The name is raised to upper case so that a monogram letter may come from a small letter
    // inside a word.
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // The second letter is searched from at + 1, so one character cannot serve twice. For a name
    // "NASA" and monogram "NA", N is found at 0 and A at 1. Starting from the first match leaves
    // the most room for the second letter.
    size_t at = name.find(avatar.substr(0, 1));
    EXPECT_TRUE(at != std::string::npos && name.find(avatar.substr(1, 1), at + 1) != std::string::npos)
        << s.id << " " << avatar;
    if (std::string(s.platform) == "x") {
      ++x;
      // The id takes the handle in lower case while the address keeps its case: "@NASA" gives
      // follow-x-nasa and an address ending in /NASA.
      EXPECT_EQ(std::string(s.id), "follow-x-" + kit::AsciiLower(bare));
      EXPECT_EQ(std::string(s.url), "https://x.com/" + bare);
    } else {
      ASSERT_EQ(std::string(s.platform), "instagram");
      ++ig;
      // Here the handle goes into the id unchanged, and the address ends with a slash, unlike the
      // x form.
      EXPECT_EQ(std::string(s.id), "follow-ig-" + bare);
      EXPECT_EQ(std::string(s.url), "https://www.instagram.com/" + bare + "/");
    }
    // A repeated id would leave the set smaller than 20, which the last check catches.
    ids.insert(s.id);
  }
  EXPECT_EQ(x, 12);
  EXPECT_EQ(ig, 8);
  EXPECT_EQ(ids.size(), 20u);
}

// Keeps the seeded rows, which DiscoverTest removes in its set-up.
class DiscoverSeedStoreTest : public AppStoreTest {};

TEST_F(DiscoverSeedStoreTest, SeededFollowsBehaveLikeAnyOtherAndListLargestIDFirst) {
  auto d = store_->Discover();
  auto list = d->ListFollows(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 20u);
  // Ids run in descending order here. "follow-x-" sorts after "follow-ig-", so the x accounts lead
  // and an instagram one closes the list.
  EXPECT_EQ((*list)[0].ID, "follow-x-who");
  EXPECT_EQ(list->back().ID, "follow-ig-bbcnews");
  auto nasa = d->GetFollowByPlatformHandle(ctx_, "x", "@NASA");
  ASSERT_TRUE(nasa);
  EXPECT_EQ(nasa->URL, "https://x.com/NASA");
  EXPECT_EQ(nasa->Avatar, "NA");
  EXPECT_TRUE(nasa->LastPostAt.IsZero());
  // A built-in follow can be deleted through the same call as a user's own.
  ASSERT_TRUE(d->DeleteFollow(ctx_, "follow-x-nasa"));
}

// Starts each test without follows, so expected lists name just the rows the test made. The
// helpers build records with a chosen id, day and key, and tests pass deliberately wrong ones to
// reach the refusals.
class DiscoverTest : public AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    d_ = store_->Discover();
    raw_.Exec("DELETE FROM discover_follows");  // the seeded rows have their own test
  }
  // EXPECT is needed because an ASSERT cannot be used in a function that returns a value. The
  // number at sets both times and so influences the order of ListFollows.
  DiscoverFollow Follow(const std::string& id, const std::string& platform, const std::string& handle, int at) {
    DiscoverFollow f{.ID = id, .Platform = platform, .Handle = handle, .DisplayName = "name " + id,
                     .CreatedAt = At(at), .UpdatedAt = At(at)};
    EXPECT_TRUE(d_->CreateFollow(ctx_, f));
    return f;
  }
  // FetchedAt is left zero, which the hot list test checks in its stored form.
  static DiscoverHot Hot(const std::string& id, const std::string& day, const std::string& platform, int64_t rank) {
    return DiscoverHot{.ID = id, .Day = day, .Platform = platform, .Rank = rank, .Title = "hot " + id,
                       .CreatedAt = At(0)};
  }
  // A null published text gives the zero time, meaning unknown. Any other text must be valid RFC
  // 3339, because the parse result is dereferenced unchecked.
  static DiscoverNews News(const std::string& id, const std::string& day, const std::string& region,
                           const char* published) {
    return DiscoverNews{.ID = id, .Day = day, .Source = "wire", .Region = region, .Title = "news " + id,
                        .PublishedAt = published ? *kit::ParseRFC3339(published) : kit::Time{}, .CreatedAt = At(0)};
  }
  static DiscoverFollowPost Post(const std::string& id, const std::string& day, const std::string& follow,
                                 const char* published) {
    return DiscoverFollowPost{.ID = id, .Day = day, .FollowID = follow, .Text = "post " + id, .Likes = "12",
                              .PublishedAt = published ? *kit::ParseRFC3339(published) : kit::Time{},
                              .CreatedAt = At(0)};
  }
  // Works for a list of any record with an ID, so an order check compares plain strings.
  static std::vector<std::string> IDs(const auto& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.ID);
    return out;
  }
  std::shared_ptr<DiscoverRepository> d_;
};

TEST_F(DiscoverTest, FollowsAreUniquePerPlatformAndHandle) {
  Follow("a", "x", "@nasa", 1);
  Follow("b", "x", "@NASA", 1);  // letter case makes another follow
  Follow("c", "instagram", "@nasa", 0);
  // a and b share the time At(1), so the larger id b comes first; c has the earlier At(0) and is
  // last.
  EXPECT_EQ(IDs(*d_->ListFollows(ctx_)), (std::vector<std::string>{"b", "a", "c"}));
  // Two ways to clash: a taken id with a free handle, and a free id with a taken pair of platform
  // and handle. Both must give the same error.
  for (const auto& f : {DiscoverFollow{.ID = "a", .Platform = "x", .Handle = "@other"},
                        DiscoverFollow{.ID = "z", .Platform = "x", .Handle = "@nasa"}}) {
    auto st = d_->CreateFollow(ctx_, f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrDiscoverFollowExists);
  }
  auto g = d_->GetFollowByPlatformHandle(ctx_, "x", "@NASA");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ID, "b");
  EXPECT_TRUE(g->LastPostAt.IsZero());
  auto miss = d_->GetFollowByPlatformHandle(ctx_, "x", "@Nasa");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), ErrDiscoverFollowNotFound);

  // Moving b to "@nasa" would collide with a, so Update must report the clash just as Create does.
  DiscoverFollow upd = *d_->GetFollow(ctx_, "b");
  upd.Handle = "@nasa";
  auto clash = d_->UpdateFollow(ctx_, upd);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), ErrDiscoverFollowExists);
  upd.Handle = "@NASA2";
  upd.LastPostAt = At(5);
  upd.UpdatedAt = At(6);
  // A changed creation time must be ignored: the read below still finds At(1).
  upd.CreatedAt = At(100);
  ASSERT_TRUE(d_->UpdateFollow(ctx_, upd));
  g = d_->GetFollow(ctx_, "b");
  EXPECT_EQ(g->Handle, "@NASA2");
  EXPECT_EQ(g->LastPostAt, At(5));
  EXPECT_EQ(g->CreatedAt, At(1));
  // The handle "@NASA2" on x belongs to b by now, yet no row has the id "ghost", so the answer is
  // not found and not a clash.
  upd.ID = "ghost";
  auto gone = d_->UpdateFollow(ctx_, upd);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ErrDiscoverFollowNotFound);
}

TEST_F(DiscoverTest, HotListsAreReplacedPerDayAndPlatform) {
  // The padded day and platform arguments are trimmed before use. x2 is passed first to show that
  // the list does not follow the insertion order.
  ASSERT_TRUE(d_->ReplaceHots(ctx_, " 2025-03-09 ", " x ",
                              {Hot("x2", "2025-03-09", "x", 2), Hot("x1", "2025-03-09", "x", 1)}));
  ASSERT_TRUE(d_->ReplaceHots(ctx_, "2025-03-09", "ig", {Hot("i1", "2025-03-09", "ig", 1)}));
  ASSERT_TRUE(d_->ReplaceHots(ctx_, "2025-03-08", "x", {Hot("old", "2025-03-08", "x", 1)}));
  // An empty platform brings the sets of both platforms together, but the entry of the day before
  // stays out.
  EXPECT_EQ(IDs(*d_->ListHots(ctx_, {"2025-03-09", ""})), (std::vector<std::string>{"i1", "x1", "x2"}));
  EXPECT_EQ(IDs(*d_->ListHots(ctx_, {"2025-03-09", "x"})), (std::vector<std::string>{"x1", "x2"}));
  auto h = d_->GetHot(ctx_, "x1");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->FetchedAt.IsZero());
  // An unknown fetch time is stored as empty text and not as a date. At(0) is the time seen in the
  // second half.
  EXPECT_EQ(raw_.Text("SELECT fetched_at || '|' || created_at FROM discover_hots WHERE id = 'x1'"),
            "|2024-03-01T10:00:00Z");

  // The records are checked against the normalised arguments before anything is written.
  auto bad_day = d_->ReplaceHots(ctx_, "2025-03-09 ", "x", {Hot("n", " 2025-03-09", "x", 1)});
  ASSERT_FALSE(bad_day);
  // Only the argument is trimmed; the record's day is compared as it stands, so its leading blank
  // is a mismatch. The number in the message is the record's index, counted from 0.
  EXPECT_EQ(bad_day.error().message(), "discover hot 0 day \" 2025-03-09\" does not match \"2025-03-09\"");
  // The first record is good and the second differs by letter case alone, so the index in the
  // message is 1.
  auto bad_platform = d_->ReplaceHots(ctx_, "2025-03-09", "x", {Hot("n", "2025-03-09", "x", 1),
                                                                Hot("m", "2025-03-09", "X", 2)});
  ASSERT_FALSE(bad_platform);
  EXPECT_EQ(bad_platform.error().message(), "discover hot 1 platform \"X\" does not match \"x\"");
  auto blank = d_->ReplaceHots(ctx_, "2025-03-09", " ", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "discover hot platform is required");

  // A taken id rolls the whole replacement back.
  auto taken = d_->ReplaceHots(ctx_, "2025-03-09", "x", {Hot("n1", "2025-03-09", "x", 1),
                                                         Hot("i1", "2025-03-09", "x", 2)});
  // i1 belongs to the ig set, which this call does not clear, so ids must be unique across
  // platforms. x1 and x2 are back afterwards although their set was being replaced.
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("insert discover hot i1: "));
  EXPECT_EQ(IDs(*d_->ListHots(ctx_, {"2025-03-09", "x"})), (std::vector<std::string>{"x1", "x2"}));

  // An empty list is valid and clears the set of that day and platform, leaving i1 of the other
  // platform.
  ASSERT_TRUE(d_->ReplaceHots(ctx_, "2025-03-09", "x", {}));
  EXPECT_EQ(IDs(*d_->ListHots(ctx_, {"2025-03-09", ""})), (std::vector<std::string>{"i1"}));
  // The 9th remains a day because i1 is still there, and each day appears once.
  EXPECT_EQ(*d_->ListDays(ctx_, "hot"), (std::vector<std::string>{"2025-03-09", "2025-03-08"}));
  auto miss = d_->GetHot(ctx_, "x1");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), ErrDiscoverHotNotFound);
}

TEST_F(DiscoverTest, NewsOfADayIsReplacedWholeNewestPublishedFirst) {
  // n3 was published at 09:00 in +08:00, which is 01:00 UTC, so it follows n1 at 08:00 UTC.
  // Comparing the written texts would put it first. n2 has no time and goes last.
  ASSERT_TRUE(d_->ReplaceNews(ctx_, "2025-03-09",
                              {News("n1", "2025-03-09", "cn", "2025-03-09T08:00:00Z"),
                               News("n2", "2025-03-09", "us", nullptr),
                               News("n3", "2025-03-09", "cn", "2025-03-09T09:00:00+08:00")}));
  EXPECT_EQ(IDs(*d_->ListNews(ctx_, {"2025-03-09", ""})), (std::vector<std::string>{"n1", "n3", "n2"}));
  EXPECT_EQ(IDs(*d_->ListNews(ctx_, {"2025-03-09", "cn"})), (std::vector<std::string>{"n1", "n3"}));
  EXPECT_EQ(d_->GetNews(ctx_, "n3")->PublishedAt, *kit::ParseRFC3339("2025-03-09T01:00:00Z"));
  // News has no second key: one "eu" item replaces the day's entries of the other regions as well.
  ASSERT_TRUE(d_->ReplaceNews(ctx_, "2025-03-09", {News("n4", "2025-03-09", "eu", nullptr)}));
  EXPECT_EQ(IDs(*d_->ListNews(ctx_, {"2025-03-09", ""})), (std::vector<std::string>{"n4"}));
  auto bad = d_->ReplaceNews(ctx_, "2025-03-09", {News("n5", "2025-03-10", "", nullptr)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "discover news 0 day \"2025-03-10\" does not match \"2025-03-09\"");
  auto miss = d_->GetNews(ctx_, "n1");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), ErrDiscoverNewsNotFound);
  // Reading checks the day too, so an impossible date is an error and not an empty list.
  auto bad_day = d_->ListNews(ctx_, {"2025-02-30", ""});
  ASSERT_FALSE(bad_day);
  EXPECT_TRUE(bad_day.error().message().starts_with("parse discover day \"2025-02-30\": "));
}

TEST_F(DiscoverTest, FollowPostsBelongToAnExistingFollow) {
  Follow("fx", "x", "@a", 1);
  Follow("fi", "instagram", "@a", 1);
  // The follow must exist even when there are no posts to write.
  auto missing = d_->ReplaceFollowPosts(ctx_, "2025-03-09", "ghost", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrDiscoverFollowNotFound);
  // " fx " is trimmed to "fx". The post names fi, a follow that does exist, and is still refused
  // because it is not the one being replaced.
  auto mismatch = d_->ReplaceFollowPosts(ctx_, "2025-03-09", " fx ", {Post("p", "2025-03-09", "fi", nullptr)});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "discover follow post 0 follow \"fi\" does not match \"fx\"");
  auto blank = d_->ReplaceFollowPosts(ctx_, "2025-03-09", "", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "discover follow id is required");

  ASSERT_TRUE(d_->ReplaceFollowPosts(ctx_, "2025-03-09", "fx",
                                     {Post("p1", "2025-03-09", "fx", "2025-03-09T01:00:00Z"),
                                      Post("p2", "2025-03-09", "fx", nullptr)}));
  ASSERT_TRUE(d_->ReplaceFollowPosts(ctx_, "2025-03-08", "fx", {Post("p0", "2025-03-08", "fx", nullptr)}));
  ASSERT_TRUE(d_->ReplaceFollowPosts(ctx_, "2025-03-09", "fi",
                                     {Post("q1", "2025-03-09", "fi", "2025-03-09T02:00:00Z")}));
  // Posts of different follows are merged by time: q1 at 02:00, p1 at 01:00, then p2 without a
  // time.
  EXPECT_EQ(IDs(*d_->ListFollowPosts(ctx_, {"2025-03-09", "", ""})), (std::vector<std::string>{"q1", "p1", "p2"}));
  // A post has no platform of its own, so this filter has to look at the platform of its follow.
  EXPECT_EQ(IDs(*d_->ListFollowPosts(ctx_, {"2025-03-09", "", "x"})), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(IDs(*d_->ListFollowPosts(ctx_, {"2025-03-09", "fi", ""})), (std::vector<std::string>{"q1"}));
  EXPECT_EQ(d_->GetFollowPost(ctx_, "p1")->Likes, "12");
  EXPECT_EQ(*d_->ListDays(ctx_, "follow"), (std::vector<std::string>{"2025-03-09", "2025-03-08"}));

  // A post whose follow row went missing is not listed.
  raw_.Exec("INSERT INTO discover_follow_posts (id, day, follow_id, text, fetched_at, created_at) "
            "VALUES ('stray', '2025-03-09', 'gone', 't', '', '2025-03-09T00:00:00Z')");
  // Four posts are stored for this day, and the stray one is left out.
  EXPECT_EQ(d_->ListFollowPosts(ctx_, {"2025-03-09", "", ""})->size(), 3u);

  auto none = d_->DeleteFollow(ctx_, "ghost");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrDiscoverFollowNotFound);
  // The five are p0, p1, p2, q1 and the stray row: a delete that finds no follow must not remove
  // any posts.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM discover_follow_posts"), 5);
  ASSERT_TRUE(d_->DeleteFollow(ctx_, "fx"));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM discover_follow_posts WHERE follow_id = 'fx'"), 0);  // every day
  // q1 and the stray row are left, since neither belongs to fx.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM discover_follow_posts"), 2);
  auto miss = d_->GetFollowPost(ctx_, "p1");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), ErrDiscoverFollowPostNotFound);
}

TEST_F(DiscoverTest, FailedReplacementsAndDeletesChangeNothing) {
  Follow("f", "x", "@f", 1);
  ASSERT_TRUE(d_->ReplaceFollowPosts(ctx_, "2025-03-09", "f", {Post("p1", "2025-03-09", "f", nullptr)}));
  ASSERT_TRUE(d_->ReplaceNews(ctx_, "2025-03-09", {News("n1", "2025-03-09", "", nullptr)}));
  // The first p2 can be inserted and the second hits the same id. The failure must undo that
  // insert and also bring back p1, as the list below shows.
  auto posts = d_->ReplaceFollowPosts(ctx_, "2025-03-09", "f",
                                      {Post("p2", "2025-03-09", "f", nullptr), Post("p2", "2025-03-09", "f", nullptr)});
  ASSERT_FALSE(posts);
  EXPECT_TRUE(posts.error().message().starts_with("insert discover follow post p2: "));
  auto news = d_->ReplaceNews(ctx_, "2025-03-09", {News("n2", "2025-03-09", "", nullptr), News("n2", "2025-03-09", "", nullptr)});
  ASSERT_FALSE(news);
  EXPECT_TRUE(news.error().message().starts_with("insert discover news n2: "));
  EXPECT_EQ(IDs(*d_->ListFollowPosts(ctx_, {"2025-03-09", "", ""})), (std::vector<std::string>{"p1"}));
  EXPECT_EQ(IDs(*d_->ListNews(ctx_, {"2025-03-09", ""})), (std::vector<std::string>{"n1"}));

  // The trigger blocks removal of the follow row itself. Its posts must then survive too, which
  // holds only when both deletes share one transaction. "stay" is the text SQLite hands back as
  // the cause.
  raw_.Exec("CREATE TRIGGER fail_follow BEFORE DELETE ON discover_follows BEGIN SELECT RAISE(ABORT, 'stay'); END");
  auto del = d_->DeleteFollow(ctx_, "f");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "delete discover follow f: stay");
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM discover_follow_posts WHERE follow_id = 'f'"), 1);
}

TEST_F(DiscoverTest, DaysOfOnlyTheThreeKinds) {
  // The kind is matched exactly: "Hot" fails by case, "news " by its trailing blank and "hots" by
  // its plural.
  for (const std::string kind : {"Hot", "hots", "", "follows", "news "}) {
    auto d = d_->ListDays(ctx_, kind);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "unknown discover kind " + kit::Quote(kind));
  }
  // A known kind without entries gives an empty list, not an error.
  auto empty = d_->ListDays(ctx_, "news");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(DiscoverTest, ZeroTimesRoundTrip) {
  // No times are set, so both columns start from the zero time. The two are stored differently: an
  // unknown last post as empty text, the creation time as the first day of year 1. Both must read
  // back as zero.
  DiscoverFollow f{.ID = "z", .Platform = "x", .Handle = "@z", .DisplayName = "z"};
  ASSERT_TRUE(d_->CreateFollow(ctx_, f));
  EXPECT_EQ(raw_.Text("SELECT last_post_at || '|' || created_at FROM discover_follows WHERE id = 'z'"),
            "|0001-01-01T00:00:00Z");
  auto g = d_->GetFollow(ctx_, "z");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->CreatedAt.IsZero());
  EXPECT_TRUE(g->LastPostAt.IsZero());
}

}  // namespace
}  // namespace app::store
