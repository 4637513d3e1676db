// The account routes on a real HTTP server on 127.0.0.1, over the account
// Service and the fake account service.
#include "internal/shopauth/handler/handler.h"

#include <gtest/gtest.h>

#include "internal/httpx/engine.h"
#include "internal/httpx/server.h"
#include "internal/shopauth/service.h"
#include "kit/json.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"
#include "testing/httptest/client.h"

namespace internal::shopauth::handler {
namespace {

namespace fa = ::testing::fakeaccount;
namespace ht = ::testing::httptest;

// Runs the real routes, Service and HTTP server against a fake account service, with a fresh
// folder and a fresh fake for each test. Serve is called by the test itself, so that it can pass
// an empty address or secret.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fa::Server::Start();
    ASSERT_TRUE(s);
    fake_ = std::move(*s);
  }
  // Builds from the inside out: Service, Handler, routes, then the server, which listens once the
  // routes are bound. Port 0 lets the system choose a free port, which Call reads back from http_.
  void Serve(std::string base, std::string secret) {
    auto svc = Service::NewService(dir_.path(), base, std::move(secret), "");
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
    auto h = Handler::NewHandler(svc_, dir_.Path("updates"), [](const std::string&) -> kit::Status { return {}; });
    ASSERT_TRUE(h);
    handler_ = *h;
    engine_ = std::make_unique<httpx::Engine>();
    auto& api = engine_->Group("/api");
    for (const auto& r : APIRoutes(handler_)) ASSERT_TRUE(api.Handle(r.method, r.path, r.handler));
    http_ = std::make_unique<httpx::Server>(*engine_);
    ASSERT_TRUE(http_->Start("127.0.0.1", 0));
  }
  void Serve() { Serve(fake_->base_url(), fake_->secret()); }
  // http_ is null when a test ended before Serve got as far as the server.
  void TearDown() override {
    if (http_) (void)http_->Shutdown(std::chrono::seconds(5));
  }
  // Returns the status and the parsed body. A body that is not JSON gives a null value instead of
  // a failure, and the raw reply stays in last_ for checks of the exact bytes or headers.
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target, const std::string& body = "") {
    ht::RequestSpec spec{method, target, {{"Content-Type", "application/json"}}, body};
    auto r = ht::Do(http_->port(), spec);
    last_ = r;
    auto j = kit::ParseJSON(r.body);
    return {r.status, j ? *j : kit::JSON()};
  }

  testing::fixtures::TempDir dir_{"shopauth-routes"};
  std::unique_ptr<fa::Server> fake_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<Handler> handler_;
  // The server holds a reference to the engine, so engine_ is declared first: members are
  // destroyed in reverse order, and the server goes before it.
  std::unique_ptr<httpx::Engine> engine_;
  std::unique_ptr<httpx::Server> http_;
  ht::Response last_;
};

// Each call makes one more argument valid, so each message shows which check comes next. With
// everything missing, the service is reported first.
TEST(HandlerBuildTest, ChecksItsArgumentsInOrder) {
  testing::fixtures::TempDir dir("shopauth-h");
  auto svc = Service::NewService(dir.path(), "", "", "");
  ASSERT_TRUE(svc);
  OpenFunc open = [](const std::string&) -> kit::Status { return {}; };
  EXPECT_EQ(Handler::NewHandler(nullptr, "", nullptr).error().message(), "shop auth service is required");
  EXPECT_EQ(Handler::NewHandler(*svc, "", nullptr).error().message(), "updates dir is required");
  EXPECT_EQ(Handler::NewHandler(*svc, "u", nullptr).error().message(), "open file is required");
  EXPECT_TRUE(Handler::NewHandler(*svc, "u", open));
}

// With no address configured, the captcha route fails with 503, while the current user and logout
// still answer 200, since being logged out is a normal state. The preset sync was never installed
// here, which is a plain 502.
TEST_F(RoutesTest, WithoutTheServiceTheRoutesAnswerAsConfigured) {
  Serve("", "");
  auto [s1, captcha] = Call("GET", "/api/auth/captcha");
  EXPECT_EQ(s1, 503);
  EXPECT_EQ(last_.body, R"({"ok":false,"error":"NODE_API_BASE is required","message":"NODE_API_BASE is required"})");
  EXPECT_EQ(last_.Header("content-type").value_or(""), "application/json; charset=utf-8");
  auto [s2, me] = Call("GET", "/api/auth/me");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(last_.body, R"({"ok":true,"user":null})");
  auto [s3, out] = Call("POST", "/api/auth/logout");
  EXPECT_EQ(s3, 200);
  EXPECT_EQ(out["ok"], true);
  auto [s4, sync] = Call("POST", "/api/client-presets/sync");
  EXPECT_EQ(s4, 502);
  EXPECT_EQ(sync["error"], "client preset sync is not configured");
}

// The status of every kind of failure, in one table.
TEST_F(RoutesTest, ErrorRepliesMapEachFailureToItsStatus) {
  Serve();
  // script prepares the fake before the request. An empty message together with status 502 means
  // that the text is not checked.
  struct Case {
    std::function<void()> script;
    std::string method, target, body;
    int status;
    std::string message;
  };
  // The case that stops the fake must stay last, because the cases before it need the fake to
  // answer. The second case shows that a refusal sent with status 200 keeps that status and its
  // empty message.
  std::vector<Case> cases = {
      {[&] { fake_->Fixture("POST", "/auth/login", fa::Reply::JSON(400, {{"message", "验证码错误"}})); }, "POST",
       "/api/auth/login", R"({"login":"demo","password":"x","captcha":"1"})", 400, "验证码错误"},
      {[&] { fake_->Fixture("POST", "/auth/login", fa::Reply::JSON(200, {{"ok", false}, {"message", ""}})); }, "POST",
       "/api/auth/login", R"({"login":"demo","password":"x"})", 200, ""},
      {[&] { fake_->Fixture("GET", "/auth/site-options", fa::Reply::Text(500, "", "")); }, "GET",
       "/api/auth/site-options", "", 500, "node auth status 500"},
      {[&] { fake_->Fixture("GET", "/auth/site-options", fa::Reply::JSON(200, {{"ok", "yes"}})); }, "GET",
       "/api/auth/site-options", "", 502, "parse site-options: json: cannot unmarshal string into field ok of type bool"},
      {[&] { fake_->Fixture("GET", "/auth/captcha", fa::Reply::Text(404, "nope")); }, "GET", "/api/auth/captcha", "",
       404, "获取验证码失败"},
      {[&] { fake_->Stop(); }, "GET", "/api/auth/site-options", "", 502, ""},
  };
  for (auto& c : cases) {
    // Replies scripted by the case before must not leak into this one.
    fake_->ClearScripts();
    c.script();
    auto [status, body] = Call(c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << c.target << " " << last_.body;
    EXPECT_EQ(body["ok"], false) << c.target;
    EXPECT_EQ(body["error"], body["message"]) << c.target;
    // The empty message of the 200 case is compared, since its status is not 502. Only the stopped
    // service is skipped, as the text of a connection error is not fixed.
    if (!c.message.empty() || c.status != 502) {
      EXPECT_EQ(body["message"], c.message) << c.target;
    }
  }
}

// The login needs the secret to sign its request and gets the bare configuration error, hence 503.
TEST_F(RoutesTest, AnEmptySecretIsAConfigurationFailure) {
  Serve(fake_->base_url(), "");
  auto [status, body] = Call("POST", "/api/auth/login", R"({"login":"demo","password":"pa55-w0rd!"})");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body["message"], "API_SIGN_SECRET is required");
  // The wrapped form is any other failure.
  fake_->SetScramble(true);
  // The message begins with the same words as the one above but the status is 502, so the status
  // follows the kind of the error and not its text.
  auto [s2, b2] = Call("GET", "/api/auth/site-options");
  EXPECT_EQ(s2, 502);
  EXPECT_EQ(b2["message"], "API_SIGN_SECRET is required to decrypt response");
}

// Covers empty, cut off, wrongly typed and very deeply nested bodies. Several carry a password,
// which must show up neither in the reply nor in the log.
TEST_F(RoutesTest, UnreadableBodiesAnswer400WithoutQuotingThem) {
  Serve();
  // Started after Serve, so it collects the lines logged by the requests below.
  testing::fixtures::LogCapture log;
  struct Case {
    std::string target, body;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/auth/login", ""},
           {"/api/auth/login", R"({"login":"demo","password":"hunter2-secret)"},
           {"/api/auth/login", R"({"login":"demo","password":12})"},
           {"/api/auth/login", "[1]"},
           {"/api/auth/register", R"({"username":"u","password":"hunter2-secret","age":3})"},
           {"/api/auth/register-sms", R"({"password":"hunter2-secret")"},
           {"/api/auth/email-code", R"({"email":5})"},
           {"/api/auth/sms-code", "{"},
           {"/api/auth/login", std::string(5000, '[')},
       }) {
    auto [status, body] = Call("POST", c.target, c.body);
    EXPECT_EQ(status, 400) << c.target << " " << c.body;
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(last_.body.find("hunter2"), std::string::npos) << last_.body;
  }
  // Bodies are parsed before the account service is called, so none of these requests reached the
  // fake.
  EXPECT_EQ(fake_->RequestCount(), 0u);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  // null reads as an empty record.
  auto [s, b] = Call("POST", "/api/auth/email-code", "null");
  // Unlike the bodies above, null is accepted: the request goes out with an empty address and the
  // fake answers 200.
  EXPECT_EQ(s, 200);
  EXPECT_EQ(fake_->Requests().back().body, R"({"email":""})");
}

TEST_F(RoutesTest, LoginRegistrationAndCodes) {
  Serve();
  // The field names are spelled in mixed case on purpose: they are matched without regard to case.
  auto [s1, login] = Call("POST", "/api/auth/login", R"({"Login":"demo","PASSWORD":"pa55-w0rd!","captcha":"1"})");
  EXPECT_EQ(s1, 200) << last_.body;
  EXPECT_EQ(login["ok"], true);
  EXPECT_EQ(login["user"]["id"], 123);
  EXPECT_EQ(login["user"].size(), 8u);
  // A null code counts as a code left out, and the service's 201 comes through unchanged.
  auto [s2, reg] = Call("POST", "/api/auth/register", R"({"username":"neo","password":"p","code":null})");
  EXPECT_EQ(s2, 201) << last_.body;
  EXPECT_EQ(reg["user"]["username"], "neo");
  auto [s3, sms] = Call("POST", "/api/auth/register-sms", R"({"mobile":"139","password":"p"})");
  EXPECT_EQ(s3, 201);
  auto [s4, code] = Call("POST", "/api/auth/sms-code", R"({"mobile":"139"})");
  EXPECT_EQ(s4, 200);
  EXPECT_EQ(last_.body, R"({"ok":true,"message":"验证码已发送"})");
  // Three users have signed in by now. The current one is the last, so a registration replaces the
  // session before it.
  auto [s5, me] = Call("GET", "/api/auth/me");
  EXPECT_EQ(me["user"]["mobile"], "139");
  // The service now says the token expired: logged out, the file gone.
  fake_->RevokeTokens();
  auto [s6, gone] = Call("GET", "/api/auth/me");
  EXPECT_EQ(s6, 200);
  EXPECT_TRUE(gone["user"].is_null());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "runtime-id"));
}

// Signed out, the catalogue still lists the models but with an empty key. The key appears after
// the login.
TEST_F(RoutesTest, TheModelCatalogue) {
  Serve();
  auto [s1, out] = Call("GET", "/api/auth/model-catalog");
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(out["api_key"], "");
  EXPECT_EQ(out["base_url"], fake_->base_url() + "/api/v1");
  ASSERT_EQ(out["models"].size(), 2u);
  EXPECT_EQ(out["models"][0]["openai_model"], "hosted-1");
  // Logs in on the Service directly. The handler shares this object, so the next request sees the
  // session.
  ASSERT_TRUE(svc_->Login("demo", "pa55-w0rd!", "1"));
  auto [s2, in] = Call("GET", "/api/auth/model-catalog");
  EXPECT_EQ(in["api_key"], "sk-fake-key-9");
  fake_->SetModels({{{"name", "D"}, {"endpoints", {"/v1/decisions"}}}});
  // The one model left offers only an endpoint that the catalogue does not list. The result must
  // be an empty array, not null.
  auto [s3, none] = Call("GET", "/api/auth/model-catalog");
  EXPECT_EQ(s3, 200);
  EXPECT_TRUE(none["models"].is_array());
  EXPECT_TRUE(none["models"].empty());
}

TEST_F(RoutesTest, TelemetryIsSignedAndPassedThrough) {
  Serve();
  // Events must be a JSON object. Valid JSON of another kind is refused just like an empty body,
  // before anything is sent.
  for (const char* bad : {"null", "[]", "", "\"x\"", "3"}) {
    auto [status, body] = Call("POST", "/api/telemetry/events", bad);
    EXPECT_EQ(status, 400) << bad;
    EXPECT_EQ(body["ok"], false) << bad;
  }
  EXPECT_EQ(fake_->RequestCount(), 0u);
  fake_->Fixture("POST", "/auth/telemetry/events", fa::Reply::Text(500, R"({"err":"down"})", "application/json"));
  // The client's appVersion "9.9" is replaced by this build's "0.2.3" in the body sent on, and the
  // service's 500 comes back byte for byte, without the account error shape.
  auto [status, body] = Call("POST", "/api/telemetry/events", R"({"events":[{"n":"open"}],"appVersion":"9.9"})");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(last_.body, R"({"err":"down"})");
  auto sent = fake_->Requests().back();
  EXPECT_TRUE(sent.signature_ok);
  EXPECT_FALSE(sent.Header("x-auth-token"));
  EXPECT_EQ(sent.body, R"({"appVersion":"0.2.3","events":[{"n":"open"}]})");
}

// The colon directly after the path in the expected line shows that "?x=secret" was cut off.
TEST_F(RoutesTest, FailuresAreLoggedWithThePathAndNoQuery) {
  Serve("", "");
  testing::fixtures::LogCapture log;
  Call("GET", "/api/auth/captcha?x=secret");
  EXPECT_TRUE(log.Has("GET /api/auth/captcha: NODE_API_BASE is required")) << ::testing::PrintToString(log.Lines());
}

TEST_F(RoutesTest, ThePresetSyncRunsWithTheRequest) {
  Serve();
  // Captured by reference: the first run succeeds and the second fails, so one function covers
  // both replies.
  int runs = 0;
  handler_->SetPresetSync([&](const kit::Context&) -> kit::Status {
    ++runs;
    return runs == 1 ? kit::Status{} : kit::Fail("rule \"x\" is a local item");
  });
  auto [s1, ok] = Call("POST", "/api/client-presets/sync");
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(last_.body, R"({"ok":true})");
  auto [s2, bad] = Call("POST", "/api/client-presets/sync");
  // The error's own text reaches the client, with the 502 of a failure that has no status of its
  // own.
  EXPECT_EQ(s2, 502);
  EXPECT_EQ(bad["message"], "rule \"x\" is a local item");
}

}  // namespace
}  // namespace internal::shopauth::handler
