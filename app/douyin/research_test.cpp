// The research half of the Douyin service against the fake account service
// and a real app.db: the gateway with its hot-list cache, the live lists,
// saved analyses with their media cache, the agents' queries and copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/douyin/media.h"
#include "app/douyin/payload.h"
#include "app/douyin/research_rig_test.h"
#include "internal/shopauth/wire.h"
#include "kit/json.h"

namespace app::douyin {
namespace {

namespace fs = std::filesystem;
using testrig::fa::Reply;
using Nl = nlohmann::json;

// Runs the gateway, the saved analyses, the queries on them and the extracted copies end to end. A
// test prepares replies on the fake server, calls a service through svc_ and compares the answer
// with stored rows, files on disk or the journal of requests. The fixtures build on the rig, so
// tests share no rows, files or requests with each other. Time stands still unless a test advances
// the rig's clock, which makes cache ages and row stamps exact. Many error texts are compared word
// for word, so rewording one in a service breaks a test here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GatewayTest : public testrig::Rig {
 protected:
  // Counts what reached the fake, so an answer served from the cache leaves the number as it was.
  size_t CallCount(const std::string& action) { return Calls("douyin", action).size(); }
};

TEST_F(GatewayTest, HotListsAreServedFromTheCacheWithinTheHour) {
  gw_->Set("douyin", "hot_search_board", Reply::JSON(200, {{"trending", {{{"word", "一"}}}}}));
  auto first = svc_.gateway->Call(ctx_, "GET", "hot_search_board", {{"board_type", {"0"}}}, "");
  ASSERT_TRUE(first.ok()) << first.error->message();
  EXPECT_EQ(first.status, 200);
  // Another query within the hour: the key is the action alone.
  auto second = svc_.gateway->Call(ctx_, " get ", " hot_search_board ", {{"board_type", {"2"}}}, "");
  // The method came padded and in lower case and the action padded; both are normalised before the
  // lookup, or this call would have missed the entry.
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(CallCount("hot_search_board"), 1u);

  // refresh=1 goes upstream without the parameter and rewrites the entry.
  gw_->Set("douyin", "hot_search_board", Reply::JSON(200, {{"trending", {{{"word", "二"}}}}}));
  // The fake's reply has just been changed, so a body equal to the first one would mean that the
  // cache had answered.
  auto fresh = svc_.gateway->Call(ctx_, "GET", "hot_search_board", {{"refresh", {"1"}}, {"board_type", {"0"}}}, "");
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh.body, first.body);
  auto calls = Calls("douyin", "hot_search_board");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].query, "board_type=0");
  // Sent without refresh and still given the second body: the refresh has replaced the entry, not
  // merely gone around it.
  EXPECT_EQ(svc_.gateway->Call(ctx_, "GET", "hot_search_board", {}, "").body, fresh.body);

  // refresh=true is no refresh, yet never goes upstream either.
  auto word = svc_.gateway->Call(ctx_, "GET", "video_info", {{"refresh", {"true"}}, {"aweme_id", {"7"}}}, "");
  ASSERT_TRUE(word.ok());
  EXPECT_EQ(Calls("douyin", "video_info").back().query, "aweme_id=7");
}

TEST_F(GatewayTest, AFailedHotListIsNeitherCachedNorAnsweredFromTheOldEntry) {
  auto cache = store_->DouyinHotCache();
  // The clock does not move in this test; the entry gets its age from a back-dated stamp, here 61
  // minutes and so past the hour.
  ASSERT_TRUE(cache->Upsert(ctx_, {"realtime_hot_topics", R"({"list":["old"]})", 200,
                                   clock_->Now().Add(-std::chrono::minutes(61))}));
  gw_->Set("douyin", "realtime_hot_topics", Reply::Text(502, "bad gateway", "text/plain"));
  auto r = svc_.gateway->Call(ctx_, "GET", "realtime_hot_topics", {}, "");
  // An upstream 502 is not an error of the call: ok() holds, and status and body go to the caller
  // as they came.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "bad gateway");
  auto stored = cache->Get(ctx_, "realtime_hot_topics");
  ASSERT_TRUE(stored);
  // The failed fetch has neither overwritten nor removed the expired row.
  EXPECT_EQ(stored->ResponseJSON, R"({"list":["old"]})");

  // 59 minutes old is served; POST neither reads nor writes the cache.
  ASSERT_TRUE(cache->Upsert(ctx_, {"realtime_hot_topics", R"({"list":[]})", 200,
                                   clock_->Now().Add(-std::chrono::minutes(59))}));
  // The fake would still answer 502, so this body must come from the entry, and the count below
  // stays at 1.
  EXPECT_EQ(svc_.gateway->Call(ctx_, "GET", "realtime_hot_topics", {}, "").body, R"({"list":[]})");
  EXPECT_EQ(CallCount("realtime_hot_topics"), 1u);
  EXPECT_EQ(svc_.gateway->Call(ctx_, "POST", "realtime_hot_topics", {}, "{}").status, 502);
  EXPECT_EQ(CallCount("realtime_hot_topics"), 2u);

  // An upstream 404 of a cached action reaches the caller and stores nothing.
  gw_->Set("douyin", "creator_hot_video_rank", Reply::JSON(404, {{"message", "none"}}));
  EXPECT_EQ(svc_.gateway->Call(ctx_, "GET", "creator_hot_video_rank", {}, "").status, 404);
  EXPECT_FALSE(cache->Get(ctx_, "creator_hot_video_rank"));
}

TEST_F(GatewayTest, AHotListIsFetchedAgainOnceItsHourHasPassed) {
  gw_->Set("douyin", "hot_search_board", Reply::JSON(200, {{"trending", {{{"word", "一"}}}}}));
  ASSERT_TRUE(svc_.gateway->Call(ctx_, "GET", "hot_search_board", {}, "").ok());
  clock_->Advance(std::chrono::minutes(59));
  ASSERT_TRUE(svc_.gateway->Call(ctx_, "GET", "hot_search_board", {}, "").ok());
  EXPECT_EQ(CallCount("hot_search_board"), 1u);
  // Now 59 + 2 = 61 minutes have passed since the fetch. The hit at minute 59 must not renew the
  // stamp, or the entry would be 2 minutes old here and still be served.
  clock_->Advance(std::chrono::minutes(2));
  ASSERT_TRUE(svc_.gateway->Call(ctx_, "GET", "hot_search_board", {}, "").ok());
  EXPECT_EQ(CallCount("hot_search_board"), 2u);
}

// Unlike the method, which is accepted in lower case, the action is not folded: "Video_info" is
// unknown although "video_info" exists. A hyphen or path parts in the action are refused as well.
TEST_F(GatewayTest, MethodAndActionAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string method, action, want;
  } cases[] = {
      {"PUT", "video_info", "method must be GET or POST"},
      {"GET", "Video_info", "unknown action"},
      {"GET", "video-info", "unknown action"},
      {"GET", "../auth/me", "unknown action"},
  };
  for (const auto& c : cases) {
    auto r = svc_.gateway->Call(ctx_, c.method, c.action, {}, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), c.want);
    // No answer came from upstream, so there is no status to report and it stays 0.
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(GatewayTest, AFailingCacheReadFailsTheCallUnlessARefreshSkipsIt) {
  gw_->Set("douyin", "hot_search_board", Reply::JSON(200, {{"trending", Nl::array()}}));
  // A closed store fails on reads and on writes, which lets one test reach both failures.
  ASSERT_TRUE(store_->Close());
  auto read = svc_.gateway->Call(ctx_, "GET", "hot_search_board", {}, "");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.status, 0);
  // A failed read is not taken for a cache miss: the call ends before anything is sent.
  EXPECT_EQ(CallCount("hot_search_board"), 0u);
  // The refresh goes upstream; the entry it cannot write fails the call.
  auto fresh = svc_.gateway->Call(ctx_, "GET", "hot_search_board", {{"refresh", {"1"}}}, "");
  ASSERT_FALSE(fresh.ok());
  // The fake did answer 200, yet neither that status nor the body is handed out once the write has
  // failed.
  EXPECT_EQ(fresh.status, 0);
  EXPECT_TRUE(fresh.body.empty());
  EXPECT_EQ(CallCount("hot_search_board"), 1u);
}

TEST_F(GatewayTest, WithoutAGatewayEveryCallNeedsTheAccountService) {
  // New succeeds even with a null account service; the failure is reported by the gateway's calls
  // instead.
  auto svc = New(store_->DouyinDownloads(), store_->DouyinAnalyses(), store_->DouyinHotCache(), nullptr,
                 [](const std::string&) { return kit::Status{}; }, dir_.Path("data/downloads"), nullptr);
  ASSERT_TRUE(svc);
  // The gateway pointer is set all the same, so a caller finds out from the error and not from a
  // null check.
  EXPECT_EQ(svc->gateway->Call(ctx_, "GET", "video_info", {}, "").error->message(), "NODE_API_BASE is required");
  EXPECT_EQ(svc->gateway->Hot(ctx_).error->message(), "NODE_API_BASE is required");
  EXPECT_EQ(svc->gateway->HotTopics(ctx_, false).error().message(), "NODE_API_BASE is required");
}

TEST_F(GatewayTest, LiveListsAreCompactAndCommentsPageByTheRepliesCursor) {
  gw_->Set("douyin", "video_comments",
               Reply::JSON(200, {{"list",
                                  {{{"cid", " c1 "},
                                    {"text", "好"},
                                    {"digg", 2},
                                    {"author", {{"secUid", "s"}, {"avatar", "http://a"}, {"nickname", "n"}}}}}},
                                 {"cursor", " 20 "},
                                 {"hasMore", true},
                                 {"total", 100}}));
  auto page = svc_.gateway->VideoComments(ctx_, " 7 ", "", 0);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ((*page)["cursor"], "20");
  EXPECT_EQ((*page)["has_more"], true);
  EXPECT_EQ((*page)["list"][0]["cid"], "c1");
  EXPECT_EQ((*page)["list"][0]["author"]["nickname"], "n");
  // The author went in with an avatar address. Finding no "http" in the whole dump shows that it
  // was left out of the compact answer.
  EXPECT_EQ(kit::Dump(*page).find("http"), std::string::npos);
  // An empty cursor and a count of 0 mean "not given" and are not sent, and the id " 7 " is
  // trimmed. The next call gives both, so both appear in its query.
  EXPECT_EQ(Calls("douyin", "video_comments").back().query, "aweme_id=7");
  ASSERT_TRUE(svc_.gateway->VideoComments(ctx_, "7", " 20 ", 20));
  EXPECT_EQ(Calls("douyin", "video_comments").back().query, "aweme_id=7&count=20&cursor=20");

  gw_->Set("douyin", "video_comments", Reply::JSON(200, {{"list", Nl::array()}, {"total", 3}}));
  auto last = svc_.gateway->VideoComments(ctx_, "7", "20", 0);
  ASSERT_TRUE(last);
  // Without a cursor in the reply the key is absent, not empty. An empty list is still a valid
  // page, whereas a reply with no list at all is the error checked below.
  EXPECT_FALSE(last->contains("cursor"));
  EXPECT_EQ((*last)["total"], 3);
  gw_->Set("douyin", "video_comments", Reply::JSON(200, {{"total", 3}}));
  auto missing = svc_.gateway->VideoComments(ctx_, "7", "", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "decode video_comments: missing list");
  EXPECT_EQ(svc_.gateway->VideoComments(ctx_, "7", "", -1).error().message(), "count must be >= 0");

  // The journal already holds the calls made above, so the count is compared with a snapshot and
  // not with 0.
  size_t before = fake_->RequestCount();
  EXPECT_EQ(svc_.gateway->LookupUsers(ctx_, "   ").error().message(), "user_name is required");
  EXPECT_EQ(fake_->RequestCount(), before);

  gw_->Set("douyin", "creator_hot_video_rank", Reply::Text(502, " upstream down ", "text/plain"));
  // The typed lists differ from Call here: a 502 becomes an error, with the action, the status and
  // the trimmed body in its message.
  auto hot = svc_.gateway->HotCreatorVideos(ctx_, false);
  ASSERT_FALSE(hot);
  EXPECT_EQ(hot.error().message(), "creator_hot_video_rank status 502: upstream down");

  gw_->Set("douyin", "hot_search_board",
               Reply::JSON(200, {{"trending", {{{"word", ""}, {"heat", 1.5}, {"eventTime", 0}}}}, {"search", nullptr}}));
  auto board = svc_.gateway->HotSearch(ctx_, true);
  ASSERT_TRUE(board) << board.error().message();
  // Shows the compaction on one entry: the empty word and the eventTime of 0 disappear, heat keeps
  // its 1.5, and comment and play, which the reply lacks, become 0. A null search list turns into
  // an empty one, so a reader can loop over it without a check.
  EXPECT_EQ(kit::Dump(*board), R"({"search":[],"trending":[{"comment":0,"heat":1.5,"play":0}]})");
  // The call names no board; HotSearch supplies board_type=0 itself.
  EXPECT_EQ(Calls("douyin", "hot_search_board").back().query, "board_type=0");
}

TEST_F(GatewayTest, WithoutALoginTheGatewayAnswers401AndSendsNothing) {
  ASSERT_TRUE(shop_->Logout());
  // Clears anything the logout sent, or the count of 0 at the end could not be relied on.
  fake_->ClearJournal();
  auto r = svc_.gateway->Call(ctx_, "GET", "video_info", {}, "");
  ASSERT_FALSE(r.ok());
  // The 401 is produced on this side: it arrives as an APIError inside r.error, and the count
  // below shows that the server was not asked.
  auto api = internal::shopauth::AsAPIError(*r.error);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(r.error->message(), "未登录");
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

class AnalysisTest : public testrig::Rig {
 protected:
  // Builds the input for the account MS4w.user. The share address and the secUid are padded on
  // purpose, so that saves have to trim them. With works = 3 and the prefix "c", the works are "0"
  // to "2" and work 2 gets the fake's /media/c2 as its cover; with an empty prefix the covers are
  // empty. With works = 0, Videos is left unset.
  DouyinAnalysisInput Input(const std::string& avatar, int works = 0, const std::string& cover_prefix = "") {
    DouyinAnalysisInput in;
    in.ShareURL = " https://v.douyin.com/x ";
    in.Author = Nl{{"secUid", " MS4w.user "}, {"nickname", "小店"}, {"avatar", avatar}}.dump();
    Nl videos = Nl::array();
    for (int i = 0; i < works; ++i) {
      videos.push_back({{"awemeId", std::to_string(i)},
                        {"cover", cover_prefix.empty() ? "" : MediaURL(cover_prefix + std::to_string(i))}});
    }
    if (works > 0) in.Videos = videos.dump();
    return in;
  }
};

TEST_F(AnalysisTest, ASecondSaveKeepsIdAndCreationAndTheAvatarIsCachedLocally) {
  Picture("avatar.webp", "WEBPDATA", "image/webp; charset=binary");
  auto in = Input(MediaURL("avatar.webp"));
  in.Similar = R"({"list":[{"userId":"u2","name":"对标"}]})";
  auto first = svc_.analyses->SaveAnalysis(ctx_, in);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->SecUID, "MS4w.user");
  EXPECT_EQ(first->ShareURL, "https://v.douyin.com/x");
  auto author = kit::ParseJSON(first->AuthorJSON);
  // The stored row no longer holds the fake's address but a local one, made of /api/douyin/media/,
  // the trimmed secUid and the file name. The same last two parts locate the file under
  // MediaRoot().
  EXPECT_EQ((*author)["avatar"], "/api/douyin/media/MS4w.user/avatar.webp");
  EXPECT_EQ(ReadAll(MediaRoot() + "/MS4w.user/avatar.webp"), "WEBPDATA");
  auto req = fake_->RequestsTo("/media/avatar.webp");
  ASSERT_EQ(req.size(), 1u);
  // This is the referer that the rig passed to New in its MediaOptions.
  EXPECT_EQ(req[0].Header("Referer"), "https://douyin.test/");
  EXPECT_NE(req[0].Header("User-Agent").value_or("").find("Chrome/122.0.0.0"), std::string::npos);

  // The cached avatar is not fetched again; an absent similar part keeps
  // the stored one, an absent core part stores null.
  DouyinAnalysisInput again = Input((*author)["avatar"].get<std::string>());
  again.Core = R"({"kpis":[{"name":"播放","week":1}]})";
  // Without this step both saves would carry the same stamp and the comparison of UpdatedAt below
  // would fail.
  clock_->Advance(std::chrono::seconds(1));
  auto second = svc_.analyses->SaveAnalysis(ctx_, again);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);
  // Still 1, because the avatar handed in was the local address from the first save, which needs
  // no download.
  EXPECT_EQ(fake_->RequestsTo("/media/avatar.webp").size(), 1u);
  auto stored = svc_.analyses->GetAnalysis(ctx_, "MS4w.user");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->ID, first->ID);
  EXPECT_NE(stored->SimilarJSON.find("对标"), std::string::npos);
  // Neither save gave this part, and it is stored as the text "null", not as an empty string.
  EXPECT_EQ(stored->TrendCompareJSON, "null");

  DouyinAnalysisInput cleared = again;
  // The text "null" clears the stored part, whereas leaving Similar unset, as in the second save,
  // keeps it. The two must stay distinct, or a save that lacks the part would wipe it.
  cleared.Similar = "null";
  cleared.Core = "";
  ASSERT_TRUE(svc_.analyses->SaveAnalysis(ctx_, cleared));
  stored = svc_.analyses->GetAnalysis(ctx_, first->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SimilarJSON, "null");
  EXPECT_EQ(stored->CoreJSON, "null");

  // GetAnalysis finds a row by its id or by its secUid, but DeleteAnalysis answers "not found" for
  // the secUid. The call below succeeds with the id, which may be padded.
  EXPECT_TRUE(kit::Is(svc_.analyses->DeleteAnalysis(ctx_, "MS4w.user").error(), store::ErrDouyinAnalysisNotFound));
  ASSERT_TRUE(svc_.analyses->DeleteAnalysis(ctx_, " " + first->ID + " "));
  EXPECT_TRUE(kit::Is(svc_.analyses->GetAnalysis(ctx_, first->ID).error(), store::ErrDouyinAnalysisNotFound));
}

TEST_F(AnalysisTest, CoversFetchedAtOnceLandAsIfFetchedOneByOne) {
  // Later covers answer sooner, so the fetches finish out of order.
  const int kWorks = 9;
  for (int i = 0; i < kWorks; ++i) {
    // The delay is (9 - i) * 20 ms, so cover 0 takes 180 ms and cover 8 takes 20 ms.
    Picture("c" + std::to_string(i), "cover-" + std::to_string(i), i % 2 ? "image/png" : "image/jpeg",
            (kWorks - i) * 20);
  }
  Picture("a.gif", "GIF", "image/gif");
  auto in = Input(MediaURL("a.gif"), kWorks, "c");
  // Work 3 also appears in the details, with a cover address of its own that differs from the one
  // in the videos.
  in.Details = Nl{{"3", {{"video", {{"awemeId", "3"}, {"cover", "http://old"}}}}}}.dump();
  auto saved = svc_.analyses->SaveAnalysis(ctx_, in);
  ASSERT_TRUE(saved) << saved.error().message();
  auto videos = decodeVideos(saved->VideosJSON);
  ASSERT_TRUE(videos);
  for (int i = 0; i < kWorks; ++i) {
    // The addresses c0, c1 and so on have no extension, so the one in the file name has to come
    // from the content type: odd works are PNG, even ones JPEG.
    std::string ext = i % 2 ? ".png" : ".jpg";
    EXPECT_EQ((*videos)[i]["cover"], "/api/douyin/media/MS4w.user/" + std::to_string(i) + ext);
    EXPECT_EQ(ReadAll(MediaRoot() + "/MS4w.user/" + std::to_string(i) + ext), "cover-" + std::to_string(i));
  }
  auto details = kit::ParseJSON(saved->DetailsJSON);
  EXPECT_EQ((*details)["3"]["video"]["cover"], "/api/douyin/media/MS4w.user/3.png");
  // Nothing but the final files is left in the folder.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(MediaRoot() + "/MS4w.user")) {
    EXPECT_EQ(e.path().string().find(".XXXXXX"), std::string::npos);
    ++files;
  }
  // Nine covers and one avatar make 10 files.
  EXPECT_EQ(files, static_cast<size_t>(kWorks) + 1);
}

TEST_F(AnalysisTest, AFailedCoverEndsTheSaveWithTheEarlierImagesInPlace) {
  Picture("a.jpg", "A", "image/jpeg");
  // Cover 2 answers 404 at once while the others take 50 ms, so the failure can be known before
  // covers 0 and 1 have arrived.
  for (int i = 0; i < 6; ++i) Picture("c" + std::to_string(i), "C", "image/jpeg", i == 2 ? 0 : 50, i == 2 ? 404 : 200);
  auto saved = svc_.analyses->SaveAnalysis(ctx_, Input(MediaURL("a.jpg"), 6, "c"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "cache video cover 2: download image status 404");
  EXPECT_TRUE(fs::exists(MediaRoot() + "/MS4w.user/avatar.jpg"));
  // Covers are put in place in list order, whatever order the replies come in. Cover 1 stands
  // before the failed one and is kept; cover 3 comes after it and must not appear, even if its
  // bytes were already there.
  EXPECT_TRUE(fs::exists(MediaRoot() + "/MS4w.user/1.jpg"));
  EXPECT_FALSE(fs::exists(MediaRoot() + "/MS4w.user/3.jpg"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(MediaRoot() + "/MS4w.user")) ++files;
  EXPECT_EQ(files, 3u);  // avatar, 0 and 1: no temporary file stays
  // The images are dealt with before the row is written, so a failed cover leaves files behind but
  // no analysis.
  EXPECT_TRUE(kit::Is(svc_.analyses->GetAnalysis(ctx_, "MS4w.user").error(), store::ErrDouyinAnalysisNotFound));
}

TEST_F(AnalysisTest, AvatarAddressesThatAreNotFetched) {
  struct Case {
    std::string avatar, want;
  } cases[] = {
      {"", ""},
      {"  /api/douyin/media/x/avatar.jpg ", "/api/douyin/media/x/avatar.jpg"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"ftp://host/a.jpg", "ftp://host/a.jpg"},
  };
  // Each of these is stored as given, apart from the trimming of outer blanks. The save succeeds,
  // and the checks after the loop show that nothing was requested and that not even the media
  // folder was made.
  for (const auto& c : cases) {
    auto saved = svc_.analyses->SaveAnalysis(ctx_, Input(c.avatar));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ((*kit::ParseJSON(saved->AuthorJSON))["avatar"], c.want) << c.avatar;
  }
  EXPECT_EQ(fake_->RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(MediaRoot()));

  DouyinAnalysisInput bad = Input("HTTP://127.0.0.1:1/a.jpg");
  bad.Author = Nl{{"secUid", "用户"}, {"avatar", "HTTP://127.0.0.1:1/a.jpg"}}.dump();
  auto refused = svc_.analyses->SaveAnalysis(ctx_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cache author avatar: invalid media name \"用户\"");
}

TEST_F(AnalysisTest, TwoSavesOfOneAccountLeaveOneWholeImage) {
  // Each image is one letter repeated 1,048,576 times, so a mixed or shortened file would equal
  // neither of them.
  std::string big_a(1 << 20, 'a'), big_b(1 << 20, 'b');
  Picture("a.jpg", big_a, "image/jpeg", 30);
  Picture("b.jpg", big_b, "image/jpeg", 30);
  // Both saves aim at the same avatar.jpg, and the 30 ms delay on each reply helps them overlap.
  std::thread t([&] { (void)svc_.analyses->SaveAnalysis(ctx_, Input(MediaURL("a.jpg"))); });
  (void)svc_.analyses->SaveAnalysis(ctx_, Input(MediaURL("b.jpg")));
  t.join();
  std::string got = ReadAll(MediaRoot() + "/MS4w.user/avatar.jpg");
  // Which save wins is left open, and their results are ignored; what counts is that the file is
  // one image from start to end.
  EXPECT_TRUE(got == big_a || got == big_b);
}

TEST_F(AnalysisTest, MediaPathsStayUnderTheRoot) {
  fs::create_directories(MediaRoot() + "/acc");
  std::ofstream(MediaRoot() + "/acc/avatar.png") << "PNG";
  std::ofstream(dir_.Path("outside.png")) << "SECRET";
  // The link itself lies under the root and its target does not, so a check on the text of the
  // path would not notice it.
  fs::create_symlink(dir_.Path("outside.png"), MediaRoot() + "/acc/link.png");
  // A leading slash is accepted and read as relative to the media root, not to the file system.
  auto ok = svc_.analyses->OpenMedia("/acc/avatar.png");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ContentType, "image/png");
  // The path with a zero byte needs its explicit length: 14 characters, the zero and the x make
  // 16. Built from the plain literal, the string would end at "acc/avatar.png" and name a file
  // that opens.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "media path is required"},
      {"/", "media path is required"},
      {"/../outside.png", "invalid media path"},
      {"acc/../../outside.png", "invalid media path"},
      {"acc/link.png", "invalid media path"},
      {std::string("acc/avatar.png\0x", 16), "invalid media path"},
      {"acc", "media path is a directory"},
      {"acc/none.jpg", "douyin media not found: acc/none.jpg"},
  };
  for (const auto& c : cases) {
    auto got = svc_.analyses->OpenMedia(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.want) << c.path;
  }
  // Callers can recognise a missing file by this error value without parsing the message, which
  // contains the path.
  EXPECT_TRUE(kit::Is(svc_.analyses->OpenMedia("acc/none.jpg").error(), ErrMediaNotFound));
}

// Saves one analysis of the account sec1 before each test: 25 works, w0 to w24, with details for
// w1 and a nearly bare entry for w2. The tests use its gaps as much as its data, so filling one in
// here can break an expected error.
class QueryTest : public testrig::Rig {
 protected:
  void SetUp() override {
    // Has to come first, because svc_ is empty until the rig's setup has run.
    Rig::SetUp();
    Nl videos = Nl::array();
    for (int i = 0; i < 25; ++i) videos.push_back({{"awemeId", "w" + std::to_string(i)}, {"awemeType", 0}});
    DouyinAnalysisInput in;
    in.Author = Nl{{"secUid", "sec1"}, {"nickname", " 店 "}, {"labels", {" ", " 美食 "}}}.dump();
    in.Videos = videos.dump();
    in.Fans = Nl{{"gender", {{{"name", "男"}, {"value", 0.4}}}}, {"genderTgi", {{{"name", " 女 "}, {"value", 120}}}}}
                  .dump();
    in.TrendCompare = Nl{{"days", 0}, {"newFans", 3}}.dump();
    // A core part marked empty counts as missing: AccountCore answers below that the data does not
    // exist.
    in.Core = R"({"empty":true})";
    in.Details = R"({"w1":{"video":{"awemeId":"w1"},
                           "audience":{"gender":[{"name":"男","value":1}]},
                           "compare":{"comparisons":[{"title":" 播放 ","mine":2}],"summary":[{"title":" "}]},
                           "aweme":{"ratio":"9:16","hashtags":[" #a ",""]}},
                     "w2":{"video":{"awemeId":"w2"}}})";
    auto saved = svc_.analyses->SaveAnalysis(ctx_, in);
    ASSERT_TRUE(saved) << saved.error().message();
    id_ = saved->ID;
  }
  // The id of the saved row. The queries take it as well as the secUid, and the tests use both.
  std::string id_;
};

// A limit of 0 stands for the default of 10, which is also the largest allowed. With 25 works,
// offset 20 leaves 5 and no further page, and offset 30, past the end, gives an empty page and not
// an error.
TEST_F(QueryTest, WorksComeInPagesOfAtMostTen) {
  struct Case {
    int64_t offset, limit;
    size_t items;
    bool more;
    std::string err;
  } cases[] = {
      {0, 0, 10, true, ""},  {20, 10, 5, false, ""}, {30, 5, 0, false, ""},
      {0, 11, 0, false, "limit must be 1..10"}, {0, -1, 0, false, "limit must be 1..10"},
      {-1, 5, 0, false, "offset must be >= 0"},
  };
  for (const auto& c : cases) {
    auto page = svc_.analyses->AccountWorks(ctx_, id_, c.offset, c.limit);
    if (!c.err.empty()) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ((*page)["items"].size(), c.items) << c.offset;
    EXPECT_EQ((*page)["has_more"], c.more) << c.offset;
    EXPECT_EQ((*page)["total"], 25);
    EXPECT_EQ((*page)["sec_uid"], "sec1");
  }
  // The page reports the limit in effect, not the 0 that was passed.
  EXPECT_EQ((*svc_.analyses->AccountWorks(ctx_, "sec1", 0, 0))["limit"], 10);
}

TEST_F(QueryTest, MissingAnalysesPartsAndChartsAnswerInChinese) {
  // The calls are stored as functions so that they run one by one in the loop, next to the text
  // each should give.
  struct Case {
    std::function<kit::Result<kit::JSON>()> call;
    std::string want;
  } cases[] = {
      {[&] { return svc_.analyses->AccountProfile(ctx_, "   "); }, "sec_uid is required"},
      {[&] { return svc_.analyses->AccountProfile(ctx_, " nobody "); },
       "本地没有该帐号的分析结果，请先在页面分析 sec_uid=nobody: douyin analysis not found"},
      {[&] { return svc_.analyses->AccountCore(ctx_, "sec1"); }, "周/月核心数据不存在 sec_uid=sec1"},
      {[&] { return svc_.analyses->SimilarAccounts(ctx_, "sec1"); }, "对标帐号数据不存在 sec_uid=sec1"},
      {[&] { return svc_.analyses->AccountWork(ctx_, "sec1", " x "); }, "作品不存在 sec_uid=sec1 aweme_id=x"},
      {[&] { return svc_.analyses->WorkAudience(ctx_, "sec1", " none "); }, "作品深度数据不存在 sec_uid=sec1 aweme_id=none"},
      {[&] { return svc_.analyses->WorkIndex(ctx_, "sec1", "w1"); }, "作品指数数据不存在 sec_uid=sec1 aweme_id=w1"},
      {[&] { return svc_.analyses->WorkAudience(ctx_, "sec1", "w2"); }, "作品观众画像数据不存在 sec_uid=sec1 aweme_id=w2"},
      {[&] { return svc_.analyses->WorkInfo(ctx_, "sec1", "w2"); },
       "作品 video_info 数据不存在，请先在页面分析该作品 sec_uid=sec1 aweme_id=w2"},
      {[&] { return svc_.analyses->WorkInfo(ctx_, "sec1", " "); }, "aweme_id is required"},
  };
  // The cases follow the lookup step by step: a blank id, an unknown account, a missing part, a
  // missing work, then a missing piece of a work's details. For example "none" has no details at
  // all, w1 has details but no index, and w2 has neither audience nor aweme. Padded ids such as "
  // nobody " appear trimmed in the message.
  for (const auto& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_EQ(svc_.analyses->FansChart(ctx_, "sec1", " ").error().message(), "fans chart is required");
  // Chart names are case-sensitive: "gender" was stored, but "Gender" is no known field.
  // cityLabelTgi is a known field without data and therefore gets a different message.
  EXPECT_EQ(svc_.analyses->FansChart(ctx_, "sec1", "Gender").error().message(), "粉丝画像没有字段 Gender sec_uid=sec1");
  EXPECT_EQ(svc_.analyses->FansChart(ctx_, "sec1", "cityLabelTgi").error().message(),
            "粉丝画像 cityLabelTgi 数据不存在 sec_uid=sec1");
}

TEST_F(QueryTest, AnswersAreCompact) {
  auto chart = svc_.analyses->FansChart(ctx_, id_, "genderTgi");
  ASSERT_TRUE(chart) << chart.error().message();
  ASSERT_EQ(chart->size(), 1u);
  // Names in a fans chart keep their blanks, whereas the nickname and labels below are trimmed and
  // the blank label is dropped.
  EXPECT_EQ(kit::Dump((*chart)[0]), R"({"name":" 女 ","value":120})");
  auto profile = svc_.analyses->AccountProfile(ctx_, "sec1");
  ASSERT_TRUE(profile);
  EXPECT_EQ((*profile)["nickname"], "店");
  EXPECT_EQ((*profile)["labels"], kit::JSON::array({"美食"}));
  auto ops = svc_.analyses->AccountOps30d(ctx_, "sec1");
  ASSERT_TRUE(ops);
  // The saved part held just days and newFans, yet the answer has its full 18 fields, so a reader
  // need not test for missing ones.
  EXPECT_EQ(ops->size(), 18u);
  EXPECT_EQ((*ops)["new_fans"], 3);
  auto cmp = svc_.analyses->WorkCompare(ctx_, "sec1", "w1");
  ASSERT_TRUE(cmp) << cmp.error().message();
  EXPECT_EQ((*cmp)["comparisons"][0]["title"], "播放");
  // A value that was not stored is left out here, not set to 0 or null; a title made of blanks is
  // treated the same way.
  EXPECT_FALSE((*cmp)["comparisons"][0].contains("vs_avg"));
  EXPECT_FALSE((*cmp)["summary"][0].contains("title"));
  auto aud = svc_.analyses->WorkAudience(ctx_, "sec1", "w1");
  ASSERT_TRUE(aud);
  EXPECT_EQ((*aud)["gender"]["chart"], "观众性别");
  // w1 has no age data, but the chart is still present, with an empty list of items.
  EXPECT_EQ((*aud)["age"]["items"], kit::JSON::array());
  auto info = svc_.analyses->WorkInfo(ctx_, "sec1", "w1");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["extra"]["ratio"], "9:16");
  EXPECT_EQ((*info)["extra"]["hashtags"], kit::JSON::array({"#a"}));
  EXPECT_FALSE((*info)["extra"].contains("music"));
}

class CopyTest : public testrig::Rig {};

TEST_F(CopyTest, AnAddressThatNoLongerAnswersFallsBackToTheWorksMusic) {
  Picture("stale.mp3", "", "audio/mpeg", 0, 403);
  gw_->Set("douyin", "video_info",
               Reply::JSON(200, {{"video", {{"awemeId", "7"}}}, {"extra", {{"music", {{"playUrl", " http://m/a.mp3 "}}}}}}));
  // The given address is tried first. Its 403 sends the resolver to video_info, where the work's
  // music address is found and trimmed.
  auto url = svc_.copies->ResolveAudioPlayURL(ctx_, "7", MediaURL("stale.mp3"));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "http://m/a.mp3");
  auto probe = fake_->RequestsTo("/media/stale.mp3");
  ASSERT_EQ(probe.size(), 1u);
  // The probe is sent without a Range header and, like the image downloads, with the rig's
  // referer.
  EXPECT_FALSE(probe[0].Header("Range"));
  EXPECT_EQ(probe[0].Header("Referer"), "https://douyin.test/");

  // A usable address is kept; a blank one skips the probe.
  Picture("good.mp3", "ID3", "audio/mpeg");
  // video_info would still offer the other address, so getting this one back shows that a working
  // address takes precedence.
  EXPECT_EQ(*svc_.copies->ResolveAudioPlayURL(ctx_, "7", " " + MediaURL("good.mp3") + " "), MediaURL("good.mp3"));
  size_t probes = fake_->RequestCount();
  EXPECT_EQ(*svc_.copies->ResolveAudioPlayURL(ctx_, "7", " "), "http://m/a.mp3");
  // The one extra request is the video_info call.
  EXPECT_EQ(fake_->RequestCount(), probes + 1);

  gw_->Set("douyin", "video_info", Reply::JSON(404, {{"message", "gone"}}));
  auto both = svc_.copies->ResolveAudioPlayURL(ctx_, "7", MediaURL("stale.mp3"));
  ASSERT_FALSE(both);
  // When both ways fail, the message gives both reasons, the probe's first.
  EXPECT_EQ(both.error().message(), R"(download audio status 403; video_info: video_info status 404: {"message":"gone"})");
}

TEST_F(CopyTest, OnlyHTTPAudioAddressesAreProbed) {
  // video_info has to fail here: if it offered a music address, the call would succeed and hide
  // the reason the given address was refused.
  gw_->Set("douyin", "video_info", Reply::JSON(404, {{"message", "gone"}}));
  for (std::string bad : {"ftp://127.0.0.1/a.mp3", "file:///etc/passwd"}) {
    auto got = svc_.copies->ResolveAudioPlayURL(ctx_, "7", bad);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("download audio: "), std::string::npos) << got.error().message();
    EXPECT_NE(got.error().message().find("unsupported protocol"), std::string::npos) << got.error().message();
  }
}

TEST_F(CopyTest, ASecondExtractionKeepsTheFirstCreationTime) {
  auto first = svc_.copies->SaveExtractedCopy(ctx_, " 7 ", " 标题 ", "第一版");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Title, "标题");
  // The file name is the trimmed title and id joined by an underscore. The second save has no
  // title, so its file is named 7.txt.
  EXPECT_EQ(fs::path(first->FilePath).filename(), "标题_7.txt");
  EXPECT_EQ(ReadAll(first->FilePath), "第一版");
  // The fallback folder lies in the data folder, which stays private.
  EXPECT_EQ(fs::status(first->FilePath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  clock_->Advance(std::chrono::seconds(1));
  auto second = svc_.copies->SaveExtractedCopy(ctx_, "7", "", "第二版");
  ASSERT_TRUE(second);
  EXPECT_EQ(fs::path(second->FilePath).filename(), "7.txt");
  // The copy is matched by its aweme_id: text and path are replaced, while the creation time
  // survives although the file name has changed.
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);
  auto read = svc_.copies->ReadCopy(ctx_, "7");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, "第二版");
  EXPECT_TRUE(kit::Is(svc_.copies->ReadCopy(ctx_, "8").error(), store::ErrDouyinCopyNotFound));
  ASSERT_TRUE(svc_.copies->OpenCopyFolder(ctx_, "7"));
  ASSERT_EQ(Opened().size(), 1u);
  // The opener receives the folder, not the file. It is the rig's callback, which records the path
  // and opens nothing.
  EXPECT_EQ(Opened()[0], fs::path(second->FilePath).parent_path().string());
  EXPECT_EQ(svc_.copies->SaveExtractedCopy(ctx_, " ", "t", "x").error().message(), "aweme_id is required");
}

TEST_F(CopyTest, AStoredCopyWithoutTextIsReadFromItsFile) {
  auto repo = store_->DouyinDownloads();
  std::string path = dir_.Path("copy.txt");
  // The row goes straight into the store with an empty text, so ReadCopy has to turn to the file
  // at path, which does not exist yet.
  ASSERT_TRUE(repo->UpsertCopy(ctx_, {"9", "t", path, "", kit::Now(), kit::Now()}));
  auto missing = svc_.copies->ReadCopy(ctx_, "9");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix; the reason that follows it is not compared.
  EXPECT_EQ(missing.error().message().rfind("read douyin copy " + path + ": ", 0), 0u);
  std::ofstream(path) << "文件里的文案";
  // The temporary stream was closed at the end of the statement above, so its text is in the file
  // by now. The row itself is unchanged.
  EXPECT_EQ(svc_.copies->ReadCopy(ctx_, "9")->first, "文件里的文案");
}

}  // namespace
}  // namespace app::douyin
