// The social data's agent tools as the server composes them: the release
// binary with a token, the fake account service and the fake model, where a
// scripted agent run calls platform tools; and the Douyin and transcript
// registrations over a scripted Douyin port and the real account service.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/port/douyin_account.h"
#include "app/transcript/service.h"
#include "cmd/server/compose_social.h"
#include "cmd/server/accountserver_test.h"
#include "harness/tool/registry.h"
#include "internal/shopauth/service.h"
#include "kit/json.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fixtures/tempdir.h"

namespace cmd::server {
namespace {
namespace fa = ::testing::fakeaccount;
namespace fm = ::testing::fakemodel;
using namespace std::chrono_literals;

// Checks the tools at two levels. The server tests go through the HTTP API: one reads the tool
// list, the other logs in, scripts the fake model to call four tools, and reads their results from
// the model's next request and the traffic from the fake account service's journal. The
// registration test has no server process: it fills a registry by the three Register functions,
// then runs the transcript tool directly against a logged-in account service that talks to the
// fake.
const std::string kSocialToken = "5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";

class SocialToolsServerTest : public FakeAccountServerTest {
 protected:
  SocialToolsServerTest() : FakeAccountServerTest(kSocialToken) {}
  // The tool messages of a model request, by call id.
  static std::map<std::string, std::string> ToolOutputs(const fm::RecordedRequest& r) {
    // Keying by call id makes the checks independent of the order in which parallel calls finish.
    // Content is read for tool messages only, as value() throws when a field is present but not a
    // string, such as a null content.
    std::map<std::string, std::string> out;
    nlohmann::json body = r.Json();
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
    }
    return out;
  }
};

TEST_F(SocialToolsServerTest, AFreshFolderListsThePlatformToolsInTheirGroups) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto [st, list] = Call("GET", "/api/tools");
  ASSERT_EQ(st, 200) << list.dump();
  std::map<std::string, int> groups;
  std::set<std::string> names;
  for (const auto& t : list) {
    std::string group = t.value("group", "");
    // Tools of other sources, and app tools of other groups below, are left out, so adding such
    // tools does not disturb the counts.
    if (t.value("source", "") != "app") continue;
    static const std::set<std::string> platforms = {"xiaohongshu", "instagram", "tiktok", "weibo",   "twitter",
                                                    "reddit",      "linkedin",  "youtube", "douyin"};
    if (!platforms.contains(group)) continue;
    // The group counts take each entry while the set of names drops duplicates. Both come to 112,
    // so no name is listed twice.
    groups[group]++;
    names.insert(t.value("name", ""));
    EXPECT_EQ(t["permission"], "auto") << t.dump();
    EXPECT_EQ(t["enabled"], true) << t.dump();
    EXPECT_FALSE(t.value("description", "").empty()) << t.dump();
  }
  // The 79 platform tools, and the 33 Douyin tools in the group "douyin".
  EXPECT_EQ(names.size(), 79u + 33u);
  EXPECT_TRUE(names.contains("SearchXiaohongshuNotes"));
  EXPECT_TRUE(names.contains("GetDouyinUserProfileByShortId"));
  // Five of the 79 platform tools also sit in the group "douyin", which makes 38 there; the other
  // eight groups hold the remaining 74.
  EXPECT_EQ(groups, (std::map<std::string, int>{{"douyin", 5 + 33},
                                                {"instagram", 7},
                                                {"linkedin", 6},
                                                {"reddit", 7},
                                                {"tiktok", 18},
                                                {"twitter", 6},
                                                {"weibo", 9},
                                                {"xiaohongshu", 13},
                                                {"youtube", 8}}));
}

// One step of four parallel calls: an empty success, a redirect, the fixed
// LinkedIn region, and a blank required argument that sends nothing.
TEST_F(SocialToolsServerTest, AnAgentRunReadsThePlatformRepliesAsTheyCame) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The login comes before the run because the platform tools reach the account service through
  // this session.
  auto [lst, login] = Call("POST", "/api/auth/login", {{"login", "demo"}, {"password", "pa55-w0rd!"}, {"captcha", "1"}});
  ASSERT_EQ(lst, 200) << login.dump();
  account_->Fixture("GET", "/api/weibo/v1/user_info", fa::Reply::Text(200, "", "application/json"));
  account_->Fixture("GET", "/api/tiktok/v1/trending_words", fa::Reply::Text(302, ""));
  account_->Fixture("GET", "/api/linkedin/v1/search_jobs", fa::Reply::JSON(200, {{"list", nlohmann::json::array()}}));
  // Drops the login from the journal, so the request checks at the end see only what the run sent.
  account_->ClearJournal();

  std::string model_id = NewModel();
  ASSERT_FALSE(model_id.empty());
  // The fallback changes step on each model request, and the lock keeps the count right should
  // requests overlap.
  std::mutex mu;
  int step = 0;
  // The first request is answered with the four calls, any later one with plain text. Text without
  // tool calls ends the run, so step must not be reset between them.
  fake_->SetFallback([&](const fm::RecordedRequest&) {
    std::lock_guard l(mu);
    if (++step == 1) {
      // The arguments are chosen for their edges: an empty string in place of a JSON object, a
      // geo_code that the tool must override, and a keyword made of blanks.
      return fm::chat::Answer("p1", {},
                              {{"c_weibo", "GetWeiboUserInfo", R"({"uid":"1669879400"})"},
                               {"c_tiktok", "GetTikTokTrendingWords", ""},
                               {"c_jobs", "SearchLinkedInJobs", R"({"keywords":"pm","geo_code":"1"})"},
                               {"c_xhs", "SearchXiaohongshuNotes", R"({"keyword":"  "})"}});
    }
    return fm::chat::Answer("p2", {"好了。"});
  });
  auto [cst, inst] = Call("POST", "/api/instances", kit::JSON{{"workspace", dir_ + "/ws"}, {"model_id", model_id}});
  ASSERT_EQ(cst, 200) << inst.dump();
  std::string id = inst["id"];
  // 202 means accepted, not finished: the run goes on after the reply, so the test has to wait
  // before it reads any request.
  ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "查一下"}}).first, 202);
  ASSERT_TRUE(WaitRunEnded(id));

  auto requests = fake_->Requests();
  // One request brings the calls and the second carries their results, so the outputs are read
  // from index 1.
  ASSERT_EQ(requests.size(), 2u);
  auto outputs = ToolOutputs(requests[1]);
  // An empty body with status 200 reaches the model as an empty object, not as an empty string.
  EXPECT_EQ(outputs["c_weibo"], "{}");
  // The redirect is not followed but reported as a failure. A failed tool does not stop the run:
  // its error text becomes the tool message.
  EXPECT_EQ(outputs["c_tiktok"], "tool GetTikTokTrendingWords execute: GetTikTokTrendingWords: status 302");
  EXPECT_EQ(outputs["c_jobs"], R"({"list":[]})");
  EXPECT_EQ(outputs["c_xhs"], "tool SearchXiaohongshuNotes execute: keyword is required");

  auto jobs = account_->RequestsTo("/api/linkedin/v1/search_jobs");
  ASSERT_EQ(jobs.size(), 1u);
  // The model's geo_code of 1 was replaced by the fixed region. The comparison is on the raw query
  // string, so it also holds the parameters to this order, though the model gave keywords first.
  EXPECT_EQ(jobs[0].query, "geo_code=92000000&keywords=pm");
  // The blank keyword was refused before any request went out.
  EXPECT_TRUE(account_->RequestsTo("/api/xiaohongshu/v1/search_notes").empty());
}

// A Douyin port that answers every operation with an empty object.
class QuietDouyin : public app::port::DouyinAccount {
 public:
  // The registration test reads the specs of the Douyin tools and runs none of them, so the
  // answers need only fit the return types. FansChart and LookupUsers return lists and give an
  // empty one.
  kit::Result<kit::JSON> AccountCore(const kit::Context&, std::string_view) override { return kit::JSON::object(); }
  kit::Result<kit::JSON> AccountOps30d(const kit::Context&, std::string_view) override { return kit::JSON::object(); }
  kit::Result<kit::JSON> AccountProfile(const kit::Context&, std::string_view) override { return kit::JSON::object(); }
  kit::Result<kit::JSON> AccountWork(const kit::Context&, std::string_view, std::string_view) override {
    return kit::JSON::object();
  }
  kit::Result<kit::JSON> AccountWorks(const kit::Context&, std::string_view, int64_t, int64_t) override {
    return kit::JSON::object();
  }
  kit::Result<std::vector<kit::JSON>> FansChart(const kit::Context&, std::string_view, std::string_view) override {
    return std::vector<kit::JSON>{};
  }
  kit::Result<kit::JSON> HotCreatorVideos(const kit::Context&, bool) override { return kit::JSON::object(); }
  kit::Result<kit::JSON> HotSearch(const kit::Context&, bool) override { return kit::JSON::object(); }
  kit::Result<kit::JSON> HotTopics(const kit::Context&, bool) override { return kit::JSON::object(); }
  kit::Result<std::vector<kit::JSON>> LookupUsers(const kit::Context&, std::string_view) override {
    return std::vector<kit::JSON>{};
  }
  kit::Result<kit::JSON> SimilarAccounts(const kit::Context&, std::string_view) override { return kit::JSON::object(); }
  kit::Result<kit::JSON> VideoComments(const kit::Context&, std::string_view, std::string_view, int64_t) override {
    return kit::JSON::object();
  }
  kit::Result<kit::JSON> WorkAudience(const kit::Context&, std::string_view, std::string_view) override {
    return kit::JSON::object();
  }
  kit::Result<kit::JSON> WorkCompare(const kit::Context&, std::string_view, std::string_view) override {
    return kit::JSON::object();
  }
  kit::Result<kit::JSON> WorkIndex(const kit::Context&, std::string_view, std::string_view) override {
    return kit::JSON::object();
  }
  kit::Result<kit::JSON> WorkInfo(const kit::Context&, std::string_view, std::string_view) override {
    return kit::JSON::object();
  }
};

// The work audio of one known work.
class OneWorkAudio : public app::transcript::AudioSource {
 public:
  kit::Result<std::string> ResolveAudioPlayURL(const kit::Context&, std::string_view aweme_id,
                                               std::string_view) override {
    // The match is exact, so an id with blanks around it would fail here; the call below with "
    // 7350 " relies on the tool to trim it first.
    if (aweme_id != "7350") return kit::Fail("作品不存在");
    return std::string("https://cdn.example/7350.mp3");
  }
};

TEST(SocialToolsRegistrationTest, DouyinThenPlatformThenTranscript) {
  auto fake = fa::Server::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  (*fake)->SetASR({.submit_status = "succeeded", .polls = {}, .text = " 大家好 "});
  testing::fixtures::TempDir dir("social-tools");
  auto shop = internal::shopauth::Service::NewService(dir.path(), (*fake)->base_url(), (*fake)->secret(), "");
  ASSERT_TRUE(shop) << shop.error().message();
  // The transcript calls below need a logged-in service, as the last step shows by logging out.
  ASSERT_TRUE((*shop)->Login("demo", "pa55-w0rd!", "1"));

  auto tools = harness::tool::NewRegistry();
  RegisterDouyinTools(*tools, std::make_shared<QuietDouyin>());
  RegisterPlatformTools(*tools, *shop);
  RegisterTranscriptTool(*tools, std::make_shared<OneWorkAudio>(), *shop);

  std::map<std::string, int> groups;
  for (const auto& t : tools->ListAll()) groups[t.Group]++;
  // 33 Douyin, 79 platform and 1 transcript tool make 113; a name registered twice would change
  // the sum or fail earlier.
  EXPECT_EQ(tools->ListAll().size(), 33u + 79u + 1u);
  EXPECT_EQ(groups["douyin"], 33 + 5);
  EXPECT_EQ(groups["transcript"], 1);
  for (const auto& t : tools->ListAll()) {
    // The five names are the platform tools that share the group, so the checks below cover just
    // the 33 from RegisterDouyinTools.
    if (t.Group != "douyin" || t.Name == "SearchDouyinMulti" || t.Name == "SearchDouyinImages" ||
        t.Name == "GetDouyinVideoByShare" || t.Name == "GetDouyinSecUserIds" ||
        t.Name == "GetDouyinUserProfileByShortId") {
      continue;
    }
    auto spec = tools->EffectiveSpec(t.Name).value();
    EXPECT_TRUE(spec.Parallel) << t.Name;
    EXPECT_EQ(spec.Permission, "auto") << t.Name;
    EXPECT_EQ(spec.Source, "app") << t.Name;
  }

  // The transcript tool over the account service's recognition: the
  // address wins, and only the address and the text come back.
  auto extract = tools->Get("ExtractTranscript").value();
  // With both arguments given, the id is neither resolved nor echoed. The scripted text has blanks
  // around it, and the output shows them trimmed.
  auto r = extract->Execute(kit::Context::Background(), R"({"url":"https://media.example/a.mp3","aweme_id":"7350"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, R"({"url":"https://media.example/a.mp3","text":"大家好"})");
  auto submit = (*fake)->RequestsTo("/api/v1/audio-transcription");
  // A single submission carrying the given address shows that the audio source's address for 7350
  // was not used.
  ASSERT_EQ(submit.size(), 1u);
  EXPECT_EQ(submit[0].Json()["input"]["file_urls"], nlohmann::json::array({"https://media.example/a.mp3"}));

  // With the id alone, the audio source supplies the address. The output echoes the trimmed id and
  // leaves the resolved address out.
  r = extract->Execute(kit::Context::Background(), R"({"aweme_id":" 7350 "})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, R"({"aweme_id":"7350","text":"大家好"})");

  // An address with another scheme is an error that quotes the address.
  r = extract->Execute(kit::Context::Background(), R"({"url":"ftp://media.example/a.mp3"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transcript url must be http or https: ftp://media.example/a.mp3");

  // Logged out, the account service answers for itself.
  ASSERT_TRUE((*shop)->Logout());
  r = extract->Execute(kit::Context::Background(), R"({"url":"https://media.example/a.mp3"})");
  ASSERT_FALSE(r);
  // Run directly on the tool, the service's message comes back bare, without the "tool ...
  // execute:" prefix seen in the agent run's outputs.
  EXPECT_EQ(r.error().message(), "未登录");
  (*fake)->Stop();
}

}  // namespace
}  // namespace cmd::server
