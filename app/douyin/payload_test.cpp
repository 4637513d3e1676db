#include "app/douyin/payload.h"

#include <gtest/gtest.h>

#include <string>

#include "app/douyin/compact.h"
#include "app/douyin/gateway.h"
#include "kit/json.h"

namespace app::douyin {
namespace {

std::string Must(const kit::Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : "";
}

std::string ErrOf(const kit::Result<std::string>& r) { return r ? "" : r.error().message(); }

TEST(AnalysisPayload, OptionalPartsTellAbsentEmptyAndPresent) {
  struct Case {
    const char* name;
    kit::Result<std::string> (*encode)(std::string_view);
    std::string in, want;
  } cases[] = {
      {"blank core", encodeOptionalCore, "  ", "null"},
      {"null core", encodeOptionalCore, " null ", "null"},
      {"marker with members", encodeOptionalCore, R"({"empty":true,"kpis":[]})", R"({"empty":true})"},
      {"not empty", encodeOptionalCore, R"({"empty":false})", R"({"kpis":[],"chart":[]})"},
      {"core drops unknown keys", encodeOptionalCore, R"({"chart":[{"month":2,"x":1,"name":"播放"}]})",
       R"({"kpis":[],"chart":[{"name":"播放","week":0,"month":2}]})"},
      {"similar list filled", encodeOptionalSimilar, "{}", R"({"list":[]})"},
      {"trend keeps order", encodeOptionalTrend, R"({"newFansChange":0.5,"days":30})",
       R"({"days":30,"newFans":0,"newFansChange":0.5,"newLikes":0,"newLikesChange":0,"newPosts":0,)"
       R"("newPostsChange":0,"newComments":0,"newCommentsChange":0,"newShares":0,"newSharesChange":0,)"
       R"("avgFans":0,"avgFansChange":0,"avgLikes":0,"avgLikesChange":0,"avgComments":0,"avgCommentsChange":0,)"
       R"("avgShares":0,"avgSharesChange":0})"},
      {"marker as a string is no marker", encodeOptionalSimilar, R"({"empty":"yes"})", R"({"list":[]})"},
      {"not an object", encodeOptionalSimilar, "[]", ""},
  };
  for (const auto& c : cases) {
    auto got = c.encode(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    EXPECT_EQ(Must(got), c.want) << c.name;
  }
  auto fans = encodeOptionalFans(R"({"gender":[{"name":"男","value":0.6}]})");
  auto v = kit::ParseOrderedJSON(Must(fans));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 18u);
  EXPECT_EQ(v->begin().key(), "gender");
  EXPECT_EQ((*v)["secondTagTgi"], kit::OrderedJSON::array());
}

TEST(AnalysisPayload, WrongTypesAndBadTextFailTheirPart) {
  EXPECT_EQ(ErrOf(encodeOptionalCore("[1]")).rfind("decode core: ", 0), 0u);
  EXPECT_EQ(ErrOf(encodeOptionalFans(R"({"gender":"x"})")).rfind("decode fans: ", 0), 0u);
  EXPECT_EQ(ErrOf(encodeOptionalTrend(R"({"days":1.5})")).rfind("decode trend compare: ", 0), 0u);
  EXPECT_EQ(ErrOf(encodeOptionalSimilar(R"({"list":[{"followers":"1"}]})")).rfind("decode similar: ", 0), 0u);
  // Deep nesting is refused before any walk.
  std::string deep(100000, '[');
  EXPECT_FALSE(encodeOptionalCore(deep));
  EXPECT_FALSE(decodeAuthor(deep));
}

TEST(AnalysisPayload, AuthorNeedsItsSecUIDAndGetsLabels) {
  auto a = decodeAuthor(R"({"secUid":"  MS4w  ","follower":3,"extra":1})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)["secUid"], "MS4w");
  EXPECT_EQ((*a)["labels"], kit::OrderedJSON::array());
  EXPECT_FALSE(a->contains("extra"));
  EXPECT_EQ(a->begin().key(), "uid");

  auto blank = decodeAuthor(R"({"secUid":"   "})");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "secUid is required");
  auto absent = decodeAuthor("");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message().rfind("decode author: ", 0), 0u);
  EXPECT_FALSE(decodeAuthor(R"({"secUid":"x","follower":1.5})"));
}

TEST(AnalysisPayload, WorksAreCheckedInOrder) {
  auto none = decodeVideos("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(encodeVideos(*none), "[]");
  auto null = decodeVideos("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());

  auto blank = decodeVideos(R"([{"awemeId":"1"},{"awemeId":" "}])");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "awemeId is required");

  auto bad_author = decodeVideos(R"([{"awemeId":" 7 ","author":{"secUid":""}}])");
  ASSERT_FALSE(bad_author);
  EXPECT_EQ(bad_author.error().message(), "video 7 author: secUid is required");

  auto ok = decodeVideos(R"([{"awemeId":" 7 ","stats":{"play":5}}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(encodeVideos(*ok),
            R"([{"awemeId":"7","desc":"","cover":"","playUrl":"","awemeType":0,"imageCount":0,"images":[],)"
            R"("createTime":0,"duration":0,"stats":{"play":5,"digg":0,"comment":0,"share":0,"collect":0}}])");
}

TEST(AnalysisPayload, DetailsAreNormalisedPerPresentPart) {
  EXPECT_EQ(Must(encodeOptionalDetails(" null ")), "{}");
  auto bad = encodeOptionalDetails(R"({"k1":{"video":{"awemeId":" "}}})");
  EXPECT_EQ(ErrOf(bad), "details k1 awemeId is required");
  auto author = encodeOptionalDetails(R"({"k1":{"video":{"awemeId":"7","author":{}}}})");
  EXPECT_EQ(ErrOf(author), "details k1 author: secUid is required");

  auto ok = encodeOptionalDetails(R"({"7":{"video":{"awemeId":" 7"},"index":{},"aweme":{"ratio":"9:16"}}})");
  auto v = kit::ParseOrderedJSON(Must(ok));
  ASSERT_TRUE(v);
  const auto& d = (*v)["7"];
  EXPECT_EQ(d["video"]["awemeId"], "7");
  EXPECT_TRUE(d["video"]["images"].is_null());  // not a normalised list here
  EXPECT_EQ(d["index"]["counts"], kit::OrderedJSON::array());
  EXPECT_FALSE(d["index"].contains("empty"));
  EXPECT_TRUE(d["audience"].is_null());
  EXPECT_TRUE(d["compare"].is_null());
  EXPECT_EQ(d["aweme"]["hashtags"], kit::OrderedJSON::array());
  EXPECT_TRUE(d["aweme"]["music"].is_null());
  EXPECT_FALSE(encodeOptionalDetails("[]"));
}

TEST(AnalysisPayload, DetailCoversFollowTheirWorkThenTheirKey) {
  auto works = decodeVideos(R"([{"awemeId":"a","cover":"/api/douyin/media/u/a.jpg"},
                                {"awemeId":"b","cover":"/api/douyin/media/u/b.png"}])");
  ASSERT_TRUE(works);
  auto patched = patchDetailCovers(
      R"({"a":{"video":{"awemeId":"a","cover":"http://x/a"}},"b":{"video":{"awemeId":"zz","cover":"http://x/b"}},
          "c":{"video":{"awemeId":"c","cover":"http://x/c"}}})",
      *works);
  auto v = kit::ParseJSON(Must(patched));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"]["video"]["cover"], "/api/douyin/media/u/a.jpg");
  EXPECT_EQ((*v)["b"]["video"]["cover"], "/api/douyin/media/u/b.png");
  EXPECT_EQ((*v)["c"]["video"]["cover"], "http://x/c");
  EXPECT_EQ(Must(patchDetailCovers(" null", *works)), " null");
  EXPECT_EQ(ErrOf(patchDetailCovers("7", *works)).rfind("decode details for media: ", 0), 0u);
}

TEST(VideoInfo, ReaderNeedsAWorkAndPrefersTheExtraMusic) {
  auto missing = DecodeVideoInfo(R"({"extra":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "video_info missing awemeId");
  auto v = DecodeVideoInfo(R"({"video":{"awemeId":"7","playUrl":"http://cdn/v.mp4"}})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["images"], kit::OrderedJSON::array());

  struct Case {
    const char* body;
    const char* want;  // the address, or the error
  } cases[] = {
      {R"({"video":{"music":{"playUrl":"http://v"}},"extra":{"music":{"playUrl":" http://e "}}})", "http://e"},
      {R"({"video":{"music":{"playUrl":"http://v"}},"extra":{"music":null}})", "http://v"},
      {R"({"video":{"music":{"playUrl":"http://v"}}})", "http://v"},
      {R"({"video":{"music":{"playUrl":" "}},"extra":{"music":{"playUrl":""}}})",
       "video_info missing extra.music.playUrl"},
      {R"({"video":[]})", "decode video_info extra: "},
  };
  for (const auto& c : cases) {
    auto got = MusicPlayURLFromVideoInfo(c.body);
    std::string text = got ? *got : got.error().message();
    EXPECT_EQ(text.rfind(c.want, 0), 0u) << c.body << " gave " << text;
  }
}

TEST(GatewayRules, RefreshIsStrippedAndCountsOnlyAsOne) {
  struct Case {
    Query in;
    bool refresh;
  } cases[] = {
      {{{"refresh", {" 1 "}}, {"board_type", {"0"}}}, true},
      {{{"refresh", {"true"}}}, false},
      {{{"refresh", {"01"}}}, false},
      {{{"refresh", {"0", "1"}}}, false},
      {{{"Refresh", {"1"}}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto [q, refresh] = stripRefreshQuery(c.in);
    EXPECT_EQ(refresh, c.refresh);
    EXPECT_FALSE(q.contains("refresh"));
    EXPECT_EQ(q.size(), c.in.size() - (c.in.contains("refresh") ? 1 : 0));
  }
  for (auto a : {"video_info", "hot_search_board", "a_1"}) EXPECT_TRUE(ValidAction(a)) << a;
  for (auto a : {"", "Video", "video-info", "v/../x", "v i"}) EXPECT_FALSE(ValidAction(a)) << a;
}

TEST(GatewayRules, AnEntryIsFreshBelowAnHourAndBelowStatus300) {
  kit::Time now = kit::Now();
  auto at = [&](int minutes, int64_t status) {
    return store::DouyinHotCache{"k", "{}", status, now.Add(-std::chrono::minutes(minutes))};
  };
  EXPECT_TRUE(HotCacheFresh(at(59, 200), now));
  EXPECT_FALSE(HotCacheFresh(at(60, 200), now));
  EXPECT_FALSE(HotCacheFresh(at(1, 300), now));
  EXPECT_TRUE(HotCacheFresh(at(0, 299), now));
}

TEST(CompactForms, LeaveOutBlanksZerosAndMediaAddresses) {
  auto item = ReadLayoutText(R"({"word":"  ","heat":0,"cover":"http://c","eventTime":0,"mark":" 热 "})",
                             Layout::kHotItem);
  ASSERT_TRUE(item);
  EXPECT_EQ(kit::Dump(compactHotItem(*item)), R"({"comment":0,"heat":0,"mark":"热","play":0})");

  auto author = decodeAuthor(R"({"secUid":"s","nickname":" ","avatar":"http://a","labels":[" ","  美食 "],
                                 "gender":1})");
  ASSERT_TRUE(author);
  kit::JSON a = compactAuthor(*author);
  EXPECT_FALSE(a.contains("nickname"));
  EXPECT_FALSE(a.contains("avatar"));
  EXPECT_EQ(a["labels"], kit::JSON::array({"美食"}));
  EXPECT_EQ(a["gender"], 1);
  EXPECT_FALSE(a.contains("user_age"));
  EXPECT_EQ(a["follower"], 0);
  auto only_blank = decodeAuthor(R"({"secUid":"s","labels":[" ",""]})");
  EXPECT_FALSE(compactAuthor(*only_blank).contains("labels"));

  auto works = decodeVideos(R"([{"awemeId":"1","awemeType":68},{"awemeId":"2","awemeType":4},
                                {"awemeId":"3","imageCount":2,"playUrl":"http://p","cover":"http://c"}])");
  ASSERT_TRUE(works);
  EXPECT_EQ(compactWork((*works)[0])["kind"], "images");
  EXPECT_EQ(compactWork((*works)[1])["kind"], "video");
  kit::JSON third = compactWork((*works)[2]);
  EXPECT_EQ(third["kind"], "images");
  EXPECT_EQ(third["image_count"], 2);
  EXPECT_EQ(kit::Dump(third).find("http"), std::string::npos);

  auto users = ReadLayoutText(R"({"list":[{"userId":" u1 ","avatar":"http://a","awemeUrl":"http://w","rank":3}]})",
                              Layout::kSimilar);
  ASSERT_TRUE(users);
  EXPECT_EQ(kit::Dump(compactSearchUser((*users)["list"][0])),
            R"({"followers":0,"likes":0,"rank":3,"user_id":"u1","works":0})");
}

}  // namespace
}  // namespace app::douyin
