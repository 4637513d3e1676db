// The router on a real server on 127.0.0.1, over stand-in handlers in the
// shapes of the three families' routes: every route sits behind the token,
// and literal segments win over parameters. That the composed server's own
// routes are all guarded is checked in cmd/server, over its route table.
#include "internal/router/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "internal/httpx/server.h"
#include "kit/json.h"
#include "testing/httptest/client.h"

namespace internal::router {
namespace {

// Start hands it to New and Do sends it, so the two must stay the same; a request made without Do
// goes out with no token.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

httpx::HandlerFunc Answer(int status, kit::JSON body) {
  // The body is turned into text once, when the handler is made. The handler holds its own copy of
  // that text and the status, so it can answer any number of requests after the arguments are
  // gone.
  return [status, text = kit::Dump(body)](httpx::Exchange& ex) { ex.JSON(httpx::CodeFromNumber(status), text); };
}
httpx::HandlerFunc OK() { return Answer(200, {{"ok", true}}); }

// The families' routes, each parameter route registered before the literal
// one beside it. The handlers answer as the real ones answer the requests of
// these tests: a live route wants a WebSocket, the instance and tool routes
// name what they miss, and the usage route counts tokens.
Tables StandInTables() {
  Tables t;
  // Paths are relative to the group New registers them in: "/health" here is requested as
  // "/api/health".
  t.agent = {
      {"GET", "/health", OK()},
      {"GET", "/me", OK()},
      {"GET", "/environment", OK()},
      {"POST", "/local/open-url", OK()},
      {"POST", "/workspace/pick", OK()},
      {"GET", "/workspace/picker", OK()},
      {"POST", "/instances", OK()},
      {"GET", "/instances", OK()},
      {"GET", "/instances/:id", Answer(404, {{"error", "instance not found"}})},
      {"GET", "/instances/live",
       [](httpx::Exchange& ex) { (void)ex.UpgradeWebSocket([](std::string) {}); }},
      {"PATCH", "/instances/:id", OK()},
      {"DELETE", "/instances/:id", OK()},
      {"POST", "/instances/:id/messages", OK()},
      {"PUT", "/instances/:id/color", OK()},
      {"PUT", "/instances/:id/workspace", OK()},
      {"PUT", "/instances/:id/category", OK()},
      {"POST", "/instances/:id/cancel", OK()},
      {"POST", "/instances/:id/approve", OK()},
      {"POST", "/instances/:id/answers", OK()},
      {"POST", "/instances/:id/uploads", OK()},
      {"GET", "/instances/:id/uploads/:file", OK()},
      {"GET", "/instances/:id/preview/*path", OK()},
      {"GET", "/previews", OK()},
      {"GET", "/preview/script/:name", OK()},
      {"GET", "/history", OK()},
      {"DELETE", "/history", OK()},
      {"GET", "/history/:id", Answer(404, {{"error", "session not found"}})},
      {"GET", "/history/usage", Answer(200, {{"total_tokens", 0}})},
      {"PATCH", "/history/:id", OK()},
      {"GET", "/history/:id/usage", OK()},
      {"GET", "/session-categories", OK()},
      {"POST", "/session-categories", OK()},
      {"PATCH", "/session-categories/:id", OK()},
      {"PUT", "/session-categories/:id/color", OK()},
      {"POST", "/session-categories/:id/move", OK()},
      {"DELETE", "/session-categories/:id", OK()},
      {"GET", "/settings", OK()},
      {"PUT", "/settings", OK()},
      {"GET", "/models", OK()},
      {"POST", "/models", OK()},
      {"PUT", "/models/:id", OK()},
      {"POST", "/models/test", OK()},
      {"DELETE", "/models/:id", OK()},
      {"GET", "/general", OK()},
      {"PUT", "/general", OK()},
      {"GET", "/tools", OK()},
      {"PUT", "/tools/:name", Answer(404, {{"error", "tool not found"}})},
      {"PUT", "/tools/batch", Answer(400, {{"error", "tool names are required"}})},
  };
  t.shop = {
      {"GET", "/auth/captcha", OK()},
      {"GET", "/auth/site-options", OK()},
      {"POST", "/client-presets/sync", OK()},
      {"POST", "/auth/login", OK()},
      {"POST", "/auth/register", OK()},
      {"POST", "/auth/register-sms", OK()},
      {"POST", "/auth/email-code", OK()},
      {"POST", "/auth/sms-code", OK()},
      {"GET", "/auth/me", OK()},
      {"GET", "/auth/model-catalog", OK()},
      {"POST", "/auth/logout", OK()},
      {"POST", "/telemetry/events", OK()},
  };
  t.app = {{"GET", "/welcome-guide", OK()}};
  // Repeats the requested path in its body, which tells this fallback from a route that answers
  // 404 itself, such as "instance not found".
  t.not_found = [](httpx::Exchange& ex) {
    ex.JSON(httpx::Code::kNotFound, kit::Dump(kit::JSON{{"error", "Not Found"}, {"path", ex.req.path}}));
  };
  return t;
}

// The router over the stand-in tables, behind the token, on a free port of
// 127.0.0.1.
class Server {
 public:
  // Gives null after a failure, which is already recorded by then, so callers must check the
  // pointer before using it.
  static std::unique_ptr<Server> Start() {
    // The constructor is private, so make_unique cannot reach it. The object sits on the heap
    // because the port callback below keeps its address, which must not change when the unique_ptr
    // is returned.
    auto s = std::unique_ptr<Server>(new Server());
    Server* self = s.get();
    // The engine is needed before the server exists, and the port is known only once the server
    // has started. A callback solves this by asking for the port when it is called. With null for
    // the web UI, the table's not_found answers unmatched paths directly.
    auto engine = New(StandInTables(), nullptr, kToken, {.port = [self] { return self->port(); }});
    EXPECT_TRUE(engine) << (engine ? "" : engine.error().message());
    if (!engine) return nullptr;
    s->engine_ = std::move(*engine);
    // Built over the engine by reference, so engine_ has to be filled first.
    s->http_ = std::make_unique<httpx::Server>(*s->engine_);
    auto st = s->http_->Start("127.0.0.1", 0);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    if (!st) return nullptr;
    return s;
  }
  ~Server() {
    // Runs in the destructor's body, while the engine is still alive for requests that are being
    // served. http_ is null when New failed.
    if (http_) (void)http_->Shutdown(std::chrono::seconds(10));
  }
  // 0 until the server has been created, so the callback given to New can be called at any stage.
  uint16_t port() const { return http_ ? http_->port() : 0; }
  // A request with the token; a body is sent as JSON.
  testing::httptest::Response Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return testing::httptest::DoWithToken(port(), kToken, method, target, body);
  }
  // A null body means that none is sent, while an empty object is sent as "{}"; the batch test
  // needs the latter.
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target,
                                 const kit::JSON& body = nullptr) {
    return testing::httptest::StatusAndJSON(Do(method, target, body.is_null() ? "" : kit::Dump(body)));
  }

 private:
  Server() = default;
  // Declared before http_ so that it is destroyed after it: the server refers to this engine.
  std::unique_ptr<httpx::Engine> engine_;
  std::unique_ptr<httpx::Server> http_;
};

TEST(Router, RefusesAMissingFamilyInOrder) {
  auto port = Options{[] { return uint16_t{3000}; }};
  // Passed on member by member below, which copies the tables, so each call to New starts from
  // full ones.
  auto tables = StandInTables();
  // Families not named in the initializer stay empty, which New takes as missing. Here both agent
  // and shop are missing, and agent must be the one reported.
  auto engine = New({.app = tables.app, .not_found = tables.not_found}, nullptr, "", port);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "agent handler is required");
  // App and shop are missing now, and app is checked first although shop is registered before it.
  engine = New({.agent = tables.agent, .not_found = tables.not_found}, nullptr, "", port);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "app handler is required");
  engine = New({.agent = tables.agent, .app = tables.app, .not_found = tables.not_found}, nullptr, "", port);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "shop auth handler is required");
}

TEST(Router, EveryRouteNeedsTheToken) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  // Written out by hand with the parameters filled in, for example "/instances/:id" as
  // "/api/instances/abc", so a route added to the tables is tried here only once it has a line of
  // its own.
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/health"},
      {"GET", "/api/me"},
      {"GET", "/api/auth/captcha"},
      {"GET", "/api/auth/site-options"},
      {"POST", "/api/client-presets/sync"},
      {"POST", "/api/auth/login"},
      {"POST", "/api/auth/register"},
      {"POST", "/api/auth/register-sms"},
      {"POST", "/api/auth/email-code"},
      {"POST", "/api/auth/sms-code"},
      {"GET", "/api/auth/me"},
      {"GET", "/api/auth/model-catalog"},
      {"POST", "/api/auth/logout"},
      {"POST", "/api/telemetry/events"},
      {"GET", "/api/environment"},
      {"POST", "/api/local/open-url"},
      {"POST", "/api/workspace/pick"},
      {"GET", "/api/workspace/picker"},
      {"POST", "/api/instances"},
      {"GET", "/api/instances"},
      {"GET", "/api/instances/live"},
      {"GET", "/api/instances/abc"},
      {"PATCH", "/api/instances/abc"},
      {"DELETE", "/api/instances/abc"},
      {"POST", "/api/instances/abc/messages"},
      {"PUT", "/api/instances/abc/color"},
      {"PUT", "/api/instances/abc/workspace"},
      {"PUT", "/api/instances/abc/category"},
      {"POST", "/api/instances/abc/cancel"},
      {"POST", "/api/instances/abc/approve"},
      {"POST", "/api/instances/abc/answers"},
      {"POST", "/api/instances/abc/uploads"},
      {"GET", "/api/instances/abc/uploads/f1"},
      {"GET", "/api/instances/abc/preview/index.html"},
      {"GET", "/api/previews"},
      {"GET", "/api/preview/script/capture.js"},
      {"GET", "/api/history"},
      {"DELETE", "/api/history"},
      {"GET", "/api/history/usage"},
      {"GET", "/api/history/abc"},
      {"PATCH", "/api/history/abc"},
      {"GET", "/api/history/abc/usage"},
      {"GET", "/api/session-categories"},
      {"POST", "/api/session-categories"},
      {"PATCH", "/api/session-categories/c1"},
      {"PUT", "/api/session-categories/c1/color"},
      {"POST", "/api/session-categories/c1/move"},
      {"DELETE", "/api/session-categories/c1"},
      {"GET", "/api/settings"},
      {"PUT", "/api/settings"},
      {"GET", "/api/models"},
      {"POST", "/api/models"},
      {"POST", "/api/models/test"},
      {"PUT", "/api/models/m1"},
      {"DELETE", "/api/models/m1"},
      {"GET", "/api/general"},
      {"PUT", "/api/general"},
      {"GET", "/api/tools"},
      {"PUT", "/api/tools/batch"},
      {"PUT", "/api/tools/shell"},
  };
  for (const auto& [method, target] : routes) {
    // Sent without the token. Had the handler been reached, the answer would have been its own,
    // such as 200, or 404 for the instance "abc", so 401 with this exact body shows that the guard
    // answered first.
    auto r = testing::httptest::Do(s->port(), {method, target});
    EXPECT_EQ(r.status, 401) << method << " " << target;
    EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}") << method << " " << target;
  }
  // A path that no route holds (under any method) is not found, token or not.
  for (const auto& [method, target] : {std::pair{"GET", "/api/no-such"}, std::pair{"PATCH", "/api/tools/batch"}}) {
    // "/tools/batch" and "/tools/:name" are registered for PUT alone, so PATCH matches no route.
    // The token check belongs to the group's routes, so such a request falls through to not_found
    // and gets 404, not 401.
    auto r = testing::httptest::Do(s->port(), {method, target});
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, "{\"error\":\"Not Found\",\"path\":\"" + std::string(target) + "\"}");
  }
}

// Here the token is sent, because the handlers must be reached: without it a literal route and the
// parameter route beside it both answer 401 and cannot be told apart.
TEST(Router, LiteralSegmentsWinOverParameters) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  // The live socket refuses a plain GET; the instance route would have
  // answered that no instance "live" exists.
  auto live = s->Do("GET", "/api/instances/live");
  // The 400 comes from the attempt to upgrade a request that is no WebSocket handshake;
  // "/instances/:id" would have given 404.
  EXPECT_EQ(live.status, 400) << live.body;
  EXPECT_EQ(live.body.find("instance not found"), std::string::npos) << live.body;

  // Both PUT routes refuse, but differently: batch with 400 and "tool names are required",
  // "/tools/:name" with 404 and "tool not found". Status and text together show which one ran.
  auto [st1, batch] = s->Call("PUT", "/api/tools/batch", kit::JSON::object());
  EXPECT_EQ(st1, 400);
  EXPECT_EQ(batch["error"], "tool names are required");

  auto [st2, usage] = s->Call("GET", "/api/history/usage");
  // "/history/:id" is registered first and would answer 404 "session not found" for an id of
  // "usage", so 200 with a token count proves that registration order does not decide.
  EXPECT_EQ(st2, 200) << usage;
  EXPECT_TRUE(usage.contains("total_tokens")) << usage;
}

}  // namespace
}  // namespace internal::router
