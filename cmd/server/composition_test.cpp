// End-to-end: the whole composition through the release server binary with
// a token and a fake model endpoint on 127.0.0.1. A start on an empty data
// folder makes the four databases, a second start changes none of them,
// the file library's folder reaches the environment report, new instances,
// the scanner and the content indexer, a one-off task starts its run, one
// history serves every reader and writer, and SIGTERM closes every store.
#include <signal.h>

#include <gtest/gtest.h>

#include "cmd/server/devserver_test.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kit/json.h"
#include "kit/timefmt.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/rawdb.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/wait/wait.h"

namespace {

using ::testing::wait::WaitUntil;

using namespace std::chrono_literals;
namespace fm = testing::fakemodel;
namespace ht = testing::httptest;

const std::string kCompositionToken = "c0mp051710n-70k3n-c0mp051710n-70k3n-c0mp051710n";

// The log lines of a failed background task or close action.
const char* const kCompositionFailureLines[] = {
    "restore mcp:",   "schedule runner:", "fts indexer:",      "knowledge fts indexer:", "archive scanner:",
    "close persist:", "close appstore:",  "close mcp catalog:", "close fts:",            "close knowledge fts:",
};

const char* const kCompositionDatabases[] = {"agent.db", "app.db", "app_fts.db", "knowledge_fts.db"};

class Composition : public cmd::server::DevServerTest {
 protected:
  Composition() : DevServerTest(kCompositionToken) {}

  void Start() { DevServerTest::Start("Server running at http://127.0.0.1:" + std::to_string(port_) + "\n"); }
  // SIGTERM: "server stopped", exit status 0, no failure line, and every
  // store closed, so that no -wal file is left.
  void Stop() {
    auto status = Terminate(60s);
    std::string out = child_->Output();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("server stopped\n"), std::string::npos) << out;
    for (const char* line : kCompositionFailureLines) EXPECT_EQ(out.find(line), std::string::npos) << out;
    for (const char* db : kCompositionDatabases) {
      EXPECT_FALSE(std::filesystem::exists(data_ + "/" + db + "-wal")) << db;
    }
    child_.reset();
  }

  // Waits until the stored instance has ended its run; its last view.
  kit::JSON WaitDone(const std::string& id) {
    kit::JSON last;
    bool ended = WaitUntil([&] {
      auto [st, snap] = Call("GET", "/api/instances/" + id);
      last = snap;
      std::string status = snap.contains("instance") ? snap["instance"].value("status", "") : "";
      return st == 200 && (status == "completed" || status == "failed");
    });
    if (ended) return last;
    ADD_FAILURE() << "instance " << id << " did not end: " << last.dump() << "\n" << child_->Output();
    return last;
  }

  // The output of the last tool message of a model request.
  static std::string LastToolOutput(const fm::RecordedRequest& r) {
    std::string out;
    nlohmann::json body = r.Json();
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool") out = m.value("content", "");
    }
    return out;
  }

  // Every table of the database with its schema and all its rows.
  std::string Dump(const std::string& db_name) {
    testing::fixtures::RawDB db(data_ + "/" + db_name);
    std::string out;
    for (const auto& sql : db.Column("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name")) {
      out += sql + "\n";
    }
    for (const auto& table : db.Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      std::string row;
      for (const auto& col : db.Column("SELECT name FROM pragma_table_info(?)", {table})) {
        row += (row.empty() ? "" : " || '|' || ") + std::string("quote(\"") + col + "\")";
      }
      out += "-- " + table + "\n";
      for (const auto& r : db.Column("SELECT " + row + " FROM \"" + table + "\" ORDER BY 1")) out += r + "\n";
    }
    return out;
  }
};

TEST_F(Composition, AnEmptyFolderStartMakesTheFourDatabasesAndASecondStartChangesNothing) {
  Start();
  Stop();
  {
    const std::map<std::string, std::vector<std::string>> tables = {
        {"agent.db", {"app_settings", "llm_models", "agent_profiles", "mcp_servers", "scheduled_tasks", "app_dict"}},
        {"app.db", {"archive_entries", "datasource_categories", "notebooks", "kanban_boards", "plan_items",
                    "discover_follows", "briefings", "user_profiles"}},
        {"app_fts.db", {"fts_documents", "extracted_body"}},
        {"knowledge_fts.db", {"fts_documents", "extracted_body"}},
    };
    for (const auto& [db_name, names] : tables) {
      testing::fixtures::RawDB db(data_ + "/" + db_name);
      for (const auto& t : names) {
        EXPECT_EQ(db.Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {t}), 1)
            << db_name << " " << t;
      }
    }
    // The seeds: the dictionary, the built-in specialists, the datasource
    // categories and the discover follows.
    testing::fixtures::RawDB agent(data_ + "/agent.db");
    EXPECT_GT(agent.Count("SELECT COUNT(*) FROM app_dict"), 0);
    EXPECT_GT(agent.Count("SELECT COUNT(*) FROM agent_profiles"), 0);
    testing::fixtures::RawDB app(data_ + "/app.db");
    EXPECT_GT(app.Count("SELECT COUNT(*) FROM datasource_categories"), 0);
    EXPECT_GT(app.Count("SELECT COUNT(*) FROM discover_follows"), 0);
  }
  std::map<std::string, std::string> first;
  for (const char* db : kCompositionDatabases) first[db] = Dump(db);

  Start();
  Stop();
  for (const char* db : kCompositionDatabases) EXPECT_EQ(Dump(db), first[db]) << db;
}

TEST_F(Composition, TheLibraryFolderIsTheArchiveRootTheNewInstancesWorkspaceAndIsScannedAndIndexed) {
  const std::string lib = dir_ + "/library";
  std::filesystem::create_directories(lib);
  Start();
  std::string model_id = NewModel();
  ASSERT_FALSE(model_id.empty());
  auto [put, view] = Call("PUT", "/api/archives/workspace", kit::JSON{{"root_path", lib}});
  ASSERT_EQ(put, 200) << view.dump();
  auto [got, env] = Call("GET", "/api/environment");
  ASSERT_EQ(got, 200) << env.dump();
  EXPECT_EQ(env["workspace"]["archive_root"], lib) << env.dump();

  // A new instance without a folder of its own works in the library.
  fake_->Enqueue(fm::chat::Answer("w1", {}, {{"c_write", "Write", R"({"path":"notes/agent.md","content":"由助手写下"})"}}));
  fake_->Enqueue(fm::chat::Answer("w2", {"写好了。"}));
  auto [created, inst] = Call("POST", "/api/instances", kit::JSON{{"model_id", model_id}});
  ASSERT_EQ(created, 200) << inst.dump();
  EXPECT_EQ(inst.value("workspace", ""), lib) << inst.dump();
  std::string id = inst.value("id", "");
  ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "写一条笔记"}}).first, 202);
  kit::JSON done = WaitDone(id);
  EXPECT_EQ(done["instance"].value("status", ""), "completed") << done.dump();
  EXPECT_TRUE(std::filesystem::exists(lib + "/notes/agent.md")) << LastToolOutput(fake_->Requests().back());
  Stop();

  // A file put into the folder while the server was down: the scan at the
  // next start lists it and the library's indexer makes its text findable.
  std::filesystem::create_directories(lib + "/docs");
  { std::ofstream(lib + "/docs/manual.txt") << "How to service the zeppelin gondola before a long flight.\n"; }
  Start();
  EXPECT_TRUE(WaitUntil([&] {
    auto [st, list] = Call("GET", "/api/archives/entries?dir=docs");
    if (st != 200 || !list.is_array()) return false;
    for (const auto& e : list) {
      if (e.value("name", "") == "manual.txt") return true;
    }
    return false;
  })) << Call("GET", "/api/archives/entries?dir=docs").second.dump();
  kit::JSON last;
  EXPECT_TRUE(WaitUntil([&] {
    last = Call("GET", "/api/archives/search?q=zeppelin").second;
    if (!last.is_array()) return false;
    for (const auto& hit : last) {
      if (hit.value("rel_path", "") == "docs/manual.txt" && hit.value("snippet", "").find("「zeppelin」") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << last.dump();
  Stop();
}

TEST_F(Composition, AOneOffTaskDueInTwoSecondsStartsItsRun) {
  Start();
  ASSERT_FALSE(NewModel().empty());
  fake_->Enqueue(fm::chat::Answer("t1", {"日报已写好"}));
  std::string due = kit::FormatRFC3339Nano(kit::Now().Add(std::chrono::seconds(2)));
  auto [st, task] = Call("POST", "/api/scheduled-tasks",
                         kit::JSON{{"title", "日报"},
                                   {"goal", "写今天的日报"},
                                   {"enabled", true},
                                   {"schedule_kind", "once_at"},
                                   {"schedule_expr", due},
                                   {"workspace", dir_ + "/ws"}});
  ASSERT_EQ(st, 200) << task.dump();
  std::string id = task.value("id", "");
  kit::JSON view;
  EXPECT_TRUE(WaitUntil([&] {
    view = Call("GET", "/api/scheduled-tasks/" + id).second;
    return view.value("last_status", "") == "ok";
  })) << view.dump() << child_->Output();
  std::string instance = view.value("last_instance_id", "");
  ASSERT_FALSE(instance.empty()) << view.dump();
  auto [got, run] = Call("GET", "/api/history/" + instance);
  EXPECT_EQ(got, 200) << run.dump();
  ASSERT_GE(fake_->Requests().size(), 1u);
  EXPECT_NE(fake_->Requests()[0].body.find("写今天的日报"), std::string::npos);
  Stop();
}

// One history service: what the recorder and the instance manager write,
// the agent API lists, an agent's SearchGlobal finds, and the text AI's app
// instance sits beside them.
TEST_F(Composition, OneHistoryServesTheRecorderTheAPITheGlobalSearchAndTheTextAI) {
  Start();
  std::string model_id = NewModel();
  ASSERT_FALSE(model_id.empty());
  fake_->Enqueue(fm::chat::Answer("h1", {"好的，记下了。"}));
  auto [c1, earlier] = Call("POST", "/api/instances", kit::JSON{{"workspace", dir_ + "/ws1"}, {"model_id", model_id}});
  ASSERT_EQ(c1, 200) << earlier.dump();
  std::string earlier_id = earlier.value("id", "");
  ASSERT_EQ(Call("POST", "/api/instances/" + earlier_id + "/messages", kit::JSON{{"content", "琥珀港的迁移方案定在周五"}})
                .first,
            202);
  WaitDone(earlier_id);

  auto [listed, page] = Call("GET", "/api/history?q=" + std::string("%E7%90%A5%E7%8F%80%E6%B8%AF"));
  ASSERT_EQ(listed, 200) << page.dump();
  ASSERT_EQ(page["items"].size(), 1u) << page.dump();
  EXPECT_EQ(page["items"][0]["instance_id"], earlier_id);

  fake_->Enqueue(fm::chat::Answer("h2", {}, {{"c_find", "SearchGlobal", R"({"q":"琥珀港"})"}}));
  fake_->Enqueue(fm::chat::Answer("h3", {"找到了。"}));
  auto [c2, agent] = Call("POST", "/api/instances", kit::JSON{{"workspace", dir_ + "/ws2"}, {"model_id", model_id}});
  ASSERT_EQ(c2, 200) << agent.dump();
  std::string agent_id = agent.value("id", "");
  ASSERT_EQ(Call("POST", "/api/instances/" + agent_id + "/messages", kit::JSON{{"content", "找找琥珀港"}}).first, 202);
  WaitDone(agent_id);
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  kit::JSON found = kit::JSON::parse(LastToolOutput(requests[2]));
  bool earlier_found = false;
  for (const auto& it : found["items"]) {
    if (it["source"] == "session" && it["id"] == earlier_id) earlier_found = true;
  }
  EXPECT_TRUE(earlier_found) << found.dump();

  fake_->Enqueue(fm::chat::Answer("h4", {"<h1>琥珀港</h1>"}));
  auto [organized, body] =
      Call("POST", "/api/ai/organize-mindmap", kit::JSON{{"title", "琥珀港"}, {"body", "<p>迁移方案</p>"}});
  ASSERT_EQ(organized, 200) << body.dump();
  auto [apps, app_page] = Call("GET", "/api/history?role=app");
  ASSERT_EQ(apps, 200);
  ASSERT_EQ(app_page["items"].size(), 1u) << app_page.dump();
  EXPECT_EQ(app_page["items"][0]["role"], "app");
  EXPECT_EQ(app_page["items"][0]["status"], "completed");
  Stop();
}

}  // namespace
