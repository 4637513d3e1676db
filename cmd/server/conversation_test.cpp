// End-to-end: a whole conversation with the release server binary, over HTTP
// and the live socket, against a fake model endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include "cmd/server/devserver_test.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/httptest/websocket.h"
#include "testing/wait/wait.h"

namespace {

using ::testing::wait::WaitUntil;

using namespace std::chrono_literals;
namespace fm = testing::fakemodel;
namespace ht = testing::httptest;

// The same value goes to PrepareDevServer and into each Authorization header below, so the server
// under test and its HTTP and socket clients agree on it.
const std::string kConversationToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Starts the release server as a child process for each test, with its own directory, and a fake
// model endpoint beside it. The test reaches the server through Call and scripts the model through
// fake.
class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd::server::DevServerFiles files = cmd::server::PrepareDevServer(kConversationToken);
    dir = files.dir;
    ASSERT_FALSE(dir.empty());
    bin = files.bin;
    ASSERT_FALSE(bin.empty());
    port = files.port;
    std::map<std::string, std::string> env = files.env;
    env["GIN_MODE"] = "release";
    child = std::make_unique<ht::Child>(std::vector<std::string>{bin}, env, dir);
    // The output line alone does not show that requests are answered, so the health route is
    // polled as well. Both failures print what the child wrote, which is often the only clue.
    ASSERT_TRUE(child->WaitForOutput("Server running at", cmd::server::kServerStartWait)) << child->Output();
    ASSERT_TRUE(WaitUntil([&] { return Call("GET", "/api/health").first == 200; })) << child->Output();
    auto model = fm::Server::Start();
    ASSERT_TRUE(model);
    fake = std::move(*model);
  }
  void TearDown() override {
    // The child goes first, so that no run can still call the fake model when it stops and nothing
    // writes to dir while it is removed. gtest runs TearDown even after a fatal failure in SetUp,
    // hence the null check on fake.
    child.reset();
    if (fake) fake->Stop();
    std::filesystem::remove_all(dir);
  }

  // Sends one authorized request and returns the status with the parsed body. A body that is not
  // JSON comes back as a null value, so a caller should look at the status first. Without a body
  // no Content-Type is sent.
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target, const kit::JSON* body = nullptr) {
    ht::RequestSpec spec{method, target, {{"Authorization", "Bearer " + kConversationToken}}, ""};
    if (body) {
      spec.body = kit::Dump(*body);
      spec.headers.emplace_back("Content-Type", "application/json");
    }
    auto r = ht::Do(port, spec);
    auto parsed = kit::ParseJSON(r.body);
    return {r.status, parsed ? *parsed : kit::JSON()};
  }
  // Lets a test pass a temporary: it lives until the whole call expression ends, so its address
  // stays valid for the request.
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target, const kit::JSON& body) {
    return Call(method, target, &body);
  }

  std::string dir, bin;
  uint16_t port = 0;
  std::unique_ptr<ht::Child> child;
  std::unique_ptr<fm::Server> fake;
};

// Follows the live socket: every event seen, and a cursor past the last one
// a wait matched, so that each wait looks only at later events.
struct Follower {
  explicit Follower(uint16_t port) : ws(port, "/api/instances/live", {{"Authorization", "Bearer " + kConversationToken}}) {}

  // Scans the events already read, then reads new ones until one matches. The type must be equal;
  // an empty status matches all. It returns false on a timeout, a failed read or text that is not
  // JSON. Events passed over stay in the list but are not looked at again.
  bool WaitFor(const std::string& type, const std::string& status = "", std::chrono::milliseconds timeout = 20s) {
    // One deadline covers the whole wait. Each read gets only the time that is left, so a stream
    // of other events cannot prolong it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; cursor < events.size(); ++cursor) {
        const auto& e = events[cursor];
        if (e.value("type", "") == type && (status.empty() || e.value("status", "") == status)) {
          // Steps past the match before returning: Last() depends on it, and a second wait for the
          // same type then needs a new event.
          ++cursor;
          return true;
        }
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      auto text = ws.ReadText(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      if (!text) return false;
      auto ev = kit::ParseJSON(*text);
      if (!ev) return false;
      events.push_back(*ev);
    }
  }
  // Valid only after a WaitFor that returned true; before the first match the cursor is 0 and
  // there is no event to refer to.
  const kit::JSON& Last() const { return events[cursor - 1]; }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("type", ""));
    return out;
  }
  std::string Dump() const { return kit::Dump(kit::JSON(Types())); }

  ht::WebSocketClient ws;
  std::vector<kit::JSON> events;
  size_t cursor = 0;
};

TEST_F(Conversation, ModelInstanceMessageApprovalAnswerAndHistorySearch) {
  // 1. A model that points at the fake endpoint.
  auto [st, model] = Call("POST", "/api/models",
                          kit::JSON{{"name", "Fake"},
                                    {"openai_api_key", "sk-test-key-123456"},
                                    {"openai_model", "fake-1"},
                                    {"openai_base_url", fake->base_url()},
                                    {"chat_mode", "completions"},
                                    {"extra_body", kit::JSON::object()},
                                    {"max_steps", 10},
                                    {"context_window", 32000}});
  ASSERT_EQ(st, 200) << model.dump();
  // The key is masked in the answer: of sk-test-key-123456 only the last four characters remain,
  // after eight stars.
  EXPECT_EQ(model["openai_api_key"], "********3456");
  std::string model_id = model["id"];

  // Both sockets open before the message is sent, so neither can miss the start of the run and
  // their event lists can be compared at the end.
  Follower a(port), b(port);
  ASSERT_TRUE(a.ws.ok()) << a.ws.handshake().status;
  ASSERT_TRUE(b.ws.ok());

  // 2. An instance over a workspace with a file the model will delete.
  std::string workspace = dir + "/ws";
  // The workspace lies under dir, so TearDown removes it with the rest.
  std::filesystem::create_directories(workspace);
  std::ofstream(workspace + "/old-notes.txt") << "stale\n";
  auto [cst, inst] = Call("POST", "/api/instances", kit::JSON{{"workspace", workspace}, {"model_id", model_id}});
  ASSERT_EQ(cst, 200) << inst.dump();
  std::string id = inst["id"];
  EXPECT_EQ(inst["status"], "created");

  // The model deletes the file (needs approval), asks a question, then answers.
  fake->Enqueue(fm::chat::Answer("c1", {"我先清理旧文件。"},
                                 {{"call_del", "Delete", R"({"path":"old-notes.txt"})"}}, {10, 5, 15}));
  // The answers are queued in the order of the model calls: the delete, then the question, then
  // the final text. All three must be in place before the message is posted, since the run starts
  // without waiting for the test.
  fake->Enqueue(fm::chat::Answer(
      "c2", {}, {{"call_ask", "AskQuestion", R"({"questions":[{"id":"q1","prompt":"保留备份吗？","options":["是","否"]}]})"}}));
  fake->Enqueue(fm::chat::Answer("c3", {"已删除旧笔记，", "并按你的选择处理了蓝鲸备份。"}, {}, {20, 8, 28}));

  // 3. The message is accepted at once.
  auto [mst, sent] = Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "请整理工作区"}});
  // 202 and not 200: the run goes on after this answer, so its progress has to be read from the
  // sockets.
  ASSERT_EQ(mst, 202) << sent.dump();
  EXPECT_EQ(sent, (kit::JSON{{"ok", true}}));

  // 4. The run shows up live and pauses for the approval.
  ASSERT_TRUE(a.WaitFor("tool.approval_required")) << a.Dump();
  EXPECT_EQ(a.Last()["pause"]["kind"], "approval") << a.Last().dump();
  // While the approval is pending the file must still be there; otherwise the tool ran without
  // consent.
  EXPECT_TRUE(std::filesystem::exists(workspace + "/old-notes.txt"));

  // 5. The approval runs the tool inside the request.
  auto [ast, approved] = Call("POST", "/api/instances/" + id + "/approve",
                              kit::JSON{{"call_id", "call_del"}, {"approved", true}});
  ASSERT_EQ(ast, 200) << approved.dump();
  EXPECT_FALSE(std::filesystem::exists(workspace + "/old-notes.txt"));

  // 6. The question pause resumes with the answer.
  ASSERT_TRUE(a.WaitFor("tool.approval_required")) << a.Dump();
  EXPECT_EQ(a.Last()["pause"]["kind"], "question") << a.Last().dump();
  auto [qst, snap] = Call("GET", "/api/instances/" + id);
  ASSERT_EQ(qst, 200);
  ASSERT_TRUE(snap["pending"].is_array()) << snap.dump();
  EXPECT_EQ(snap["pending"][0]["kind"], "question");
  // The answers are keyed by question id, here q1 from the scripted tool call, and the value is
  // one of its options.
  auto [nst, answered] =
      Call("POST", "/api/instances/" + id + "/answers", kit::JSON{{"answers", {{"q1", "是"}}}});
  ASSERT_EQ(nst, 200) << answered.dump();
  ASSERT_TRUE(a.WaitFor("instance.completed")) << a.Dump();

  // The model saw the tool results.
  auto requests = fake->Requests();
  // One request for each queued answer. The third, at index 2, follows the reply to the question
  // and so carries it.
  ASSERT_EQ(requests.size(), 3u);
  // The tool result is JSON held in a string of the JSON request, so its quotes arrive escaped:
  // the text looked for is \"q1\":\"是\" with the backslashes.
  EXPECT_NE(requests[2].body.find("\\\"q1\\\":\\\"是\\\""), std::string::npos) << requests[2].body;

  // Both sockets got every event, in the same order.
  ASSERT_TRUE(b.WaitFor("instance.completed"));
  EXPECT_EQ(a.Types(), b.Types());
  for (const auto& type : {"message", "loop.prepare", "generating", "message.delta", "loop.step", "tool.pending",
                           "tool.approval_required", "instance.completed"}) {
    EXPECT_NE(std::find(a.Types().begin(), a.Types().end(), type), a.Types().end()) << type;
  }

  // 7. The history finds the chat by a word of the answer, with a snippet.
  kit::JSON page;
  int history_status = 0;
  // Polls because the chat may not be searchable the moment the run completes. A status other than
  // 200 ends the wait early, and the assertions below report it.
  WaitUntil([&] {
    auto [hst, p] = Call("GET", "/api/history?q=" + std::string("%E8%93%9D%E9%B2%B8"));  // 蓝鲸
    history_status = hst;
    page = p;
    return hst != 200 || p["total"] == 1;
  });
  ASSERT_EQ(history_status, 200) << page.dump();
  ASSERT_EQ(page["total"], 1) << page.dump();
  auto item = page["items"][0];
  EXPECT_EQ(item["instance_id"], id) << item.dump();
  // The scripted answer has 蓝鲸 without corner brackets, so finding them shows that the snippet
  // marks the matched word.
  EXPECT_NE(item.dump().find("「蓝鲸」"), std::string::npos) << item.dump();
}

}  // namespace
