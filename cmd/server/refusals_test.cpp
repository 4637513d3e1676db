// The whole composition on 127.0.0.1 without the account service: every
// route that needs a service the server runs without answers 503, the one
// way; and a known body field of the wrong type is refused with 400 naming
// it, while unknown fields and null for an optional field stay accepted.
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
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"
#include "testing/httptest/client.h"

namespace cmd::server {
namespace {

using testing::httptest::DoWithToken;

class Refusals : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = testing::apiserver::Server::Start();
    ASSERT_TRUE(api_);
  }
  std::unique_ptr<testing::apiserver::Server> api_;
};

// The texts of a service the server was started without.
bool SaysUnconfigured(const std::string& body) {
  for (const char* text : {"NODE_API_BASE is required", "API_SIGN_SECRET is required", "douyin service is required",
                           "shop auth is required", "customer find is not configured"}) {
    if (body.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Refusals, EveryRouteThatNeedsTheAccountServiceAnswers503) {
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/api/douyin/v1/user_info", "{}"},
      {"GET", "/api/douyin/v1/user_info?sec_uid=x", ""},
      {"GET", "/api/douyin/hot", ""},
      {"POST", "/api/douyin/extract-copy", R"({"aweme_id":"7351","title":"t"})"},
      {"POST", "/api/douyin/downloads", R"({"aweme_id":"7351"})"},
      {"POST", "/api/client-presets/sync", ""},
      {"GET", "/api/auth/captcha", ""},
  };
  for (const auto& c : cases) {
    auto r = api_->Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.target << ": " << r.body;
    EXPECT_TRUE(SaysUnconfigured(r.body)) << c.method << " " << c.target << ": " << r.body;
  }
}

// Every route of the router's table, with an empty body: whichever of them
// reaches a service the server runs without says so with 503. A route
// added later is in the table too.
TEST_F(Refusals, NoRouteAnswersAMissingServiceOtherThanWith503) {
  auto web_ui = internal::webui::Files();
  ASSERT_TRUE(web_ui) << web_ui.error().message();
  uint16_t port = 0;
  auto engine = internal::router::New(RouteTables(api_->services()), *web_ui, testing::apiserver::kToken,
                                      {.port = [&port] { return port; }});
  ASSERT_TRUE(engine) << engine.error().message();
  internal::httpx::Server http(**engine);
  ASSERT_TRUE(http.Start("127.0.0.1", 0));
  port = http.port();
  size_t unconfigured = 0;
  for (const auto& route : (*engine)->Table()) {
    // Streams never end on their own, and the open routes start programs.
    const std::string& p = route.path;
    if (p.ends_with("/live") || p.find("open") != std::string::npos || p.find("/ws") != std::string::npos ||
        p.find("stream") != std::string::npos || p.find("release") != std::string::npos) {
      continue;
    }
    std::string target;
    for (size_t i = 0; i < p.size();) {
      size_t end = p.find('/', i + 1);
      if (end == std::string::npos) end = p.size();
      std::string seg = p.substr(i, end - i);
      target += seg.size() > 1 && (seg[1] == ':' || seg[1] == '*') ? "/sample" : seg;
      i = end;
    }
    auto r = DoWithToken(port, testing::apiserver::kToken, route.method, target,
                         route.method == "GET" || route.method == "DELETE" ? "" : "{}");
    if (!SaysUnconfigured(r.body)) continue;
    ++unconfigured;
    std::printf("needs a missing service: %s %s -> %d\n", route.method.c_str(), p.c_str(), r.status);
    EXPECT_EQ(r.status, 503) << route.method << " " << p << ": " << r.body;
  }
  EXPECT_GE(unconfigured, 5u);
  (void)http.Shutdown(std::chrono::seconds(10));
}

TEST_F(Refusals, AKnownFieldOfTheWrongTypeIsRefusedNamingIt) {
  auto [bst, board] = api_->Call("POST", "/api/kanban/boards", kit::JSON{{"title", "b"}});
  ASSERT_EQ(bst, 200) << board.dump();
  const std::string board_id = board.value("id", "");
  auto [nst, notebook] = api_->Call("POST", "/api/notebooks", kit::JSON{{"title", "n"}});
  ASSERT_EQ(nst, 200) << notebook.dump();
  const std::string notebook_id = notebook.value("id", "");
  struct Case {
    std::string method, target, body, field;
  } cases[] = {
      {"POST", "/api/kanban/boards", R"({"title":{"x":1}})", "title"},
      {"POST", "/api/kanban/boards", R"({"title":"t","category_id":7})", "category_id"},
      {"PUT", "/api/kanban/boards/" + board_id + "/color", R"({"color":{"x":1}})", "color"},
      {"POST", "/api/kanban/boards/" + board_id + "/columns", R"({"title":"c","x":"10"})", "x"},
      {"POST", "/api/kanban/boards/" + board_id + "/columns", R"({"title":"c","show_numbers":"yes"})",
       "show_numbers"},
      {"POST", "/api/notebooks", R"({"title":"t","pinned":"yes"})", "pinned"},
      {"PUT", "/api/notebooks/" + notebook_id, R"({"title":"t","color":"yellow","pinned":1})", "pinned"},
      {"POST", "/api/rules", R"({"name":"r","content":"c","enabled":"yes"})", "enabled"},
      {"PUT", "/api/douyin/downloads/settings", R"({"concurrency":"2"})", "concurrency"},
      {"PUT", "/api/douyin/downloads/settings", R"({"concurrency":2.5})", "concurrency"},
      {"POST", "/api/douyin/downloads", R"({"play_url":"https://cdn.example/v.mp4","images":[1]})", "images"},
      {"POST", "/api/instances", R"({"title":["t"]})", "title"},
  };
  for (const auto& c : cases) {
    auto r = api_->Do(c.method, c.target, c.body);
    const std::string what = c.method + " " + c.target + " " + c.body;
    EXPECT_EQ(r.status, 400) << what << ": " << r.body;
    EXPECT_NE(r.body.find("field " + c.field + " "), std::string::npos) << what << ": " << r.body;
  }

  // What callers rely on stays accepted: null for an optional field, and
  // fields the route does not know.
  struct Accepted {
    std::string method, target, body;
  } accepted[] = {
      {"POST", "/api/kanban/boards", R"({"title":"ok","category_id":null})"},
      {"POST", "/api/kanban/boards", R"({"title":"ok","color":{"x":1},"pinned":"yes"})"},
      {"POST", "/api/notebooks", R"({"title":"t","pinned":null,"description":null})"},
      {"PUT", "/api/kanban/boards/" + board_id + "/color", R"({"color":null})"},
  };
  for (const auto& a : accepted) {
    auto r = api_->Do(a.method, a.target, a.body);
    EXPECT_EQ(r.status, 200) << a.method << " " << a.target << " " << a.body << ": " << r.body;
  }
}

}  // namespace
}  // namespace cmd::server
