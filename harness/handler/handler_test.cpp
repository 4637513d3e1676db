#include "harness/handler/handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/config/config.h"
#include "internal/envinfo/service.h"
#include "kit/timefmt.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {
namespace {

using internal::httpx::Exchange;
using internal::httpx::Request;

struct Answer {
  int status;
  kit::JSON body;
};

Answer Call(Handler& h, void (Handler::*m)(Exchange&), std::string method, std::string body,
            std::optional<uint64_t> length = std::nullopt) {
  Request req;
  req.method = std::move(method);
  req.path = req.raw_path = req.target = "/api/x";
  req.body = std::move(body);
  req.content_length = length ? length : std::optional<uint64_t>(req.body.size());
  Exchange ex(req, nullptr);
  (h.*m)(ex);
  auto parsed = kit::ParseJSON(ex.response_body());
  return {ex.status(), parsed ? *parsed : kit::JSON()};
}

// The handler of a real composed server; the server lives for the test.
std::unique_ptr<testing::apiserver::Server> g_server;

std::shared_ptr<Handler> NewHandler() {
  g_server = testing::apiserver::Server::Start();
  EXPECT_TRUE(g_server);
  return g_server->services().agent_handler;
}

class HandlerRoutes : public ::testing::Test {
 protected:
  void TearDown() override { g_server.reset(); }
};

TEST(Handler, NewNamesTheMissingService) {
  auto h = Handler::New(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(h.error().message(), "runtime is required");
  auto server = testing::apiserver::Server::Start();
  ASSERT_TRUE(server);
  auto& s = server->services();
  auto none = Handler::New(s.runtime, s.bus, s.model_settings, s.general, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(none.error().message(), "skill service is required");
  EXPECT_EQ((Handler::New(s.runtime, s.bus, s.model_settings, s.general, std::make_shared<Empty<SkillService>>(),
                           std::make_shared<Empty<ExperienceService>>(), std::make_shared<Empty<RuleService>>(),
                           std::make_shared<Empty<ScheduledTaskService>>(), std::make_shared<Empty<MCPManager>>(),
                           s.tool_prefs, s.history, s.env, std::make_shared<Empty<AgentProfileService>>(), nullptr))
                .error()
                .message(),
            "chat file service is required");
}

TEST_F(HandlerRoutes, HealthReportsUptimeAndUTCTime) {
  auto h = NewHandler();
  auto a = Call(*h, &Handler::Health, "GET", "");
  auto b = Call(*h, &Handler::Health, "GET", "");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["status"], "ok");
  EXPECT_EQ(a.body["message"], "服务已启动");
  EXPECT_GT(b.body["uptime"].get<double>(), a.body["uptime"].get<double>());
  auto ts = kit::ParseRFC3339(a.body["timestamp"].get<std::string>());
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->offset_sec, 0);
}

TEST_F(HandlerRoutes, EnvironmentAnswersTheSnapshot) {
  auto h = NewHandler();
  auto a = Call(*h, &Handler::Environment, "GET", "");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["app"]["name"], "Halvora");
  EXPECT_FALSE(a.body["config"].contains("local_api_token"));
}

TEST_F(HandlerRoutes, OpenLocalURLRefusesBadInput) {
  auto h = NewHandler();
  struct Case { std::string body; std::string error; };
  for (const auto& c : std::vector<Case>{
           {"", "EOF"},
           {"{\"url\":\"   \"}", "url is empty"},
           {"{\"url\":\"ftp://example.com/x\"}", "url scheme must be http or https: ftp"},
           {"{\"url\":\"https:///path\"}", "url host is empty"},
       }) {
    auto a = Call(*h, &Handler::OpenLocalURL, "POST", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  auto a = Call(*h, &Handler::OpenLocalURL, "POST", "{\"url\":12}");
  EXPECT_EQ(a.status, 400);
}

TEST_F(HandlerRoutes, PickWorkspaceAnswersCancelAsSuccess) {
  // A stand-in for the desktop's folder dialog that the user closes.
  std::string dir = std::filesystem::temp_directory_path() / ("pick-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir + "/zenity");
    f << "#!/bin/sh\nexit 1\n";
  }
  std::filesystem::permissions(dir + "/zenity", std::filesystem::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  const char* old_display = std::getenv("DISPLAY");
  std::string saved_display = old_display ? old_display : "";
  ::setenv("DISPLAY", ":99", 1);
  auto h = NewHandler();
  auto a = Call(*h, &Handler::PickWorkspace, "POST", "");
  ::setenv("PATH", old_path.c_str(), 1);
  if (old_display) {
    ::setenv("DISPLAY", saved_display.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (kit::JSON{{"cancelled", true}, {"path", ""}}));
}

TEST(DecodeJSON, EmptyBodyTrailingTextAndErrors) {
  Request req;
  req.path = "/api/x";
  req.content_length = 0;
  EXPECT_EQ(*decodeJSON(req), kit::JSON::object());
  req.content_length = std::nullopt;  // chunked: read
  req.body = "{\"a\":1} trailing";
  EXPECT_EQ((*decodeJSON(req))["a"], 1);
  req.body = "{\"a\":";
  auto bad = decodeJSON(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("decode json: ", 0), 0u) << bad.error().message();
}

TEST(DisplayUserName, DropsDomainPrefix) {
  EXPECT_EQ(DisplayUserName("  Li Lei ", "CORP\\lilei"), "Li Lei");
  EXPECT_EQ(DisplayUserName("", "CORP\\lilei"), "lilei");
  EXPECT_EQ(DisplayUserName("", "CORP\\"), "CORP\\");
  EXPECT_EQ(DisplayUserName(" ", " "), "");
}

}  // namespace
}  // namespace harness::handler
