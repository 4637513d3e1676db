// The route table against a real composed server on 127.0.0.1: every route
// sits behind the token, and literal segments win over parameters.
#include "internal/router/router.h"

#include <gtest/gtest.h>

#include "cmd/server/routes.h"
#include "testing/apiserver/apiserver.h"
#include "testing/httptest/client.h"

namespace internal::router {
namespace {

using testing::apiserver::Server;

TEST(Router, RefusesAMissingFamilyInOrder) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto port = Options{[] { return uint16_t{3000}; }};
  auto tables = cmd::server::RouteTables(s->services());
  auto engine = New({.app = tables.app, .not_found = tables.not_found}, nullptr, "", port);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "agent handler is required");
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
    auto r = testing::httptest::Do(s->port(), {method, target});
    EXPECT_EQ(r.status, 401) << method << " " << target;
    EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}") << method << " " << target;
  }
  // A path that no route holds (under any method) is not found, token or not.
  for (const auto& [method, target] : {std::pair{"GET", "/api/no-such"}, std::pair{"PATCH", "/api/tools/batch"}}) {
    auto r = testing::httptest::Do(s->port(), {method, target});
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, "{\"error\":\"Not Found\",\"path\":\"" + std::string(target) + "\"}");
  }
}

TEST(Router, LiteralSegmentsWinOverParameters) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  // The live socket refuses a plain GET; the instance route would have
  // answered that no instance "live" exists.
  auto live = s->Do("GET", "/api/instances/live");
  EXPECT_EQ(live.status, 400) << live.body;
  EXPECT_EQ(live.body.find("instance not found"), std::string::npos) << live.body;

  auto [st1, batch] = s->Call("PUT", "/api/tools/batch", kit::JSON::object());
  EXPECT_EQ(st1, 400);
  EXPECT_EQ(batch["error"], "tool names are required");

  auto [st2, usage] = s->Call("GET", "/api/history/usage");
  EXPECT_EQ(st2, 200) << usage;
  EXPECT_TRUE(usage.contains("total_tokens")) << usage;
}

}  // namespace
}  // namespace internal::router
