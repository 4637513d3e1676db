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
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/server/accountserver_test.h"
#include "kit/base64.h"
#include "kit/json.h"
#include "kit/text.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/gateway.h"
#include "testing/httptest/websocket.h"
#include "testing/mcppeers/peers.h"
#include "testing/wait/wait.h"

namespace cmd::server {
namespace {

using ::testing::wait::WaitUntil;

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
    bool reached = WaitUntil(
        [&] {
          kit::JSON snap = Call("GET", "/api/instances/" + id).second;
          status = snap.contains("instance") ? snap["instance"].value("status", "") : "";
          return status == want;
        },
        90s);
    if (reached) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << status << "\n" << child_->Output();
  }

  // What every scripted peer says: each secret, and the AI key once more
  // the way a refusal quotes the request it refused.
  std::string Echo() const {
    return fmt::format("invalid api key {} (Bearer {}) token={} sign={} access={} model={} env={} stderr={}", kAIKey,
                       kAIKey, login_token_, kSignSecret, kAccessToken, kModelKey, kMCPEnv, kMCPStderr);
  }

  // A new instance of the model that runs one turn on the content until it
  // shows the status; its id, or empty (and a failed test) when it does not.
  std::string Turn(const std::string& model_id, const std::string& content, const std::string& status) {
    auto [st, inst] = Call("POST", "/api/instances", kit::JSON{{"workspace", dir_ + "/ws"}, {"model_id", model_id}});
    EXPECT_EQ(st, 200) << inst.dump();
    if (st != 200) return "";
    std::string id = inst["id"];
    int sent = Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", content}}).first;
    EXPECT_EQ(sent, 202);
    auto reached = Reaches(id, status);
    EXPECT_TRUE(reached);
    return sent == 202 && reached ? id : "";
  }

  // Where a secret may land, by name: every file below the test's folder
  // (the data folder with the databases and their write-ahead logs, the
  // saved copies, the workspace), read while the server runs and again
  // after it ended; the log; the answers; the live events; and what the
  // model endpoint received.
  void Places(LiveRecorder& live, std::map<std::string, std::string>& places) {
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
  std::string id = Turn(model_id, "go", "completed");
  ASSERT_FALSE(id.empty());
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

  std::map<std::string, std::string> places;
  ASSERT_NO_FATAL_FAILURE(Places(live, places));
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

// The forms in which a peer says a secret, each as text that stands inside
// a JSON string of the peer's answer. testing/mcppeers/echo_server.mjs makes
// the same forms of its environment value.
std::string PHPEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}
std::string UnicodeEscaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (i % 3 == 0) out += fmt::format("\\u{:04x}", c);
    if (i % 3 == 1) out += fmt::format("\\u{:04X}", c);
    if (i % 3 == 2) out += PHPEscaped(s.substr(i, 1));
  }
  return out;
}
std::string PercentEncoded(std::string_view s, bool all, bool upper, size_t every = 1) {
  static constexpr std::string_view kKept = "-_.!~*'()";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool kept = std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos;
    if ((kept && !all) || i % every != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out += upper ? fmt::format("%{:02X}", c) : fmt::format("%{:02x}", c);
    }
  }
  return out;
}
std::string URLSafe(std::string b64) {
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

struct SecretForm {
  std::string name;
  std::string (*make)(std::string_view);
};
const SecretForm kForms[] = {
    {"php", [](std::string_view s) { return PHPEscaped(s); }},
    {"unicode", [](std::string_view s) { return UnicodeEscaped(s); }},
    {"percent", [](std::string_view s) { return PercentEncoded(s, false, true); }},
    {"percent-all", [](std::string_view s) { return PercentEncoded(s, true, false); }},
    {"percent-some", [](std::string_view s) { return PercentEncoded(s, true, true, 2); }},
    {"base64", [](std::string_view s) { return kit::Base64Encode(s); }},
    {"base64url", [](std::string_view s) { return URLSafe(kit::Base64Encode("x" + std::string(s) + "yz")); }},
    {"basic", [](std::string_view s) { return kit::Base64Encode("user:" + std::string(s)); }},
    {"upper",
     [](std::string_view s) {
       std::string up(s);
       for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       return up;
     }},
    {"nested", [](std::string_view s) { return PHPEscaped("{\"detail\":\"" + PHPEscaped(s) + "\"}"); }},
};

// text with JSON's escapes decoded wherever they stand (\u of ASCII only),
// as a store or an answer that holds the text inside a JSON string shows it
// once decoded.
std::string Unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char e = text[i + 1];
    if (e == 'u' && i + 6 <= text.size()) {
      unsigned code = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 6, code, 16);
      if (ec == std::errc() && end == text.data() + i + 6 && code < 0x80) {
        out.push_back(static_cast<char>(code));
        i += 5;
        continue;
      }
    }
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (auto at = kFrom.find(e); at != std::string_view::npos) {
      out.push_back(kTo[at]);
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

class SecretFormsTest : public SecretEchoTest {};

// Each peer says its secret in each form; none of the forms reaches the
// log, the data folder, the answers, the events or the model.
TEST_F(SecretFormsTest, NoFormOfAnEchoedSecretReachesTheLogTheStoresTheAnswersTheEventsOrTheModel) {
  const std::string model_key = "sk-proj-Ab/Cd/Ef+Gh_Ij0123456789KLmn";
  const std::string header_value = "hdr-Ab/Cd/Ef+Gh_0123456789klMN";
  const std::string env_value = "env-Ab/Cd/Ef+Gh_0123456789opQR";
  ASSERT_FALSE(::testing::mcppeers::Node().empty());
  ASSERT_NO_FATAL_FAILURE(Start());
  LiveRecorder live(port_, token_);
  ASSERT_TRUE(live.ok());
  auto http_peer = fm::Server::Start();
  ASSERT_TRUE(http_peer) << http_peer.error().message();

  kit::JSON model = FakeModelBody(fake_->base_url());
  model["openai_api_key"] = model_key;
  std::string model_id = PostModel(model);
  ASSERT_FALSE(model_id.empty());
  kit::JSON echoer = {{"command", ::testing::mcppeers::Node()},
                      {"args", {::testing::mcppeers::PeerFile("echo_server.mjs")}},
                      {"env", {{"ECHO_SECRET", env_value}}}};
  auto [mst, added] = Call("POST", "/api/mcp", kit::JSON{{"mcpServers", {{"echoer", echoer}}}});
  ASSERT_EQ(mst, 200) << added.dump();

  // The MCP server over HTTP refuses the start with its header value in the
  // body of a 500.
  for (const auto& form : kForms) {
    std::string body = R"({"error":"bad credentials: )" + form.make(header_value) + R"("})";
    (*http_peer)->SetFallback([body](const fm::RecordedRequest&) { return fm::Reply::Status(500, body); });
    kit::JSON remote = {{"url", (*http_peer)->url("/mcp")}, {"headers", {{"X-Api-Key", header_value}}}};
    EXPECT_NE(Call("POST", "/api/mcp", kit::JSON{{"mcpServers", {{"remote-" + form.name, remote}}}}).first, 200)
        << form.name;
  }

  // The stdio server says its environment value in every form, and the
  // model gets the results.
  std::vector<fm::Call> echoes;
  for (const auto& form : kForms) {
    echoes.push_back({"call_" + form.name, "echoer__echo", kit::Dump(kit::JSON{{"form", form.name}})});
  }
  fake_->Enqueue(fm::chat::Answer("c1", {}, {{"call_act", "ActivateMCP", R"({"name":"echoer"})"}}));
  fake_->Enqueue(fm::chat::Answer("c2", {}, echoes));
  // The model then says its key in the forms, in its answer and its
  // reasoning, cut into pieces across the escapes.
  std::string said;
  for (const auto& form : kForms) said += form.name + ": " + form.make(model_key) + "\n";
  std::vector<std::string> pieces;
  for (size_t at = 0; at < said.size(); at += 5) pieces.push_back(said.substr(at, 5));
  fake_->Enqueue(fm::chat::Answer("c3", pieces, {}, {}, pieces));
  std::string id = Turn(model_id, "go", "completed");
  ASSERT_FALSE(id.empty());
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Every call ran and its result went to the model.
  for (const auto& form : kForms) {
    EXPECT_NE(requests[2].body.find("call_" + form.name), std::string::npos) << form.name;
  }
  EXPECT_EQ(requests[2].body.find("unknown form"), std::string::npos);

  // The model endpoint refuses a turn (of an instance of its own) and the
  // connection test, quoting its key in the form of the case.
  for (const auto& form : kForms) {
    std::string refusal = R"({"error":{"message":"Incorrect API key provided: )" + form.make(model_key) +
                          R"(","type":"invalid_request_error"}})";
    fake_->Enqueue(fm::Reply::Status(401, refusal));
    std::string refused_id = Turn(model_id, form.name, "failed");
    ASSERT_FALSE(refused_id.empty()) << form.name;
    Call("GET", "/api/instances/" + refused_id);
    fake_->Enqueue(fm::Reply::Status(401, refusal));
    kit::JSON test = model;
    test["id"] = model_id;
    Call("POST", "/api/models/test", test);
  }

  Call("GET", "/api/instances/" + id);
  Call("GET", "/api/instances?limit=50");
  Call("GET", "/api/mcp");
  std::map<std::string, std::string> places;
  ASSERT_NO_FATAL_FAILURE(Places(live, places));
  (*http_peer)->Stop();
  ASSERT_NE(places["events"].find("failed"), std::string::npos);
  // The answer streamed, with what the key's forms left beside them.
  ASSERT_NE(places["events"].find("message.delta"), std::string::npos);
  ASSERT_NE(places["events"].find("percent-some: "), std::string::npos);

  const std::pair<std::string, std::string> secrets[] = {
      {"model key", model_key}, {"MCP header value", header_value}, {"MCP environment value", env_value}};
  std::string leaks;
  for (const auto& [where, text] : places) {
    // The place as it stands, and decoded once and twice: a store or an
    // answer holds a peer's text inside JSON strings.
    std::string once = Unescaped(text);
    const std::pair<const char*, std::string> views[] = {
        {"", text}, {" decoded", once}, {" decoded twice", Unescaped(once)}};
    for (const auto& [how, view] : views) {
      std::string folded = kit::AsciiLower(view);
      for (const auto& [what, secret] : secrets) {
        std::vector<std::pair<std::string, std::string>> needles = {{"bytes", kit::AsciiLower(secret)}};
        for (const auto& form : kForms) needles.emplace_back(form.name, form.make(secret));
        for (const auto& [name, needle] : needles) {
          const std::string& hay = name == "bytes" ? folded : view;
          size_t at = hay.find(needle);
          if (at == std::string::npos) continue;
          std::string around = view.substr(at - std::min<size_t>(at, 60), 60 + needle.size() + 30);
          for (char& c : around) c = static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '.' : c;
          leaks += fmt::format("the {} as {} in the {}{}: …{}…\n", what, name, where, how, around);
        }
      }
    }
  }
  EXPECT_TRUE(leaks.empty()) << leaks;
}

}  // namespace
}  // namespace cmd::server
