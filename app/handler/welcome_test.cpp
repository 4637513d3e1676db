// The welcome guide flag and the local-path opener through the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/handler/testutil_test.h"
#include "app/localpath/localpath.h"
#include "kit/path.h"

namespace app::handler {
namespace {

using testutil::Server;
namespace tu = testutil;

// Takes one flag file through its states in order: absent, still absent after refused saves,
// saved, rewritten with a newline, and spoiled. Each step relies on the file the step before it
// left.
TEST(WelcomeGuide, ReadsTheFlagFileAndOnlySetsIt) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  std::string flag = kit::JoinPath(server->data_dir(), "welcome_guide_done");

  auto [status, body] = server->Call("GET", "/api/welcome-guide");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, kit::JSON({{"done", false}}));

  struct Refused {
    std::string body;
  } refused[] = {{"{\"done\":false}"}, {""}, {"{}"}};
  for (const auto& r : refused) {
    auto got = server->Do("PUT", "/api/welcome-guide", r.body);
    EXPECT_EQ(got.status, 400) << r.body;
    EXPECT_EQ(tu::Parse(got.body).value("error", ""), "welcome guide done must be true") << r.body;
  }
  // The file's absence is what reads as not done, so a refused save must not create it.
  EXPECT_FALSE(std::filesystem::exists(flag));

  std::tie(status, body) = server->Call("PUT", "/api/welcome-guide", kit::JSON{{"done", true}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, kit::JSON({{"done", true}}));
  EXPECT_EQ(tu::ReadFile(flag), "1");
  // The mask perms::all is 0777, so only the read, write and execute bits are compared.
  EXPECT_EQ((std::filesystem::status(flag).permissions() & std::filesystem::perms::all),
            std::filesystem::perms(0644));

  tu::WriteFile(flag, "1\n");
  EXPECT_EQ(server->Call("GET", "/api/welcome-guide").second, kit::JSON({{"done", true}}));

  // A spoiled flag gives an error on reading, and the last check shows that the GET does not
  // repair or remove the file.
  tu::WriteFile(flag, "0");
  std::tie(status, body) = server->Call("GET", "/api/welcome-guide");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body.value("error", ""), "invalid welcome guide flag: \"0\"");
  EXPECT_EQ(tu::ReadFile(flag), "0");
}

TEST(LocalPathOpen, RefusesBadPathsAndOpensAFolder) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  // The command true exits with success and opens nothing, so the accepted paths below need no
  // desktop.
  localpath::SetLauncher("true");
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "local path is required"},
      {"https://example.com/a", 400, "local path must not be a url: https://example.com/a"},
      {"docs/a.txt", 400, "local path must be absolute: docs/a.txt"},
      {kit::JoinPath(server->dir(), "missing.txt"), 404, "文件不存在"},
  };
  // The first three paths are refused for their form with 400; the fourth is well formed but names
  // nothing on disk, hence 404.
  for (const auto& c : cases) {
    auto [status, body] = server->Call("POST", "/api/local-path/open", kit::JSON{{"path", c.path}});
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(body.value("error", ""), c.error) << c.path;
  }
  auto [status, body] = server->Call("POST", "/api/local-path/open", kit::JSON{{"path", server->archive_dir()}});
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, kit::JSON({{"ok", true}}));
  std::tie(status, body) =
      server->Call("POST", "/api/local-path/open", kit::JSON{{"path", "file://" + server->archive_dir()}});
  EXPECT_EQ(status, 200) << body.dump();
  // The checks since the launcher was replaced are EXPECTs, which do not return early, so this
  // line is reached even when one of them fails.
  localpath::SetLauncher("xdg-open");
}

}  // namespace
}  // namespace app::handler
