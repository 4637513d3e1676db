// Secrets that a peer echoes stay out of everything the server keeps or
// shows. The release binary runs against the fake account service, the fake
// model endpoint and the reference MCP server, each scripted to quote every
// secret the server holds: the access token, the signing secret, the login
// token, the revealed AI key, a configured model key and MCP environment
// values. The log, every file of the data folder (write-ahead logs
// included), every answer, every live event and every request the model
// endpoint received are then searched for each of them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/server/accountserver_test.h"
#include "kit/json.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/gateway.h"
#include "testing/httptest/websocket.h"
#include "testing/mcppeers/peers.h"

namespace cmd::server {
namespace {

namespace fa = ::testing::fakeaccount;
namespace fm = ::testing::fakemodel;
namespace ht = ::testing::httptest;
using namespace std::chrono_literals;

const std::string kAccessToken = "canary-access-token-5a1e9c0b7d3f2e4a6b8c";
const std::string kSignSecret = "canary-sign-secret-3c5e7a9b1d2f";
const std::string kAIKey = "sk-canary-revealed-ai-key-4821";
const std::string kModelKey = "sk-canary-model-key-7730";
const std::string kMCPEnv = "canary-mcp-env-value-5512";
const std::string kMCPStderr = "canary-mcp-stderr-value-6623";

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every text message of the live socket, read on a thread of its own until
// the server closes it.
class LiveRecorder {
 public:
  LiveRecorder(uint16_t port, const std::string& token)
      : ws_(port, "/api/instances/live", {{"Authorization", "Bearer " + token}}) {
    if (ws_.ok()) reader_ = std::thread([this] { Read(); });
  }
  ~LiveRecorder() { Finish(); }
  bool ok() const { return ws_.ok(); }
  // The events: the reader stops when the socket closes or, once this is
  // called, when a read finds nothing more.
  std::string Finish() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  void Read() {
    while (!ws_.closed()) {
      auto text = ws_.ReadText(200ms);
      if (text) {
        std::lock_guard l(mu_);
        text_ += *text + "\n";
      } else if (stop_) {
        return;
      }
    }
  }
  ht::WebSocketClient ws_;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::string text_;  // guarded by mu_
  std::thread reader_;
};

class SecretEchoTest : public FakeAccountServerTest {
 protected:
  SecretEchoTest() : FakeAccountServerTest(kAccessToken) { account_options_.secret = kSignSecret; }

  // One call with the token; the answer's body is kept for the search.
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target,
                                 const kit::JSON& body = nullptr) {
    std::string raw;
    auto got = CallDevServer(port_, token_, method, target, body, &raw);
    answers_ += method + " " + target + " " + std::to_string(got.first) + " " + raw + "\n";
    return got;
  }
  // Waits until the instance shows the status (the last run's status
  // shows until the next run begins, so a wait for "ended" is not enough).
  ::testing::AssertionResult Reaches(const std::string& id, const std::string& want) {
    std::string status;
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
      kit::JSON snap = Call("GET", "/api/instances/" + id).second;
      status = snap.contains("instance") ? snap["instance"].value("status", "") : "";
      if (status == want) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "status " << status << "\n" << child_->Output();
  }

  // What every scripted peer says: each secret, and the AI key once more
  // the way a refusal quotes the request it refused.
  std::string Echo() const {
    return fmt::format("invalid api key {} (Bearer {}) token={} sign={} access={} model={} env={} stderr={}", kAIKey,
                       kAIKey, login_token_, kSignSecret, kAccessToken, kModelKey, kMCPEnv, kMCPStderr);
  }

  std::string login_token_;
  std::string answers_;
};

TEST_F(SecretEchoTest, NoEchoedSecretReachesTheLogTheStoresTheAnswersTheEventsOrTheModel) {
  ASSERT_FALSE(::testing::mcppeers::Node().empty());
  ASSERT_NO_FATAL_FAILURE(Start());
  LiveRecorder live(port_, token_);
  ASSERT_TRUE(live.ok());

  // Every secret becomes known to the server.
  auto [lst, login] = Call("POST", "/api/auth/login", {{"login", "demo"}, {"password", "pa55-w0rd!"}, {"captcha", "1"}});
  ASSERT_EQ(lst, 200) << login.dump();
  ASSERT_EQ(Call("GET", "/api/auth/me").first, 200);
  auto me = account_->RequestsTo("/auth/me");
  ASSERT_FALSE(me.empty());
  login_token_ = me.back().Header("x-auth-token").value_or("");
  ASSERT_FALSE(login_token_.empty());
  account_->SetKeys({{.id = 9, .enabled = true, .plain = kAIKey}});
  kit::JSON model = FakeModelBody(fake_->base_url());
  model["openai_api_key"] = kModelKey;
  std::string model_id = PostModel(model);
  ASSERT_FALSE(model_id.empty());
  auto cmd = ::testing::mcppeers::StdioCommand();
  kit::JSON everything = {{"command", cmd[0]}, {"args", {cmd[1], cmd[2]}}, {"env", {{"CANARY_ENV", kMCPEnv}}}};
  auto [mst, added] = Call("POST", "/api/mcp", kit::JSON{{"mcpServers", {{"everything", everything}}}});
  ASSERT_EQ(mst, 200) << added.dump();

  // An MCP server that says the secret on its standard error and ends.
  kit::JSON noisy = {{"command", "/bin/sh"},
                     {"args", {"-c", "echo \"$LEAK\" >&2; exit 3"}},
                     {"env", {{"LEAK", kMCPStderr}}}};
  EXPECT_NE(Call("POST", "/api/mcp", kit::JSON{{"mcpServers", {{"noisy", noisy}}}}).first, 200);

  // The audio of a work comes from the gateway.
  fa::GatewayFixtures gateway(*account_);
  auto video = [](const std::string& desc) {
    return fa::Reply::JSON(200, {{"video", {{"awemeId", "7350"}, {"desc", desc}}},
                                 {"extra", {{"music", {{"playUrl", "https://cdn.example/7350.mp3"}}}}}});
  };
  gateway.Set("douyin", "video_info", video("a work"));

  // The account service refuses the transcription, quoting the key.
  auto refuse = [this](const fa::Request&) { return fa::Reply::JSON(401, {{"error", {{"message", Echo()}}}}); };
  account_->On("POST", "/api/v1/audio-transcription", refuse);
  kit::JSON copy = {{"aweme_id", "7350"}, {"title", "t"}};
  EXPECT_NE(Call("POST", "/api/douyin/extract-copy", copy).first, 200);

  // The gateway echoes, in its data and in a refusal.
  gateway.Set("douyin", "video_info", video(Echo()));
  gateway.Set("douyin", "user_info", fa::Reply::JSON(500, {{"message", Echo()}}));
  EXPECT_EQ(Call("GET", "/api/douyin/v1/video_info?aweme_id=7350").first, 200);
  Call("GET", "/api/douyin/v1/user_info?sec_uid=x");

  // An agent run: the transcript tool meets the refusal, the MCP server
  // prints its environment, and the model says every secret, cut across
  // the pieces of its stream.
  std::string echo = Echo();
  std::vector<std::string> pieces;
  for (size_t at = 0; at < echo.size(); at += 7) pieces.push_back(echo.substr(at, 7));
  fake_->Enqueue(fm::chat::Answer("c1", {},
                                  {{"call_act", "ActivateMCP", R"({"name":"everything"})"},
                                   {"call_text", "ExtractTranscript", R"({"aweme_id":"7350"})"}}));
  fake_->Enqueue(fm::chat::Answer("c2", pieces, {{"call_env", "everything__get-env", "{}"}}, {}, pieces));
  fake_->Enqueue(fm::chat::Answer("c3", {echo}));
  auto [ist, inst] = Call("POST", "/api/instances", kit::JSON{{"workspace", dir_ + "/ws"}, {"model_id", model_id}});
  ASSERT_EQ(ist, 200) << inst.dump();
  std::string id = inst["id"];
  ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "go"}}).first, 202);
  ASSERT_TRUE(Reaches(id, "completed"));
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The tools ran and gave their outputs to the model.
  EXPECT_NE(requests[1].body.find("invalid api key"), std::string::npos) << requests[1].body.substr(0, 4000);
  EXPECT_NE(requests[2].body.find("CANARY_ENV"), std::string::npos) << requests[2].body.substr(0, 4000);

  // The model endpoint refuses the next turn, quoting what it was sent.
  fake_->Enqueue(fm::Reply::Status(401, kit::Dump(kit::JSON{{"error", {{"message", echo}}}})));
  ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "again"}}).first, 202);
  ASSERT_TRUE(Reaches(id, "failed"));

  // The connection test of the model gets the echo as its reply.
  fake_->Enqueue(fm::chat::Answer("t1", pieces));
  kit::JSON test = model;
  test["id"] = model_id;
  EXPECT_EQ(Call("POST", "/api/models/test", test).first, 200);

  // The transcription succeeds with a text that says every secret.
  account_->On("POST", "/api/v1/audio-transcription", [this](const fa::Request&) {
    return fa::Reply::JSON(200, {{"output", {{"task_id", "t-1"}, {"task_status", "SUCCEEDED"}, {"text", Echo()}}}});
  });
  EXPECT_EQ(Call("POST", "/api/douyin/extract-copy", copy).first, 200);

  // What the server shows afterwards.
  Call("GET", "/api/instances/" + id);
  Call("GET", "/api/instances?limit=50");
  Call("GET", "/api/mcp");
  Call("GET", "/api/douyin/copies");
  Call("GET", "/api/douyin/copies/7350");
  Call("GET", "/api/models");

  // Every file below the test's folder (the data folder with the
  // databases and their write-ahead logs, the saved copies, the
  // workspace), read while the server runs and again after it ended.
  std::map<std::string, std::string> places;
  auto read_files = [&] {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file() && e.path() != bin_) places["file " + e.path().string()] += Slurp(e.path());
    }
  };
  read_files();
  ASSERT_TRUE(Terminate().has_value());
  read_files();
  places["log"] = child_->Output();
  places["answers"] = answers_;
  places["events"] = live.Finish();
  for (const auto& r : fake_->Requests()) places["model requests"] += r.body + "\n";
  ASSERT_NE(places["events"].find("message.delta"), std::string::npos);

  const std::map<std::string, std::string> secrets = {
      {"access token", kAccessToken}, {"signing secret", kSignSecret}, {"login token", login_token_},
      {"revealed AI key", kAIKey},    {"model key", kModelKey},        {"MCP environment value", kMCPEnv},
      {"MCP value on stderr", kMCPStderr}};
  std::string leaks;
  for (const auto& [what, secret] : secrets) {
    for (const auto& [where, text] : places) {
      size_t at = text.find(secret);
      if (at == std::string::npos) continue;
      std::string around = text.substr(at - std::min<size_t>(at, 80), 80 + secret.size() + 40);
      for (char& c : around) c = static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '.' : c;
      leaks += fmt::format("the {} in the {}: …{}…\n", what, where, around);
    }
  }
  EXPECT_TRUE(leaks.empty()) << leaks;
}

}  // namespace
}  // namespace cmd::server
