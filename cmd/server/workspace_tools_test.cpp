// End-to-end: an agent run of the release server binary that works in the
// user's workspace through the workspace tools, against a fake model
// endpoint on 127.0.0.1; and the tool list of the settings page.
#include <gtest/gtest.h>

#include "cmd/server/devserver_test.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/rawdb.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/httptest/websocket.h"
#include "testing/wait/wait.h"

namespace {

using ::testing::wait::WaitUntil;

using namespace std::chrono_literals;
namespace fm = testing::fakemodel;
namespace ht = testing::httptest;

// Both sides share this value: PrepareDevServer gets it for the server, and Call and the live
// socket send it as their bearer token.
const std::string kToolsToken = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

// Each test gets its own server process and fake model, and the directory is deleted afterwards,
// so a test cannot rely on what another one stored.
class WorkspaceTools : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd::server::DevServerFiles files = cmd::server::PrepareDevServer(kToolsToken);
    dir_ = files.dir;
    ASSERT_FALSE(dir_.empty());
    ASSERT_FALSE(files.bin.empty());
    port_ = files.port;
    std::map<std::string, std::string> env = files.env;
    env["GIN_MODE"] = "release";
    child_ = std::make_unique<ht::Child>(std::vector<std::string>{files.bin}, env, dir_);
    ASSERT_TRUE(child_->WaitForOutput("Server running at", 20s)) << child_->Output();
    // The output line alone does not prove that requests are answered, so the health route is
    // polled until an authorized call returns 200.
    ASSERT_TRUE(WaitUntil([&] { return Call("GET", "/api/health").first == 200; })) << child_->Output();
    auto model = fm::Server::Start();
    ASSERT_TRUE(model);
    fake_ = std::move(*model);
  }
  // The child is dropped first, before its model endpoint stops and its directory is deleted.
  // GoogleTest also calls this after a fatal failure in SetUp, when fake_ may still be null.
  void TearDown() override {
    child_.reset();
    if (fake_) fake_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Without a body, no Content-Type is sent either. A reply that is not JSON gives a default value
  // but keeps its status, so callers that need just the status can ignore the rest.
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target,
                                 const kit::JSON* body = nullptr) {
    ht::RequestSpec spec{method, target, {{"Authorization", "Bearer " + kToolsToken}}, ""};
    if (body) {
      spec.body = kit::Dump(*body);
      spec.headers.emplace_back("Content-Type", "application/json");
    }
    auto r = ht::Do(port_, spec);
    auto parsed = kit::ParseJSON(r.body);
    return {r.status, parsed ? *parsed : kit::JSON()};
  }
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target, const kit::JSON& body) {
    return Call(method, target, &body);
  }

  // Registers the fake endpoint as a chat model and returns its id. ASSERT macros cannot be used
  // in a function that returns a value, so a failure gives an empty id where the reply has none,
  // and the caller has to check for that.
  std::string NewModel() {
    auto [st, model] = Call("POST", "/api/models",
                            kit::JSON{{"name", "Fake"},
                                      {"openai_api_key", "sk-test-key-123456"},
                                      {"openai_model", "fake-1"},
                                      {"openai_base_url", fake_->base_url()},
                                      {"chat_mode", "completions"},
                                      {"extra_body", kit::JSON::object()},
                                      {"max_steps", 10},
                                      {"context_window", 32000}});
    EXPECT_EQ(st, 200) << model.dump();
    return model.value("id", "");
  }

  // Waits until the stored instance has ended its run.
  ::testing::AssertionResult WaitDone(const std::string& id) {
    // Kept outside the lambda so that a timeout can report the last snapshot next to the server's
    // output.
    kit::JSON last;
    bool ended = WaitUntil([&] {
      auto [st, snap] = Call("GET", "/api/instances/" + id);
      last = snap;
      // A reply without an instance yields an empty status and the polling goes on. A failed run
      // counts as ended too, so success here says nothing about the outcome.
      std::string status = snap.contains("instance") ? snap["instance"].value("status", "") : "";
      return st == 200 && (status == "completed" || status == "failed");
    });
    if (ended) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last.dump() << "\n" << child_->Output();
  }

  // The output of the last tool message of a model request.
  static std::string LastToolOutput(const fm::RecordedRequest& r) {
    // Overwritten at each tool message, because a request repeats the outputs of earlier steps and
    // only the newest is wanted. It stays empty if no tool has run.
    std::string out;
    nlohmann::json body = r.Json();
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool") out = m.value("content", "");
    }
    return out;
  }

  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ht::Child> child_;
  std::unique_ptr<fm::Server> fake_;
};

TEST_F(WorkspaceTools, TheToolListShowsEveryWorkspaceToolAsAuto) {
  auto [st, list] = Call("GET", "/api/tools");
  ASSERT_EQ(st, 200) << list.dump();
  const std::set<std::string> builtin = {"SearchContent", "GetUserProfile", "SaveUserProfile", "SearchGlobal"};
  const std::set<std::string> groups = {"archive", "note", "plan", "kanban", "discover", "briefing"};
  int workspace = 0, app_tools = 0;
  for (const auto& t : list) {
    std::string name = t.value("name", "");
    bool is_builtin = builtin.count(name) > 0;
    // Both source and group must match, so a tool from another source that happens to use one of
    // these group names is not counted.
    bool is_app = t.value("source", "") == "app" && groups.count(t.value("group", "")) > 0;
    if (!is_builtin && !is_app) continue;
    ++workspace;
    app_tools += is_app;
    EXPECT_EQ(t["default_permission"], "auto") << name;
    EXPECT_EQ(t["permission"], "auto") << name;
    EXPECT_FALSE(t.value("description", "").empty()) << name;
    if (is_builtin) {
      EXPECT_EQ(t["source"], "builtin") << name;
    }
  }
  // The total is the 62 app tools plus the four built-in names above. Adding or removing a
  // workspace tool means changing these numbers.
  EXPECT_EQ(workspace, 66);
  EXPECT_EQ(app_tools, 62);
}

TEST_F(WorkspaceTools, AnAgentWritesNotebooksSearchesEverythingAndSeesItsFailures) {
  std::string model_id = NewModel();
  ASSERT_FALSE(model_id.empty());

  // An earlier main conversation that mentions the word.
  auto [c1, earlier] = Call("POST", "/api/instances", kit::JSON{{"workspace", dir_ + "/ws1"}, {"model_id", model_id}});
  ASSERT_EQ(c1, 200) << earlier.dump();
  // Queued before the message is posted, because the run that the message starts needs this
  // answer.
  fake_->Enqueue(fm::chat::Answer("e1", {"记下了。"}));
  ASSERT_EQ(Call("POST", "/api/instances/" + earlier["id"].get<std::string>() + "/messages",
                 kit::JSON{{"content", "上周讨论了星辰计划的排期"}})
                .first,
            202);
  ASSERT_TRUE(WaitDone(earlier["id"]));

  // The notebooks' live socket, as the web UI holds it open.
  ht::WebSocketClient live(port_, "/api/notebooks/live", {{"Authorization", "Bearer " + kToolsToken}});
  ASSERT_TRUE(live.ok()) << live.handshake().status << " " << live.handshake().body;

  // The run: each step answers from what the previous tool gave.
  int step = 0;
  // Set only after the earlier conversation has ended, so step counts the second run's model
  // requests alone, starting at 1.
  fake_->SetFallback([&step](const fm::RecordedRequest& r) {
    ++step;
    if (step == 1) {
      return fm::chat::Answer("s1", {}, {{"c_nb", "CreateNotebook", R"({"title":"星辰计划"})"}});
    }
    if (step == 2) {
      // The new notebook's id is known only from the output of step 1, which this request carries.
      // If that cannot be read, the id stays empty and the page checks after the run fail.
      auto nb = kit::ParseJSON(LastToolOutput(r));
      std::string id = nb ? nb->value("id", "") : "";
      return fm::chat::Answer(
          "s2", {},
          {{"c_page", "CreateNotebookPage", R"({"notebook_id":")" + id + R"(","title":"星辰排期","body":"<h2>一期</h2>"})"}});
    }
    if (step == 3) return fm::chat::Answer("s3", {}, {{"c_find", "SearchGlobal", R"({"q":"星辰","limit":80})"}});
    if (step == 4) {
      // Neither id exists. The call is meant to fail, to show that the run carries on to step 5.
      return fm::chat::Answer("s4", {}, {{"c_move", "MoveKanbanItem", R"({"item_id":"nope","column_id":"nowhere"})"}});
    }
    return fm::chat::Answer("s5", {"都整理好了。"});
  });
  auto [c2, inst] = Call("POST", "/api/instances", kit::JSON{{"workspace", dir_ + "/ws2"}, {"model_id", model_id}});
  ASSERT_EQ(c2, 200) << inst.dump();
  std::string id = inst["id"];
  ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "请整理笔记"}}).first, 202);
  // The 202 only says that the message was accepted. The run goes on after it, so the recorded
  // requests are complete only once it has ended.
  ASSERT_TRUE(WaitDone(id));

  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 6u);  // the earlier conversation's, then five steps
  // Request 0 belongs to the earlier conversation, so step n is at index n and the output of its
  // tool shows up at n + 1. CreateNotebook, called in step 1, is therefore read from requests[2].
  kit::JSON notebook = kit::JSON::parse(LastToolOutput(requests[2]));
  EXPECT_EQ(notebook["title"], "星辰计划");
  // This output dates from before CreateNotebookPage ran, so a new notebook already counts one
  // page.
  EXPECT_EQ(notebook["page_count"], 1);
  kit::JSON page = kit::JSON::parse(LastToolOutput(requests[3]));
  EXPECT_EQ(page["notebook_id"], notebook["id"]);
  EXPECT_NE(LastToolOutput(requests[3]).find("\\u003ch2\\u003e"), std::string::npos);

  // No library folder was chosen, and the search still answers.
  std::string found_text = LastToolOutput(requests[4]);
  // The call asked for 80 and the answer reports 50, so the tool caps the limit.
  EXPECT_NE(found_text.find("\"limit\":50"), std::string::npos) << found_text;
  kit::JSON found = kit::JSON::parse(found_text);
  std::set<std::string> kinds;
  bool earlier_found = false;
  for (const auto& it : found["items"]) {
    kinds.insert(it["source"].get<std::string>() + ":" + it["kind"].get<std::string>());
    // Only the user's message in the earlier conversation holds the searched word, not the model's
    // reply, so a hit means that stored messages are searched.
    if (it["source"] == "session" && it["id"] == earlier["id"]) earlier_found = true;
  }
  EXPECT_TRUE(kinds.count("notebook:notebook")) << found_text;
  EXPECT_TRUE(kinds.count("notebook:page")) << found_text;
  EXPECT_TRUE(earlier_found) << found_text;
  // The tool's error text reaches the model as ordinary tool output. With both ids unknown, it is
  // the column that gets reported.
  EXPECT_EQ(LastToolOutput(requests[5]), "tool MoveKanbanItem execute: kanban column not found");

  // The tools' changes reached the live socket as the UI's own do.
  std::set<std::string> changes;
  const std::string nb_id = notebook["id"], page_id = page["id"];
  // Messages are compared as whole strings, so key order counts. A notebook's own event has an
  // empty page_id, while a page's event carries both ids.
  const std::string want_notebook = R"({"type":"created","notebook_id":")" + nb_id + R"(","page_id":""})";
  const std::string want_page = R"({"type":"created","notebook_id":")" + nb_id + R"(","page_id":")" + page_id + "\"}";
  // Other messages may come in between and the order is free. When nothing arrives within 20
  // seconds the loop ends, and the checks below print what did.
  while (!(changes.count(want_notebook) && changes.count(want_page))) {
    auto msg = live.ReadText(20s);
    if (!msg) break;
    changes.insert(*msg);
  }
  EXPECT_TRUE(changes.count(want_notebook)) << ::testing::PrintToString(changes);
  EXPECT_TRUE(changes.count(want_page)) << ::testing::PrintToString(changes);
  live.Close();

  // The notebook is stored in app.db.
  {
    // Reads the file directly, past the API. The inner block closes the database before TearDown
    // deletes the directory.
    testing::fixtures::RawDB db(dir_ + "/data/app.db");
    EXPECT_EQ(db.Text("SELECT title FROM notebooks WHERE id = ?", {notebook["id"].get<std::string>()}), "星辰计划");
  }
}

}  // namespace
