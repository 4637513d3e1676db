// The research half of Douyin as the server composes it: the release
// binary with a token, the fake account service and the fake model. The
// analysis routes save and read an analysis; an agent run reads its fan
// chart through the Douyin tools and transcribes a work through the
// transcript tool, whose audio comes from the Douyin service.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "cmd/server/accountserver_test.h"
#include "kit/json.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/gateway.h"
#include "testing/wait/wait.h"

namespace cmd::server {
namespace {

using ::testing::wait::WaitUntil;
namespace fa = ::testing::fakeaccount;
namespace fm = ::testing::fakemodel;
using namespace std::chrono_literals;

const std::string kResearchToken = "7a8b9c0d1e2f30415263748596a7b8c9d0e1f2031425364758697a8b9c0d1e2f";

class DouyinResearchServerTest : public FakeAccountServerTest {
 protected:
  DouyinResearchServerTest() : FakeAccountServerTest(kResearchToken) {}
  ::testing::AssertionResult WaitDone(const std::string& id) {
    // Both endings stop the polling, so success says only that the run ended and not that it went
    // well. The last snapshot lives outside the lambda so that a timeout can show it together with
    // the server's output.
    kit::JSON last;
    bool ended = WaitUntil([&] {
      auto [st, snap] = Call("GET", "/api/instances/" + id);
      last = snap;
      // A reply without an instance reads as an empty status, which keeps the polling going
      // instead of throwing.
      std::string status = snap.contains("instance") ? snap["instance"].value("status", "") : "";
      return st == 200 && (status == "completed" || status == "failed");
    });
    if (ended) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last.dump() << "\n" << child_->Output();
  }
};

TEST_F(DouyinResearchServerTest, AnAgentReadsASavedFanChartAndTranscribesAWork) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // This list is asked for before the login, so it must answer without an account, and with an
  // empty array rather than null while nothing is saved.
  auto [none_st, none] = Call("GET", "/api/douyin/analyses");
  ASSERT_EQ(none_st, 200);
  EXPECT_EQ(none, kit::JSON({{"list", kit::JSON::array()}}));
  auto [lst, login] = Call("POST", "/api/auth/login", {{"login", "demo"}, {"password", "pa55-w0rd!"}, {"captcha", "1"}});
  ASSERT_EQ(lst, 200) << login.dump();

  // The order of the two entries matters: the value 112 is at index 1 here and is looked up at
  // items[1] in the tool's output.
  kit::JSON analysis{{"author", {{"secUid", "MS4w.shop"}, {"nickname", "小店"}}},
                     {"fans", {{"genderTgi", {{{"name", "男"}, {"value", 88.5}}, {{"name", "女"}, {"value", 112}}}}}}};
  auto [sst, saved] = Call("PUT", "/api/douyin/analysis", analysis);
  ASSERT_EQ(sst, 200) << saved.dump();
  auto [gst, got] = Call("GET", "/api/douyin/analyses/MS4w.shop");
  ASSERT_EQ(gst, 200);
  EXPECT_EQ(got["id"], saved["id"]);

  fa::GatewayFixtures gateway(*account_);
  // The run is given only the work's id, 7350. The audio address exists in this canned reply
  // alone, so finding it in the transcription request shows that the tool resolved the id through
  // the gateway.
  gateway.Set("douyin", "video_info",
              fa::Reply::JSON(200, {{"video", {{"awemeId", "7350"}}},
                                    {"extra", {{"music", {{"playUrl", "https://cdn.example/7350.mp3"}}}}}}));
  account_->SetASR({.polls = {"SUCCEEDED"}, .text = "大家好"});

  std::string model_id = NewModel();
  ASSERT_FALSE(model_id.empty());
  std::mutex mu;
  int step = 0;
  // The first model call asks for both tools at once and any later one gets plain text, which ends
  // the run. The lock keeps the count right if requests are answered on different threads.
  fake_->SetFallback([&](const fm::RecordedRequest&) {
    std::lock_guard l(mu);
    if (++step == 1) {
      return fm::chat::Answer("p1", {},
                              {{"c_fans", "GetDouyinFansGenderTgi", R"({"sec_uid":"MS4w.shop"})"},
                               {"c_text", "ExtractTranscript", R"({"aweme_id":"7350"})"}});
    }
    return fm::chat::Answer("p2", {"好了。"});
  });
  auto [cst, inst] = Call("POST", "/api/instances", kit::JSON{{"workspace", dir_ + "/ws"}, {"model_id", model_id}});
  ASSERT_EQ(cst, 200) << inst.dump();
  std::string id = inst["id"];
  // 202 means the message was accepted while the run goes on in the background, hence the wait
  // that follows.
  ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "看看粉丝"}}).first, 202);
  ASSERT_TRUE(WaitDone(id));

  auto requests = fake_->Requests();
  // One call asks for the tools and one receives their outputs.
  ASSERT_EQ(requests.size(), 2u);
  std::map<std::string, std::string> outputs;
  nlohmann::json second = requests[1].Json();
  // Keying the outputs by call id keeps the checks independent of the order in which the tools
  // finish.
  for (const auto& m : second["messages"]) {
    if (m.value("role", "") == "tool") outputs[m.value("tool_call_id", "")] = m.value("content", "");
  }
  auto fans = kit::ParseJSON(outputs["c_fans"]);
  ASSERT_TRUE(fans) << outputs["c_fans"];
  EXPECT_EQ((*fans)["chart"], "粉丝性别");
  EXPECT_EQ((*fans)["unit"], "TGI");
  ASSERT_EQ((*fans)["items"].size(), 2u);
  EXPECT_EQ((*fans)["items"][1]["value"], 112);
  auto text = kit::ParseJSON(outputs["c_text"]);
  ASSERT_TRUE(text) << outputs["c_text"];
  EXPECT_EQ((*text)["aweme_id"], "7350");
  EXPECT_EQ((*text)["text"], "大家好");
  auto asr = account_->RequestsTo("/api/v1/audio-transcription");
  // Exactly one transcription request is expected for the one work.
  ASSERT_EQ(asr.size(), 1u);
  EXPECT_NE(asr[0].body.find("https://cdn.example/7350.mp3"), std::string::npos);
}

}  // namespace
}  // namespace cmd::server
