/*
 * Checks how the agent handlers are built from their services, how the local-action routes answer,
 * and how two helpers decode a body and pick a display name. The HandlerRoutes tests share one
 * path: NewHandler starts a composed server, keeps it in a global and hands out its Local object,
 * then Call runs one method on a hand-made request and returns the Answer. The fixture drops the
 * global after each of its tests. The two construction tests start a server of their own and take
 * full dependencies from it, so that they can clear members; the helper tests need no server.
 */
#include "harness/handler/handler.h"
#include "harness/handler/route.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness/handler/testutil_test.h"
#include "harness/persist/engine.h"
#include "internal/config/config.h"
#include "internal/envinfo/service.h"
#include "kit/timefmt.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {
namespace {

using internal::httpx::Exchange;
using internal::httpx::Request;

// Runs the method directly on a request built here, without a route lookup, so the path is only a
// placeholder. The declared length is the body's size unless length gives another one; an empty
// body therefore declares 0 rather than leaving the length unknown.
Answer Call(Local& h, void (Local::*m)(Exchange&), std::string method, std::string body,
            std::optional<uint64_t> length = std::nullopt) {
  Request req;
  req.method = std::move(method);
  req.path = req.raw_path = req.target = "/api/x";
  req.body = std::move(body);
  req.content_length = length ? length : std::optional<uint64_t>(req.body.size());
  return RunExchange(h, m, req);
}

// The local-action routes of a real composed server; the server lives for
// the test.
std::unique_ptr<testing::apiserver::Server> g_server;

// Each call replaces g_server, so a test calls this once and before its first Call. Anything the
// server reads from the environment at start-up must be set before it.
std::shared_ptr<Local> NewHandler() {
  g_server = testing::apiserver::Server::Start();
  EXPECT_TRUE(g_server);
  return g_server->services().agent_handler->local;
}

// Resetting the global here ends the server with its test instead of at program exit, and no test
// of this fixture meets state left by another.
class HandlerRoutes : public ::testing::Test {
 protected:
  void TearDown() override { g_server.reset(); }
};

TEST(Handler, NewNamesTheFirstMissingService) {
  auto server = testing::apiserver::Server::Start();
  ASSERT_TRUE(server);
  // The members in the order they are checked; clearing one and every
  // member after it names that one.
  struct Member {
    std::string want;
    void (*clear)(Deps&);
  };
  const std::vector<Member> members = {
      {"runtime is required", [](Deps& d) { d.runtime = nullptr; }},
      {"event bus is required", [](Deps& d) { d.bus = nullptr; }},
      {"settings service is required", [](Deps& d) { d.settings = nullptr; }},
      {"general service is required", [](Deps& d) { d.general = nullptr; }},
      {"skill service is required", [](Deps& d) { d.skills = nullptr; }},
      {"experience service is required", [](Deps& d) { d.experiences = nullptr; }},
      {"rule service is required", [](Deps& d) { d.rules = nullptr; }},
      {"scheduled task service is required", [](Deps& d) { d.scheduled = nullptr; }},
      {"mcp manager is required", [](Deps& d) { d.mcps = nullptr; }},
      {"tool service is required", [](Deps& d) { d.tools = nullptr; }},
      {"history service is required", [](Deps& d) { d.history = nullptr; }},
      {"envinfo is required", [](Deps& d) { d.env = nullptr; }},
      {"agent profile service is required", [](Deps& d) { d.agent_profiles = nullptr; }},
      {"chat file service is required", [](Deps& d) { d.chat_files = nullptr; }},
  };
  // Each member gets two probes. Clearing it alone shows that it is required at all; clearing it
  // with everything after it shows the order. For i = 2 the second probe has settings and all
  // later services missing, and the error must still name settings.
  for (size_t i = 0; i < members.size(); ++i) {
    Deps only = ServerDeps(*server);
    members[i].clear(only);
    auto one = Handler::New(std::move(only));
    ASSERT_FALSE(one) << members[i].want;
    EXPECT_EQ(one.error().message(), members[i].want);

    // New takes the dependencies by move, so the second probe needs a fresh full set.
    Deps rest = ServerDeps(*server);
    for (size_t j = i; j < members.size(); ++j) members[j].clear(rest);
    auto first = Handler::New(std::move(rest));
    ASSERT_FALSE(first) << members[i].want;
    EXPECT_EQ(first.error().message(), members[i].want);
  }
  // With nothing set the first check answers, and with everything set New succeeds, which shows
  // that the failures above come from the cleared members.
  EXPECT_EQ(Handler::New(Deps{}).error().message(), "runtime is required");
  EXPECT_TRUE(Handler::New(ServerDeps(*server)));
}

TEST(Handler, SetPreviewNamesTheMissingPart) {
  auto server = testing::apiserver::Server::Start();
  ASSERT_TRUE(server);
  auto h = Handler::New(ServerDeps(*server));
  ASSERT_TRUE(h);
  auto& s = server->services();
  // With both parts missing the store is named, so it is checked before the catalog.
  EXPECT_EQ((*h)->SetPreview(nullptr, nullptr).error().message(), "preview store is required");
  EXPECT_EQ((*h)->SetPreview(s.previews, nullptr).error().message(), "preview catalog is required");
  EXPECT_TRUE((*h)->SetPreview(s.previews, s.agent_store->Previews()));
}

TEST_F(HandlerRoutes, HealthReportsUptimeAndUTCTime) {
  auto h = NewHandler();
  auto a = Call(*h, &Local::Health, "GET", "");
  auto b = Call(*h, &Local::Health, "GET", "");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["status"], "ok");
  EXPECT_EQ(a.body["message"], "服务已启动");
  EXPECT_EQ(a.body["disk_full"], false);
  // Strictly greater: uptime must be fine enough to differ between two calls made one right after
  // the other.
  EXPECT_GT(b.body["uptime"].get<double>(), a.body["uptime"].get<double>());
  auto ts = kit::ParseRFC3339(a.body["timestamp"].get<std::string>());
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->offset_sec, 0);
  // The body is written in place: byte for byte what the JSON writer makes
  // of the same fields, and nothing more.
  EXPECT_EQ(a.body.size(), 5u) << a.text;
  // Both answers are compared because their uptimes differ, which tries the number's written form
  // on two values.
  EXPECT_EQ(a.text, kit::Dump(a.body));
  EXPECT_EQ(b.text, kit::Dump(b.body));
}

TEST_F(HandlerRoutes, EnvironmentAnswersTheSnapshot) {
  auto h = NewHandler();
  auto a = Call(*h, &Local::Environment, "GET", "");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["app"]["name"], "Halvora");
  // The key itself must be absent from the config section, not just empty.
  EXPECT_FALSE(a.body["config"].contains("local_api_token"));
}

TEST_F(HandlerRoutes, OpenLocalURLRefusesBadInput) {
  auto h = NewHandler();
  struct Case { std::string body; std::string error; };
  // This route refuses an empty body with EOF, although decodeJSON by itself turns a declared
  // length of 0 into an empty object. The other bodies decode and fail later, on a blank url, on
  // the scheme and on the missing host.
  for (const auto& c : std::vector<Case>{
           {"", "EOF"},
           {"{\"url\":\"   \"}", "url is empty"},
           {"{\"url\":\"ftp://example.com/x\"}", "url scheme must be http or https: ftp"},
           {"{\"url\":\"https:///path\"}", "url host is empty"},
       }) {
    auto a = Call(*h, &Local::OpenLocalURL, "POST", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  auto a = Call(*h, &Local::OpenLocalURL, "POST", "{\"url\":12}");
  EXPECT_EQ(a.status, 400);
}

TEST_F(HandlerRoutes, PickWorkspaceAnswersCancelAsSuccess) {
  // A stand-in for the desktop's folder dialog that the user closes.
  std::string dir = std::filesystem::temp_directory_path() / ("pick-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The script exits with 1, zenity's code for a cancelled dialog, and its directory goes first
    // in PATH so that it is found before an installed zenity.
    std::ofstream f(dir + "/zenity");
    f << "#!/bin/sh\nexit 1\n";
  }
  std::filesystem::permissions(dir + "/zenity", std::filesystem::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  // The value is copied because setenv may invalidate the pointer; the pointer itself is used
  // afterwards only to tell an unset DISPLAY from an empty one.
  const char* old_display = std::getenv("DISPLAY");
  std::string saved_display = old_display ? old_display : "";
  ::setenv("DISPLAY", ":99", 1);
  auto h = NewHandler();
  auto a = Call(*h, &Local::PickWorkspace, "POST", "");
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
  // A declared length of 0 gives an empty object instead of a parse error.
  req.content_length = 0;
  EXPECT_EQ(*decodeJSON(req), kit::JSON::object());
  req.content_length = std::nullopt;  // chunked: read
  // Decoding ends after the first JSON value, so the text behind it is ignored.
  req.body = "{\"a\":1} trailing";
  EXPECT_EQ((*decodeJSON(req))["a"], 1);
  req.body = "{\"a\":";
  auto bad = decodeJSON(req);
  ASSERT_FALSE(bad);
  // rfind from position 0 equal to 0 means that the message starts with the prefix.
  EXPECT_EQ(bad.error().message().rfind("decode json: ", 0), 0u) << bad.error().message();
}

// A full name wins and is trimmed. Without one the account name is used from behind its backslash,
// unless nothing follows it: then the account stays whole, as with CORP\. Two blank names give an
// empty result.
TEST(DisplayUserName, DropsDomainPrefix) {
  EXPECT_EQ(DisplayUserName("  Li Lei ", "CORP\\lilei"), "Li Lei");
  EXPECT_EQ(DisplayUserName("", "CORP\\lilei"), "lilei");
  EXPECT_EQ(DisplayUserName("", "CORP\\"), "CORP\\");
  EXPECT_EQ(DisplayUserName(" ", " "), "");
}

}  // namespace
}  // namespace harness::handler
