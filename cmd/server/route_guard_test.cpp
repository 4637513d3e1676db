// Every route the router holds, read from the router's own table: the whole
// composition routed as the server binary routes it (the embedded web UI,
// the access token), on 127.0.0.1. A route added later is in the table, so
// it cannot miss these checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "cmd/server/routes.h"
#include "internal/httpx/engine.h"
#include "internal/httpx/server.h"
#include "internal/router/router.h"
#include "internal/webui/webui.h"
#include "testing/apiserver/apiserver.h"
#include "testing/httptest/client.h"

namespace cmd::server {
namespace {

using testing::httptest::Do;
using testing::httptest::RequestSpec;

// The routes registered when this check was written; the table only grows.
constexpr size_t kRoutesToday = 260;

// A request target for a route pattern: each ":name" becomes a value that
// is no literal segment of any route, a final "*name" one more segment.
std::string SampleTarget(const std::string& pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t end = pattern.find('/', i + 1);
    if (end == std::string::npos) end = pattern.size();
    std::string seg = pattern.substr(i, end - i);  // "/x", "/:x" or "/*x"
    if (seg.size() > 1 && seg[1] == ':') {
      out += "/sample-" + seg.substr(2);
    } else if (seg.size() > 1 && seg[1] == '*') {
      out += "/sample-rest";
    } else {
      out += seg;
    }
    i = end;
  }
  return out;
}

class RouteGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = testing::apiserver::Server::Start();
    ASSERT_TRUE(api_);
    auto web_ui = internal::webui::Files();
    ASSERT_TRUE(web_ui) << web_ui.error().message();
    ASSERT_TRUE(*web_ui);
    auto engine = internal::router::New(RouteTables(api_->services()), *web_ui, testing::apiserver::kToken,
                                        {.port = [this] { return http_ ? http_->port() : uint16_t{0}; }});
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
    http_ = std::make_unique<internal::httpx::Server>(*engine_);
    auto st = http_->Start("127.0.0.1", 0);
    ASSERT_TRUE(st) << st.error().message();
    port_ = http_->port();
  }
  void TearDown() override {
    if (http_) (void)http_->Shutdown(std::chrono::seconds(10));
  }

  std::unique_ptr<testing::apiserver::Server> api_;
  std::unique_ptr<internal::httpx::Engine> engine_;
  std::unique_ptr<internal::httpx::Server> http_;
  uint16_t port_ = 0;
};

TEST_F(RouteGuard, EveryRouteNeedsTheTokenAndTheServersOwnHost) {
  const auto table = engine_->Table();
  std::printf("routes in the table: %zu\n", table.size());
  EXPECT_GE(table.size(), kRoutesToday);

  // Public by design: none of the table. Every route sits under /api,
  // behind the token; the pages are no route of the table but the web UI's
  // answer to every other path, and they carry no data (the token reaches
  // the page only from a load that already has it).
  const std::set<std::pair<std::string, std::string>> public_routes = {};
  std::set<std::string> methods;
  for (const auto& route : table) {
    methods.insert(route.method);
    const std::string target = SampleTarget(route.path);
    const std::string what = route.method + " " + route.path + " as " + target;
    EXPECT_TRUE(route.path.starts_with("/api/")) << what;
    if (public_routes.count({route.method, route.path})) continue;

    auto r = Do(port_, RequestSpec{route.method, target});
    EXPECT_EQ(r.status, 401) << what << ": " << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}") << what;

    // A foreign Host is refused before the token is looked at: a page that
    // rebinds its own name to 127.0.0.1 gets nothing. Sent without the
    // token, so a broken check shows as 401, never as a run handler.
    r = Do(port_, RequestSpec{route.method, target, {{"Host", "rebound.example:" + std::to_string(port_)}}});
    EXPECT_EQ(r.status, 403) << what << ": " << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"forbidden host\"}") << what;
  }
  // Every method the routes use was tried.
  EXPECT_TRUE(methods.count("GET") && methods.count("POST") && methods.count("PUT") && methods.count("PATCH") &&
              methods.count("DELETE"));

  // The exemptions outside the table: the page and the application's own
  // paths answer without the token, yet not to a foreign Host.
  for (const std::string target : {"/", "/settings"}) {
    auto r = Do(port_, RequestSpec{"GET", target});
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    r = Do(port_, RequestSpec{"GET", target, {{"Host", "rebound.example:" + std::to_string(port_)}}});
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "{\"error\":\"forbidden host\"}") << target;
  }
}

}  // namespace
}  // namespace cmd::server
