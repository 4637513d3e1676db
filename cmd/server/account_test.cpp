// End-to-end: the server binary in release mode with a token, against the
// fake account service: login and the sealed token file across restarts,
// an expired login, scrambled replies, the model catalogue, a preset model
// that an agent turn streams from, and no secret in any log line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/server/accountserver_test.h"
#include "cmd/server/devserver_test.h"
#include "internal/shopauth/store.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/wait/wait.h"

namespace cmd::server {
namespace {

using ::testing::wait::WaitUntil;

namespace fa = ::testing::fakeaccount;
using namespace std::chrono_literals;

// The base fixture is constructed with this value, the raw request in the big-number test sends it
// as the bearer token, and secrets_ lists it, so it must not show up in the server's output
// either.
const std::string kAccountToken = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string kPassword = "pa55-w0rd!";

// Wraps every test in a log check: StopKeepingLog and TearDown gather the child's output in logs_,
// and TearDown then searches it for each entry of secrets_.
class AccountServerTest : public FakeAccountServerTest {
 protected:
  AccountServerTest() : FakeAccountServerTest(kAccountToken) {}
  void SetUp() override {
    FakeAccountServerTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so account_ may still be
    // null here and the next statement would dereference it.
    if (HasFatalFailure()) return;
    // The address as users write it, with a trailing slash.
    env_["NODE_API_BASE"] = account_->base_url() + "/";
  }
  // The child's output is read before the base teardown runs. child_ is tested because a test can
  // end without a server, for example when its setup failed.
  void TearDown() override {
    if (child_) logs_ += child_->Output();
    // Whatever happened, no secret reached the log.
    for (const std::string& secret : secrets_) {
      // EXPECT rather than ASSERT: a fatal check would return from TearDown at the first hit,
      // skipping the other secrets and the base teardown that stops the fake.
      EXPECT_EQ(logs_.find(secret), std::string::npos) << "a secret in the log: " << secret;
    }
    FakeAccountServerTest::TearDown();
  }
  // Stops the server, keeping what it printed.
  void StopKeepingLog() {
    // TearDown reads only the child that exists at the end. A test that restarts the server must
    // come through here, or whatever the earlier run printed would escape the secret check.
    logs_ += child_->Output();
    Stop();
  }
  std::filesystem::path TokenFile() const { return std::filesystem::path(data_) / "runtime-id"; }

  std::string logs_;
  // Holds the values known up front; tests push tokens and keys that only turn up while they run.
  // The search happens at teardown, so a value added late is still looked for in output printed
  // before it.
  std::vector<std::string> secrets_ = {kPassword, "sk-fake-key-9", "0123456789abcdef0123456789abcdef", kAccountToken};
};

TEST_F(AccountServerTest, LoginSealsTheTokenAndARestartIsLoggedIn) {
  // A fatal failure inside Start ends only Start. The wrapper ends the test as well, so no call is
  // made to a server that did not come up.
  ASSERT_NO_FATAL_FAILURE(Start());
  // Drops whatever was journaled during startup, so the count of two below covers the login alone.
  account_->ClearJournal();
  auto [st, login] = Call("POST", "/api/auth/login", {{"login", "demo"}, {"password", kPassword}, {"captcha", "1234"}});
  ASSERT_EQ(st, 200) << login.dump();
  EXPECT_EQ(login["ok"], true);
  EXPECT_EQ(login["user"]["username"], "demo");

  // Exactly two requests: the unsigned key, then the signed login.
  auto reqs = account_->Requests();
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/auth/password-transport-key");
  EXPECT_FALSE(reqs[0].Header("x-signature"));
  EXPECT_EQ(reqs[1].target, "/auth/login");
  EXPECT_TRUE(reqs[1].signature_ok);
  auto body = reqs[1].Json();
  ASSERT_TRUE(body.is_object()) << reqs[1].body;
  // rfind with position 0 matches only at the start, so this is a prefix test on the raw bytes. It
  // fixes the key order and the absence of spaces, which a comparison of parsed JSON would not
  // notice.
  EXPECT_EQ(reqs[1].body.rfind(R"({"captcha":"1234","login":"demo","passwordCipher":")", 0), 0u) << reqs[1].body;
  // The prefix already names all three members, so a count of three rules out an extra one, such
  // as the password in plain form.
  EXPECT_EQ(body.size(), 3u);

  // The token file: n + 28 bytes, 0600.
  std::string token = account_->IssueToken("probe");  // tokens share one length
  secrets_.push_back(token);
  struct stat info {};
  ASSERT_EQ(::stat(TokenFile().c_str(), &info), 0);
  // st_mode also carries the file type bits; the mask leaves the permissions, which must be read
  // and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Sealing adds a fixed 28 bytes, so a 40-byte token would give a 68-byte file. The login's own
  // token is not known to the test yet, hence the probe of the same length.
  EXPECT_EQ(static_cast<size_t>(info.st_size), token.size() + 28);

  // A restart is logged in: the fake sees the token.
  StopKeepingLog();
  ASSERT_NO_FATAL_FAILURE(Start());
  account_->ClearJournal();
  auto [mst, me] = Call("GET", "/api/auth/me");
  ASSERT_EQ(mst, 200) << me.dump();
  EXPECT_EQ(me["user"]["id"], 123);
  auto seen = account_->RequestsTo("/auth/me");
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].Header("x-auth-token"));
  // This is the token the login really obtained. The test first sees it in the header the
  // restarted server sends, and from here on it counts as a secret too.
  secrets_.push_back(*seen[0].Header("x-auth-token"));
  EXPECT_EQ(seen[0].Header("x-auth-token")->size(), token.size());

  // The service forgets the token: /auth/me logs out and removes the file.
  account_->RevokeTokens();
  auto [est, expired] = Call("GET", "/api/auth/me");
  ASSERT_EQ(est, 200);
  // An expired login is an ordinary answer, status 200 with a null user, not an error status.
  EXPECT_TRUE(expired["user"].is_null());
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
  // The catalogue now has no key, after one request.
  account_->ClearJournal();
  auto [cst, catalog] = Call("GET", "/api/auth/model-catalog");
  ASSERT_EQ(cst, 200);
  EXPECT_EQ(catalog["api_key"], "");
  // RequestCount looks at the whole journal and not at one path, so any extra request made while
  // logged out would break this.
  EXPECT_EQ(account_->RequestCount(), 1u);
}

TEST_F(AccountServerTest, ATokenSealedUnderAnotherLabelStartsLoggedOut) {
  // The server has not run yet, so nothing has made the data folder; without it the file below
  // could not be created.
  std::filesystem::create_directories(data_);
  auto sealed = internal::shopauth::sealLocal("some.other.label", "fake-token-7-1");
  ASSERT_TRUE(sealed);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Start lets the server read it.
  std::ofstream(TokenFile(), std::ios::binary) << *sealed;
  ASSERT_NO_FATAL_FAILURE(Start());
  // The blob is well formed but sealed under a different label, so the failure must come from
  // opening it. The text checks the chain of wrapped messages and leaves the innermost cause open.
  EXPECT_NE(child_->Output().find("load shop auth token: decrypt shop auth token: open local blob: "),
            std::string::npos)
      << child_->Output();
  auto [st, me] = Call("GET", "/api/auth/me");
  EXPECT_EQ(st, 200);
  EXPECT_TRUE(me["user"].is_null());
  // With no usable token the answer must be given locally: the service is not asked at all.
  EXPECT_TRUE(account_->RequestsTo("/auth/me").empty());
}

TEST_F(AccountServerTest, ScrambledRepliesAreUnwrappedBeforeTheirStatusIsJudged) {
  // Switched on before the server starts, so the login's replies are already scrambled and a 200
  // below shows they were unwrapped.
  account_->SetScramble(true);
  ASSERT_NO_FATAL_FAILURE(Start());
  auto [st, login] = Call("POST", "/api/auth/login", {{"login", "demo"}, {"password", kPassword}});
  ASSERT_EQ(st, 200) << login.dump();
  // An error reply tests the order of steps: judging the 400 before unwrapping the body would
  // leave no readable message to pass on.
  account_->Fixture("GET", "/auth/site-options", fa::Reply::JSON(400, {{"message", "站点维护中"}}));
  auto [ost, options] = Call("GET", "/api/auth/site-options");
  EXPECT_EQ(ost, 400);
  EXPECT_EQ(options["message"], "站点维护中");
  // The same text is expected under both keys, message and error.
  EXPECT_EQ(options["error"], "站点维护中");
}

TEST_F(AccountServerTest, APresetModelRunsThroughTheAccountGateway) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Call("POST", "/api/auth/login", {{"login", "demo"}, {"password", kPassword}}).first, 200);

  // The catalogue reveals the first enabled key and leaves out decision-only models.
  account_->SetKeys({{7, false, "sk-disabled-7"}, {9, true, "sk-fake-key-9"}, {12, true, "sk-fake-key-12"}});
  auto [cst, catalog] = Call("GET", "/api/auth/model-catalog");
  ASSERT_EQ(cst, 200) << catalog.dump();
  // Key 7 comes first but is disabled, so the choice falls on 9; key 12 is enabled too but comes
  // later.
  EXPECT_EQ(catalog["api_key"], "sk-fake-key-9");
  EXPECT_EQ(catalog["base_url"], account_->base_url() + "/api/v1");
  ASSERT_EQ(catalog["models"].size(), 2u) << catalog.dump();
  for (const auto& m : catalog["models"]) EXPECT_NE(m["name"], "Decider");
  EXPECT_EQ(account_->RequestsTo("/auth/me/ai-api-keys/9/reveal").size(), 1u);

  // The preset model as the default model and as an instance's model.
  auto [sst, settings] = Call("PUT", "/api/settings", {{"default_model_id", "preset:hosted-1"}});
  ASSERT_EQ(sst, 200) << settings.dump();
  EXPECT_EQ(settings["default_model_id"], "preset:hosted-1");
  std::string workspace = dir_ + "/ws";
  std::filesystem::create_directories(workspace);
  auto [ist, inst] = Call("POST", "/api/instances", {{"workspace", workspace}, {"model_id", "preset:hosted-1"}});
  ASSERT_EQ(ist, 200) << inst.dump();
  std::string id = inst["id"];
  // Queued before the message is posted, because the turn may reach the model as soon as the post
  // is accepted. The two fragments must appear joined in the snapshot.
  account_->EnqueueChat({"托管模型", "的回答。"});
  auto [sent_st, sent] = Call("POST", "/api/instances/" + id + "/messages", {{"content", "你好"}});
  ASSERT_EQ(sent_st, 202) << sent.dump();
  kit::JSON snap;
  WaitUntil([&] {
    snap = Call("GET", "/api/instances/" + id).second;
    std::string status = snap["instance"].value("status", "");
    // Waits for any final state, not just success, so a failed turn ends the wait at once and the
    // check below prints its snapshot.
    return status != "running" && status != "created";
  });
  EXPECT_EQ(snap["instance"].value("status", ""), "completed") << snap.dump();
  EXPECT_NE(snap.dump().find("托管模型的回答。"), std::string::npos) << snap.dump();
  auto chats = account_->RequestsTo("/api/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Header("authorization").value_or(""), "Bearer sk-fake-key-9");
  // The gateway gets the bare model name: "preset:hosted-1" in the settings becomes "hosted-1" in
  // the request.
  EXPECT_EQ(chats[0].Json().value("model", ""), "hosted-1");

  // An instance without a model of its own runs on the default one.
  auto [dst, plain] = Call("POST", "/api/instances", {{"workspace", workspace}});
  ASSERT_EQ(dst, 200) << plain.dump();
  std::string second = plain["id"];
  ASSERT_EQ(Call("POST", "/api/instances/" + second + "/messages", {{"content", "再问一次"}}).first, 202);
  // The journal still holds the first chat, so the second makes two. The wait accepts more than
  // two so that a surplus request reaches the exact count below and fails there. Only the request
  // matters here, not how the turn ends.
  WaitUntil([&] { return account_->RequestsTo("/api/v1/chat/completions").size() >= 2; });
  chats = account_->RequestsTo("/api/v1/chat/completions");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[1].Json().value("model", ""), "hosted-1");
}

TEST_F(AccountServerTest, AFailingServiceLeavesTheCustomModelsServing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Call("POST", "/api/auth/login", {{"login", "demo"}, {"password", kPassword}}).first, 200);
  auto model = testing::fakemodel::Server::Start();
  ASSERT_TRUE(model) << model.error().message();
  auto [mst, local] = Call("POST", "/api/models",
                           {{"name", "本地模型"}, {"openai_api_key", "sk-local-5566"}, {"openai_model", "local-1"},
                            {"openai_base_url", (*model)->base_url() + "/v1"}, {"chat_mode", "completions"},
                            {"extra_body", kit::JSON::object()}, {"max_steps", 10}, {"context_window", 32000}});
  ASSERT_EQ(mst, 200) << local.dump();
  // Saved while the catalogue still answers; the failure is forced afterwards, so the test covers
  // a choice that was good when it was made.
  ASSERT_EQ(Call("PUT", "/api/settings", {{"default_model_id", "preset:hosted-1"}}).first, 200);

  // The catalogue now fails as a gateway in front of the service does.
  account_->ForceStatus("/auth/models", 502, "<html>Bad Gateway</html>");
  auto [sst, settings] = Call("GET", "/api/settings");
  ASSERT_EQ(sst, 200) << settings.dump();
  EXPECT_EQ(settings["default_model_id"], "preset:hosted-1");
  // The stored choice survives the outage, but the server reports itself as not configured and
  // gives the reason in default_model_error.
  EXPECT_EQ(settings["configured"], false);
  ASSERT_TRUE(settings["default_model_error"].is_string()) << settings.dump();
  std::string cause = settings["default_model_error"];
  EXPECT_FALSE(cause.empty());
  ASSERT_EQ(settings["models"].size(), 1u) << settings.dump();
  EXPECT_EQ(settings["models"][0]["id"], local["id"]);

  // A chat on the hosted default is refused with the cause; one on the
  // custom model runs.
  std::string workspace = dir_ + "/ws";
  std::filesystem::create_directories(workspace);
  auto [dst, refused] = Call("POST", "/api/instances", {{"workspace", workspace}});
  EXPECT_EQ(dst, 400) << refused.dump();
  // The refusal must repeat the cause from the settings word for word, so both routes report the
  // same failure.
  EXPECT_EQ(refused.value("error", ""), "default model preset:hosted-1 is unavailable: " + cause);
  auto [ist, inst] = Call("POST", "/api/instances", {{"workspace", workspace}, {"model_id", local["id"]}});
  ASSERT_EQ(ist, 200) << inst.dump();
  (*model)->Enqueue(testing::fakemodel::chat::Answer("c1", {"本地模型的回答。"}));
  std::string id = inst["id"];
  ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", {{"content", "你好"}}).first, 202);
  kit::JSON snap;
  ASSERT_TRUE(WaitUntil([&] {
    snap = Call("GET", "/api/instances/" + id).second;
    return snap["instance"].value("status", "") == "completed";
  })) << snap.dump();
  EXPECT_NE(snap.dump().find("本地模型的回答。"), std::string::npos) << snap.dump();
  // The custom model answered from its own fake server; nothing may have fallen through to the
  // hosted gateway.
  EXPECT_TRUE(account_->RequestsTo("/api/v1/chat/completions").empty());
  (*model)->Stop();
}

// Ids beyond 64 bits keep their digits: the user's in the answer, the key's
// in the reveal.
TEST_F(AccountServerTest, NumbersBeyondSixtyFourBitsKeepTheirDigits) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Call("POST", "/api/auth/login", {{"login", "demo"}, {"password", kPassword}}).first, 200);
  const std::string json = "application/json";
  // The id has 23 digits, while an unsigned 64-bit integer ends at 18446744073709551615 and a
  // double keeps about 17 digits. The trailing zero of 1.50 would be lost as well if the number
  // were parsed and printed again.
  const std::string user = R"({"id":12345678901234567890123,"username":"demo","status":1.50})";
  account_->Fixture("GET", "/auth/me", fa::Reply::Text(200, R"({"ok":true,"user":)" + user + "}", json));
  // A raw request, because Call returns parsed JSON and this test compares the digits in the
  // body's text.
  auto me = testing::httptest::Do(port_, {"GET", "/api/auth/me", {{"Authorization", "Bearer " + kAccountToken}}, ""});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find(R"("user":{"id":12345678901234567890123,"username":"demo")"), std::string::npos) << me.body;
  EXPECT_NE(me.body.find(R"("status":1.50,)"), std::string::npos) << me.body;

  // Twenty digits, above the 64-bit range, and odd. A double of this size can hold only multiples
  // of 16384, so a rounded id would ask for another reveal path and miss the fixture.
  const std::string id = "90071992547409930001";
  account_->Fixture("GET", "/auth/me/ai-api-keys",
                    fa::Reply::Text(200, R"({"ok":true,"list":[{"id":)" + id + R"(,"enabled":true}]})", json));
  account_->Fixture("GET", "/auth/me/ai-api-keys/" + id + "/reveal",
                    fa::Reply::JSON(200, {{"ok", true}, {"plainKey", "sk-big-id-key"}}));
  secrets_.push_back("sk-big-id-key");
  auto [cst, catalog] = Call("GET", "/api/auth/model-catalog");
  ASSERT_EQ(cst, 200) << catalog.dump();
  EXPECT_EQ(catalog["api_key"], "sk-big-id-key");
  EXPECT_EQ(account_->RequestsTo("/auth/me/ai-api-keys/" + id + "/reveal").size(), 1u);
}

TEST_F(AccountServerTest, WithoutTheServiceTheRoutesStillAnswer) {
  // SetUp has already put the address into the environment, so it has to be removed before the
  // server starts.
  env_.erase("NODE_API_BASE");
  ASSERT_NO_FATAL_FAILURE(Start());
  auto [cst, captcha] = Call("GET", "/api/auth/captcha");
  EXPECT_EQ(cst, 503);
  EXPECT_EQ(captcha["message"], "NODE_API_BASE is required");
  auto [mst, me] = Call("GET", "/api/auth/me");
  // Unlike the captcha, which only the service can supply, the question of who is logged in has a
  // local answer: nobody.
  EXPECT_EQ(mst, 200);
  EXPECT_TRUE(me["user"].is_null());
  EXPECT_EQ(Call("POST", "/api/auth/logout").first, 200);
  // Behind the token like every route.
  auto r = testing::httptest::Get(port_, "/api/auth/me");
  // This plain Get carries no bearer token.
  EXPECT_EQ(r.status, 401);
}

TEST_F(AccountServerTest, APlainHTTPServiceBeyondLoopbackIsWarnedOnce) {
  // The .invalid domain is reserved and never resolves, so the warning must come from looking at
  // the address, not from connecting to it.
  env_["NODE_API_BASE"] = "http://account.invalid";
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string out = child_->Output();
  size_t first = out.find("warning: NODE_API_BASE is neither https nor a loopback address");
  ASSERT_NE(first, std::string::npos) << out;
  // Searching from first + 1 skips the hit already found, and the shorter text would also catch a
  // second warning with other wording.
  EXPECT_EQ(out.find("warning: NODE_API_BASE", first + 1), std::string::npos);
}

}  // namespace
}  // namespace cmd::server
