// The discover tools over the real discover service and app.db.
#include "app/tool/discover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/discover/service.h"
#include "app/tool/testutil_test.h"

namespace app::tool {
namespace {

// Gives each test its own service and tools, built on the store that the base fixture sets up.
class DiscoverToolsTest : public tooltest::WorkspaceToolTest {
 protected:
  void SetUp() override {
    // Must come first, because store_ is used on the next line.
    WorkspaceToolTest::SetUp();
    auto s = discover::Service::New(store_->Discover());
    // A fatal check, so that SetUp stops before *s reads a result that holds an error.
    ASSERT_TRUE(s) << s.error().message();
    AddApp(DiscoverTools(*s), kDiscoverGroup);
  }
};

TEST_F(DiscoverToolsTest, FollowsAreFoundByIdOrPlatformAndHandleAndMergedOnUpdate) {
  // The store starts with 20 follows, so later counts are relative to that: one successful create
  // makes 21.
  EXPECT_EQ(Ok("ListDiscoverFollows", "")["items"].size(), 20u);
  // No display name is given, to show the fallback to the handle. The time carries an offset:
  // 10:00 at +08:00 is 02:00 UTC.
  kit::JSON f = Ok("CreateDiscoverFollow", R"({"platform":"weibo","handle":"@lin","last_post_at":"2025-03-01T10:00:00+08:00"})");
  EXPECT_EQ(f["display_name"], "@lin");
  EXPECT_EQ(f["last_post_at"], "2025-03-01T02:00:00Z");
  std::string id = f["id"];
  EXPECT_EQ(Err("CreateDiscoverFollow", R"({"platform":"weibo","handle":"@lin"})"),
            Failure("CreateDiscoverFollow", "discover follow already exists"));
  // rfind with position 0 returns 0 only if the message starts with the given text. The rest,
  // which comes from the time parser, is left open.
  EXPECT_EQ(Err("CreateDiscoverFollow", R"({"platform":"weibo","handle":"x","last_post_at":"soon"})")
                .rfind(Failure("CreateDiscoverFollow", "invalid last_post_at: "), 0),
            0u);
  // The two failed creates above must not have added a row.
  EXPECT_EQ(Ok("ListDiscoverFollows", "")["items"].size(), 21u);

  // The pair names an account that doesn't exist, so success proves that follow_id takes
  // precedence.
  EXPECT_EQ(Ok("GetDiscoverFollow", R"({"follow_id":")" + id + R"(","platform":"x","handle":"nobody"})")["id"], id);
  EXPECT_EQ(Ok("GetDiscoverFollow", R"({"platform":"weibo","handle":"@lin"})")["id"], id);
  // The handle is matched exactly, with the leading @ as part of it.
  EXPECT_EQ(Err("GetDiscoverFollow", R"({"platform":"weibo","handle":"lin"})"),
            Failure("GetDiscoverFollow", "discover follow not found"));
  EXPECT_EQ(Err("GetDiscoverFollow", R"({"platform":"weibo"})"), Failure("GetDiscoverFollow", "handle is required"));
  EXPECT_EQ(Err("GetDiscoverFollow", "{}"), Failure("GetDiscoverFollow", "follow_id or platform+handle is required"));

  // The id is unknown as well, yet the missing fields are reported, since that check comes before
  // the lookup.
  EXPECT_EQ(Err("UpdateDiscoverFollow", R"({"follow_id":"nobody"})"),
            Failure("UpdateDiscoverFollow", "at least one field is required to update"));
  // Changes two fields and then reads a third, the post time, to prove that omitted values survive
  // the merge.
  kit::JSON u = Ok("UpdateDiscoverFollow", R"({"follow_id":")" + id + R"(","avatar":"林","url":"https://w/lin"})");
  EXPECT_EQ(u["avatar"], "林");
  EXPECT_EQ(u["last_post_at"], "2025-03-01T02:00:00Z");
  // Empty strings act as values: the time and the avatar are cleared, and the display name returns
  // to the handle. The url was not sent and stays.
  kit::JSON cleared = Ok("UpdateDiscoverFollow", R"({"follow_id":")" + id + R"(","last_post_at":"","display_name":"","avatar":""})");
  EXPECT_EQ(cleared["last_post_at"], "");
  EXPECT_EQ(cleared["display_name"], "@lin");
  EXPECT_EQ(cleared["avatar"], "");
  EXPECT_EQ(cleared["url"], "https://w/lin");
  ASSERT_TRUE(Ok("CreateDiscoverFollow", R"({"platform":"weibo","handle":"@other"})").is_object());
  EXPECT_EQ(Err("UpdateDiscoverFollow", R"({"follow_id":")" + id + R"(","handle":"@other"})"),
            Failure("UpdateDiscoverFollow", "discover follow already exists"));
  // A single space counts as given, so it replaces the stored platform and is then refused by the
  // service.
  EXPECT_EQ(Err("UpdateDiscoverFollow", R"({"follow_id":")" + id + R"(","platform":" "})"),
            Failure("UpdateDiscoverFollow", "platform is required"));

  // The id is sent with a space on both sides, and still the row is found and echoed without them.
  // OkText compares the exact JSON, whose keys are sorted by name.
  EXPECT_EQ(OkText("DeleteDiscoverFollow", R"({"follow_id":" )" + id + R"( "})"),
            R"({"follow_id":")" + id + R"(","ok":true})");
  EXPECT_EQ(Err("DeleteDiscoverFollow", R"({"follow_id":")" + id + R"("})"),
            Failure("DeleteDiscoverFollow", "discover follow not found"));
}

TEST_F(DiscoverToolsTest, ReplaceWritesAWholeDayOfOneScope) {
  // A fragment without braces, which the calls below join with their own fields.
  std::string day = R"("day":"2025-03-01")";
  // Omitted and null lists must both fail, as only an explicit empty array may clear a day.
  EXPECT_EQ(Err("ReplaceDiscoverHots", "{" + day + R"(,"platform":"x"})"), Failure("ReplaceDiscoverHots", "items is required"));
  EXPECT_EQ(Err("ReplaceDiscoverHots", "{" + day + R"(,"platform":"x","items":null})"),
            Failure("ReplaceDiscoverHots", "items is required"));
  EXPECT_EQ(Err("ReplaceDiscoverHots", R"({"platform":"x","items":[]})"), Failure("ReplaceDiscoverHots", "day is required"));
  EXPECT_EQ(Err("ReplaceDiscoverHots", "{" + day + R"(,"items":[]})"), Failure("ReplaceDiscoverHots", "platform is required"));

  kit::JSON three = Ok("ReplaceDiscoverHots", "{" + day + R"(,"platform":"x","items":[{"title":"a"},{"title":"b"},{"title":"c"}]})");
  std::vector<int> ranks;
  for (const auto& h : three["items"]) ranks.push_back(h["rank"]);
  EXPECT_EQ(ranks, (std::vector<int>{1, 2, 3}));
  // With no fetched_at sent, the service uses the moment of creation.
  EXPECT_EQ(three["items"][0]["fetched_at"], three["items"][0]["created_at"]);
  // A second platform on the same day, to show later that replacing x leaves weibo's row in place.
  ASSERT_TRUE(Ok("ReplaceDiscoverHots", "{" + day + R"(,"platform":"weibo","items":[{"title":"w"}]})").is_object());
  // Mixes given ranks with a zero. The zero is filled in from the position, the second, so q sorts
  // ahead of the two items ranked 5; the order of those two is not asserted.
  kit::JSON mixed = Ok("ReplaceDiscoverHots", "{" + day + R"(,"platform":"x","items":[{"rank":5,"title":"p"},{"rank":0,"title":"q"},)"
                                                     R"({"rank":5,"title":"r","fetched_at":"2025-03-01T08:00:00+08:00"}]})");
  EXPECT_EQ(mixed["items"][2]["fetched_at"], "2025-03-01T00:00:00Z");
  kit::JSON listed = Ok("ListDiscoverHots", "{" + day + R"(,"platform":"x"})");
  std::vector<std::string> titles;
  for (const auto& h : listed["items"]) titles.push_back(h["title"]);
  EXPECT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0], "q");
  // Without a platform the count is 3 rows for x plus 1 for weibo.
  EXPECT_EQ(Ok("ListDiscoverHots", "{" + day + "}")["items"].size(), 4u);
  // One character over the limit of 200, in the second item, hence index 1.
  EXPECT_EQ(Err("ReplaceDiscoverHots", "{" + day + R"(,"platform":"x","items":[{"title":"ok"},{"title":")" +
                                           std::string(201, 't') + R"("}]})"),
            Failure("ReplaceDiscoverHots", "hot 1: title must be at most 200 characters"));
  EXPECT_EQ(Err("ReplaceDiscoverHots", "{" + day + R"(,"platform":"x","items":[{"title":"t","fetched_at":"later"}]})")
                .rfind(Failure("ReplaceDiscoverHots", "items[0]: invalid fetched_at: "), 0),
            0u);
  // Both failed replacements must have left the earlier three rows untouched.
  EXPECT_EQ(Ok("ListDiscoverHots", "{" + day + R"(,"platform":"x"})")["items"].size(), 3u);
  kit::JSON none = Ok("ReplaceDiscoverHots", "{" + day + R"(,"platform":"x","items":[]})");
  EXPECT_EQ(none["items"], kit::JSON::array());
  EXPECT_EQ(OkText("ListDiscoverHots", R"({"day":"2025-03-02"})"), R"({"day":"2025-03-02","items":[],"platform":""})");
  // Month and day need two digits, so 2025-3-1 is refused rather than read as 2025-03-01.
  EXPECT_EQ(Err("ListDiscoverHots", R"({"day":"2025-3-1"})").rfind(Failure("ListDiscoverHots", "parse discover day \"2025-3-1\": "), 0),
            0u);
  // x was cleared above, so the only row left for the day is weibo's.
  std::string hot = Ok("ListDiscoverHots", "{" + day + "}")["items"][0]["id"];
  EXPECT_EQ(Ok("GetDiscoverHot", R"({"hot_id":")" + hot + R"("})")["platform"], "weibo");
  EXPECT_EQ(Err("GetDiscoverHot", R"({"hot_id":"nope"})"), Failure("GetDiscoverHot", "discover hot not found"));
  EXPECT_EQ(Err("GetDiscoverHot", "{}"), Failure("GetDiscoverHot", "hot_id is required"));

  // News: the whole day, every region; an item fault before the day's.
  ASSERT_TRUE(Ok("ReplaceDiscoverNews", "{" + day + R"(,"items":[{"source":"R","title":"a","region":"欧洲"},{"source":"R","title":"b","region":"全球"}]})").is_object());
  // One item replaces the earlier two, including the one from another region, which the two counts
  // below confirm.
  kit::JSON news = Ok("ReplaceDiscoverNews", "{" + day + R"(,"items":[{"source":"R","title":"c","region":"全球","published_at":"2025-03-01T00:00:00Z"}]})");
  EXPECT_EQ(news["items"][0]["published_at"], "2025-03-01T00:00:00Z");
  EXPECT_EQ(Ok("ListDiscoverNews", "{" + day + "}")["items"].size(), 1u);
  EXPECT_EQ(Ok("ListDiscoverNews", "{" + day + R"(,"region":"欧洲"})")["items"].size(), 0u);
  EXPECT_EQ(Err("ReplaceDiscoverNews", R"({"day":"bad","items":[{"title":"t"}]})"),
            Failure("ReplaceDiscoverNews", "news 0: source is required"));
  EXPECT_EQ(Err("ReplaceDiscoverNews", "{" + day + R"(,"items":[{"source":"s","title":"t","published_at":"x"}]})")
                .rfind(Failure("ReplaceDiscoverNews", "items[0]: invalid published_at: "), 0),
            0u);

  // Posts: one follow's day; the follow must exist.
  std::string follow = Ok("CreateDiscoverFollow", R"({"platform":"x","handle":"@p"})")["id"];
  // The account is checked even though the list is empty.
  EXPECT_EQ(Err("ReplaceDiscoverFollowPosts", "{" + day + R"(,"follow_id":"missing","items":[]})"),
            Failure("ReplaceDiscoverFollowPosts", "discover follow not found"));
  kit::JSON posts = Ok("ReplaceDiscoverFollowPosts", "{" + day + R"(,"follow_id":")" + follow + R"(","items":[{"text":"<p>hi</p>"}]})");
  EXPECT_EQ(posts["follow_id"], follow);
  kit::JSON listed_posts = Ok("ListDiscoverFollowPosts", "{" + day + R"(,"platform":"x"})");
  ASSERT_EQ(listed_posts["items"].size(), 1u);
  EXPECT_EQ(listed_posts["items"][0]["text"], "<p>hi</p>");
  // The platform filter is compared as typed, so a leading space finds nothing.
  EXPECT_EQ(Ok("ListDiscoverFollowPosts", "{" + day + R"(,"platform":" x"})")["items"].size(), 0u);

  // The kind, by contrast, may have outer spaces.
  kit::JSON days = Ok("ListDiscoverDays", R"({"kind":" follow "})");
  EXPECT_EQ(days["kind"], "follow");
  EXPECT_EQ(days["days"], kit::JSON::array({"2025-03-01"}));
  EXPECT_EQ(Err("ListDiscoverDays", R"({"kind":"Hot"})"), Failure("ListDiscoverDays", "unknown discover kind \"Hot\""));
  EXPECT_EQ(Err("ListDiscoverDays", "{}"), Failure("ListDiscoverDays", "kind is required"));
  // Deleting the account also removes its posts, so the day vanishes from the follow kind.
  ASSERT_TRUE(Ok("DeleteDiscoverFollow", R"({"follow_id":")" + follow + R"("})").is_object());
  EXPECT_EQ(Ok("ListDiscoverDays", R"({"kind":"follow"})")["days"], kit::JSON::array());
}

}  // namespace
}  // namespace app::tool
