// End-to-end: the real server binary on 127.0.0.1.
#include <signal.h>

#include <gtest/gtest.h>

#include "cmd/server/devserver_test.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <vector>

#include "app/store/archive.h"
#include "app/store/store.h"
#include "kit/json.h"
#include "testing/fixtures/rawdb.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/wait/wait.h"

namespace {

using ::testing::wait::WaitUntil;

using namespace std::chrono_literals;
using testing::httptest::Child;
using testing::httptest::Get;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd::server::DevServerFiles files = cmd::server::PrepareDevServer(kToken);
    dir = files.dir;
    ASSERT_FALSE(dir.empty());
    bin = files.bin;
    ASSERT_FALSE(bin.empty());
    port = files.port;
    env = files.env;
  }
  void TearDown() override {
    child.reset();
    std::filesystem::remove_all(dir);
  }
  void Start() {
    child = std::make_unique<Child>(std::vector<std::string>{bin}, env, dir);
    ASSERT_TRUE(child->WaitForOutput("Server running at http://127.0.0.1:" + std::to_string(port), cmd::server::kServerStartWait))
        << child->Output();
    ASSERT_TRUE(WaitUntil([&] { return Get(port, "/api/health").status != 0; }))
        << "server did not answer: " << child->Output();
  }
  // Runs the server to its exit and returns the status.
  int RunToExit() {
    child = std::make_unique<Child>(std::vector<std::string>{bin}, env, dir);
    auto st = child->Wait(20s);
    return st.value_or(-1000);
  }
  std::string dir, bin;
  uint16_t port = 0;
  std::map<std::string, std::string> env;
  std::unique_ptr<Child> child;
};

TEST_F(ServerProcess, AnswersHealthPagesAndErrors) {
  Start();
  auto r = Get(port, "/api/health");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");

  r = Get(port, "/api/health", {{"Authorization", "Bearer " + kToken}});
  ASSERT_EQ(r.status, 200);
  auto health = kit::ParseJSON(r.body);
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["status"], "ok");
  EXPECT_EQ((*health)["message"], "服务已启动");
  EXPECT_TRUE((*health)["uptime"].is_number());
  EXPECT_TRUE(std::regex_match((*health)["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")));

  for (std::string method : {"GET", "DELETE"}) {
    std::string path = method == "GET" ? "/api/no-such" : "/api/health";
    r = testing::httptest::Do(port, {method, path});
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, "{\"error\":\"Not Found\",\"path\":\"" + path + "\"}");
  }

  r = Get(port, "/api/health/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location").value_or(""), "/api/health");

  for (std::string path : {"/", "/notes/abc"}) {
    r = Get(port, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.body.find("<div id=\"app\"></div>"), std::string::npos);
    EXPECT_FALSE(r.Header("Set-Cookie").has_value()) << path;
    // Only a load that knows the token gets the cookie, then the same path
    // without the token.
    r = Get(port, path + "?token=" + kToken);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.Header("Location").value_or(""), path);
    EXPECT_EQ(r.Header("Set-Cookie").value_or(""), "halvora_local=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
    r = Get(port, path + "?token=" + kToken.substr(1));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.Header("Set-Cookie").has_value()) << path;
  }
  r = Get(port, "/assets/missing.js");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"Not Found\",\"path\":\"/assets/missing.js\"}");
  r = Get(port, "/index.html");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location").value_or(""), "./");

  r = Get(port, "/api/health", {{"Host", "attacker.example:" + std::to_string(port)}, {"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(r.status, 403);
  // The cookie alone admits the web UI's own calls.
  r = Get(port, "/api/me", {{"Cookie", "halvora_local=" + kToken}});
  EXPECT_EQ(r.status, 200);

  EXPECT_TRUE(std::regex_search(child->Output(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d GET /api/health 200 [0-9.]+(ns|µs|ms)\n)")))
      << child->Output();
  EXPECT_EQ(child->Output().find(kToken), std::string::npos) << "the log shows the token";

  // The agent store was opened in the data folder.
  EXPECT_TRUE(std::filesystem::exists(dir + "/data/agent.db"));

  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(15s), 0);
  EXPECT_NE(child->Output().find("server stopped"), std::string::npos);
}

TEST_F(ServerProcess, RefusedStarts) {
  env["GIN_MODE"] = "Release";
  EXPECT_EQ(RunToExit(), 1);
  std::string out = child->Output();
  for (const char* word : {"\"Release\"", "debug", "release", "test"}) EXPECT_NE(out.find(word), std::string::npos) << out;

  env.erase("GIN_MODE");
  env.erase("LOCAL_API_TOKEN");
  EXPECT_EQ(RunToExit(), 1);
  EXPECT_NE(child->Output().find("load config: env LOCAL_API_TOKEN is required"), std::string::npos) << child->Output();

  // A port above 65535 passes the configuration and fails to listen.
  env["LOCAL_API_TOKEN"] = kToken;
  env["PORT"] = "70000";
  EXPECT_EQ(RunToExit(), 1);
  EXPECT_NE(child->Output().find("listen: listen tcp: address 70000: invalid port\n"), std::string::npos)
      << child->Output();
}

TEST_F(ServerProcess, PortInUseEndsWithListenError) {
  Start();
  // A data folder of its own: the first server's would refuse it sooner.
  auto env2 = env;
  env2["DATA_DIR"] = dir + "/data-second";
  Child second({bin}, env2, dir);
  EXPECT_EQ(second.Wait(20s), 1);
  EXPECT_NE(second.Output().find("listen: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"),
            std::string::npos)
      << second.Output();
  // Only a server that holds its port says it runs.
  EXPECT_EQ(second.Output().find("Server running at"), std::string::npos) << second.Output();
}

TEST_F(ServerProcess, ShippedNameInsistsOnTheShell) {
  std::string shipped = dir + "/HalvoraCore";
  ASSERT_TRUE(testing::httptest::CopyExecutable(HALVORA_CORE_BIN, shipped));
  Child c({shipped}, env, dir);
  EXPECT_EQ(c.Wait(20s), 1);
  EXPECT_NE(c.Output().find("HalvoraCore must be started by Halvora.exe (parent "), std::string::npos) << c.Output();
}

TEST_F(ServerProcess, OpensTheWorkspaceDatabaseOrEndsTheStart) {
  Start();
  EXPECT_TRUE(std::filesystem::exists(dir + "/data/app.db"));
  child.reset();

  // A folder for app.db that cannot be made: the start ends with the store's words.
  std::filesystem::create_directories(dir + "/blocked");
  { std::ofstream(dir + "/blocked/file") << "x"; }
  env["APP_DB_DSN"] = dir + "/blocked/file/app.db";
  EXPECT_EQ(RunToExit(), 1);
  EXPECT_NE(child->Output().find("open appstore: mkdir appstore sqlite dir " + dir + "/blocked/file: "),
            std::string::npos)
      << child->Output();
}

// The four databases open side by side, yet a start that cannot open one
// ends with the line of the first failing step, as the last line it writes.
// The opens that were still running are finished first: a start that fails
// at agent.db leaves the other databases whole.
TEST_F(ServerProcess, AStoreThatCannotOpenEndsTheStartWithItsOwnLine) {
  struct Case {
    std::vector<std::string> folders;  // DSN variables whose path is made a folder
    std::string fatal;
  };
  const Case cases[] = {
      {{"KNOWLEDGE_FTS_DB_DSN"}, "open knowledge fts: "},
      {{"APP_FTS_DB_DSN"}, "open fts: "},
      {{"APP_DB_DSN", "KNOWLEDGE_FTS_DB_DSN"}, "open appstore: "},
      {{"DB_DSN", "APP_FTS_DB_DSN"}, "open persist: "},
  };
  const std::string data = dir + "/data";
  for (const auto& c : cases) {
    std::filesystem::remove_all(data);
    std::map<std::string, std::string> case_env = env;
    for (const auto& name : c.folders) {
      std::string path = data + "/" + name + ".folder";
      std::filesystem::create_directories(path);
      case_env[name] = path;
    }
    child = std::make_unique<Child>(std::vector<std::string>{bin}, case_env, dir);
    EXPECT_EQ(child->Wait(20s).value_or(-1000), 1) << c.fatal;
    std::string out = child->Output();
    size_t last = out.rfind('\n', out.size() - 2);
    std::string last_line = out.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_NE(last_line.find(" " + c.fatal), std::string::npos) << c.fatal << "\n" << out;
    EXPECT_EQ(out.find("Server running"), std::string::npos) << out;
  }
  // The last case failed at agent.db: app.db and knowledge_fts.db opened
  // beside it and were migrated to the end.
  const std::map<std::string, std::vector<std::string>> tables = {
      {"app.db", {"archive_entries", "notebooks", "kanban_boards", "discover_follows", "user_profiles"}},
      {"knowledge_fts.db", {"fts_documents", "extracted_body"}},
  };
  for (const auto& [name, names] : tables) {
    testing::fixtures::RawDB db(data + "/" + name);
    EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok") << name;
    for (const auto& t : names) {
      EXPECT_EQ(db.Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {t}), 1)
          << name << " " << t;
    }
  }
}

// The file library's folder, set before the start, is scanned by the
// background scanner and reported as the environment's archive root.
TEST_F(ServerProcess, ScansTheLibraryFolderAndReportsItsRoot) {
  std::string lib = dir + "/library";
  std::filesystem::create_directories(lib + "/docs");
  { std::ofstream(lib + "/docs/a.md") << "a"; }
  {
    auto store = app::store::Open("sqlite", dir + "/data/app.db");
    ASSERT_TRUE(store) << store.error().message();
    auto now = kit::Now().UTC();
    ASSERT_TRUE((*store)->Archive()->UpsertWorkspace(kit::Context::Background(), {lib, {}, "", now, now}));
    ASSERT_TRUE((*store)->Close());
  }
  Start();
  auto r = Get(port, "/api/environment", {{"Cookie", "halvora_local=" + kToken}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = kit::ParseJSON(r.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["workspace"]["archive_root"], lib) << r.body;
  // Read through a plain connection: opening the store would run its
  // migrations and seeds, writes that can meet the scanner's.
  testing::fixtures::RawDB db(dir + "/data/app.db");
  EXPECT_TRUE(WaitUntil([&] {
    return db.Count("SELECT COUNT(*) FROM archive_entries WHERE rel_path = ?", {std::string("docs/a.md")}) == 1;
  }));
  db.Close();
  child.reset();
}

}  // namespace
