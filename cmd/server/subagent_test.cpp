// End-to-end: sub-agents and context compaction with the release server
// binary, over HTTP and the live socket, against the fake model endpoint
// that answers the parent and its children.
#include <gtest/gtest.h>

#include "cmd/server/devserver_test.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// The server is prepared with this token, and the HTTP helper and the live socket both send it as
// their bearer token.
const std::string kSubagentToken = "5a5a5a5a0f0f0f0f5a5a5a5a0f0f0f0f5a5a5a5a0f0f0f0f5a5a5a5a0f0f0f0f";
constexpr char kScoutPrompt[] = "You are Scout. Look things up and report in one line.";
// The text the server puts around a summary when it hands it back to the model. The compaction
// test compares the whole message, so these two pieces must match the server's wording exactly,
// line breaks included.
constexpr char kSummaryOpening[] = "# 对话摘要\n以下为压缩后的先前上下文，不是用户的新消息。\n\n";
constexpr char kSummaryClosing[] = "\n\n请基于该摘要与后续原文继续。";

// Every event of the live socket, and waits for one of an instance.
struct SubagentFollower {
  // Connects at once. Tests create it before they send a message, so that the events of the run
  // arrive on an open socket.
  explicit SubagentFollower(uint16_t port)
      : ws(port, "/api/instances/live", {{"Authorization", "Bearer " + kSubagentToken}}) {}

  // Waits for an event of the instance with the type (and text, when given)
  // that comes after the last one matched.
  bool WaitFor(const std::string& instance, const std::string& type, const std::string& text = "") {
    // One deadline covers the whole call. Each read gets only the time that is left, so a stream
    // of unrelated events cannot stretch the wait beyond 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      // Events already received are searched before the socket is read again. The ones passed over
      // are not looked at by later waits, so a test has to wait for events in the order in which
      // they arrive.
      for (; cursor < events.size(); ++cursor) {
        const auto& e = events[cursor];
        if (e.value("instance_id", "") == instance && e.value("type", "") == type &&
            (text.empty() || e.value("text", "") == text)) {
          // Stepping past the match makes the next wait need a later event. Two waits for
          // "instance.completed" therefore match two different runs.
          ++cursor;
          return true;
        }
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      auto frame = ws.ReadText(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      // A timeout or a closed socket ends the wait as a failure, and so does a frame that is not
      // JSON.
      if (!frame) return false;
      auto ev = kit::ParseJSON(*frame);
      if (!ev) return false;
      events.push_back(*ev);
    }
  }
  // Whether an event of the instance with the type and text came at all.
  bool Seen(const std::string& instance, const std::string& type, const std::string& text) const {
    // Searches everything received so far, whatever the cursor has passed, but does not read the
    // socket. It is meant for use after a WaitFor that has already pulled in the events in
    // question.
    for (const auto& e : events) {
      if (e.value("instance_id", "") == instance && e.value("type", "") == type && e.value("text", "") == text) {
        return true;
      }
    }
    return false;
  }
  std::string Dump() const {
    std::string out;
    for (const auto& e : events) out += e.value("instance_id", "") + " " + e.value("type", "") + "\n";
    return out;
  }

  ht::WebSocketClient ws;
  std::vector<kit::JSON> events;
  size_t cursor = 0;
};

// Fixture that runs the real server binary as a child process with its own folder and port. The
// tests act only as a client would, and the model endpoint is a fake inside the test process.
class SubagentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd::server::DevServerFiles files = cmd::server::PrepareDevServer(kSubagentToken);
    dir_ = files.dir;
    ASSERT_FALSE(dir_.empty());
    ASSERT_FALSE(files.bin.empty());
    port_ = files.port;
    auto env = files.env;
    env["GIN_MODE"] = "release";
    child_ = std::make_unique<ht::Child>(std::vector<std::string>{files.bin}, env, dir_);
    // The start line shows that the process is up; the health call after it shows that requests
    // are really answered. The process output is printed if either wait fails.
    ASSERT_TRUE(child_->WaitForOutput("Server running at", cmd::server::kServerStartWait)) << child_->Output();
    ASSERT_TRUE(WaitUntil([&] { return Call("GET", "/api/health").first == 200; })) << child_->Output();
    // The server learns this address only when a test creates a model through the API, so the
    // endpoint can start after it.
    auto model = fm::Server::Start();
    ASSERT_TRUE(model);
    fake_ = std::move(*model);
    workspace_ = dir_ + "/ws";
    std::filesystem::create_directories(workspace_);
  }
  void TearDown() override {
    // The server process has to end first, as it still uses the fake endpoint and the files in the
    // folder that is removed last.
    child_.reset();
    if (fake_) fake_->Stop();
    std::filesystem::remove_all(dir_);
  }

  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target,
                                 const kit::JSON& body = nullptr) {
    // A null body sends neither content nor a content type. A reply that is not JSON comes back as
    // a null value beside its status, so a status check such as the health poll still works.
    ht::RequestSpec spec{method, target, {{"Authorization", "Bearer " + kSubagentToken}}, ""};
    if (!body.is_null()) {
      spec.body = kit::Dump(body);
      spec.headers.emplace_back("Content-Type", "application/json");
    }
    auto r = ht::Do(port_, spec);
    auto parsed = kit::ParseJSON(r.body);
    return {r.status, parsed ? *parsed : kit::JSON()};
  }

  // The mode selects the request format the server uses towards the fake endpoint. The window is
  // the token limit that decides whether a conversation gets summarised.
  std::string AddModel(const std::string& mode, int64_t window) {
    auto [st, model] = Call("POST", "/api/models",
                            kit::JSON{{"name", "Fake " + mode},
                                      {"openai_api_key", "sk-test-key-123456"},
                                      {"openai_model", "fake-1"},
                                      {"openai_base_url", fake_->base_url()},
                                      {"chat_mode", mode},
                                      {"extra_body", kit::JSON::object()},
                                      {"max_steps", 10},
                                      {"context_window", window}});
    EXPECT_EQ(st, 200) << model.dump();
    return model.value("id", "");
  }
  std::string NewInstance(const std::string& model_id) {
    auto [st, inst] = Call("POST", "/api/instances", kit::JSON{{"workspace", workspace_}, {"model_id", model_id}});
    EXPECT_EQ(st, 200) << inst.dump();
    return inst.value("id", "");
  }
  void SendMessage(const std::string& id, const std::string& text) {
    auto [st, sent] = Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", text}});
    // 202 means that the message was accepted, not that the run is over, so callers wait for a
    // live event next. A failure here ends only this helper and not the calling test.
    ASSERT_EQ(st, 202) << sent.dump();
  }
  // The stored sub-agents of a parent, from the history.
  kit::JSON ChildrenOf(const std::string& parent) {
    auto [st, page] = Call("GET", "/api/history?parent_id=" + parent);
    EXPECT_EQ(st, 200) << page.dump();
    // A page without items counts as no children, and the size check in the test then reports it.
    return page.value("items", kit::JSON::array());
  }

  std::string dir_, workspace_;
  uint16_t port_ = 0;
  std::unique_ptr<ht::Child> child_;
  std::unique_ptr<fm::Server> fake_;
};

// Collects the tool results by call id; the last one wins if an id is repeated. Without messages
// the map is empty.
std::map<std::string, std::string> ChatToolOutputs(const kit::JSON& body) {
  std::map<std::string, std::string> out;
  for (const auto& m : body.value("messages", kit::JSON::array())) {
    if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
  }
  return out;
}

TEST_F(SubagentServer, TheModelRunsAProfileAsASubAgent) {
  // The window is large enough that this short exchange triggers no summary, so the only child in
  // the history is the one the model asked for.
  std::string model_id = AddModel("completions", 32000);
  auto [pst, profile] = Call("POST", "/api/agent-profiles",
                             kit::JSON{{"name", "Scout"},
                                       {"description", "looks things up"},
                                       {"system_prompt", kScoutPrompt},
                                       {"enabled", true},
                                       {"tool_names", kit::JSON::array({"Read"})}});
  ASSERT_EQ(pst, 200) << profile.dump();
  std::string profile_id = profile["id"];
  std::string parent = NewInstance(model_id);
  SubagentFollower live(port_);
  ASSERT_TRUE(live.ws.ok());

  // The replies are used in order: the parent's text with the tool call, the child's answer in two
  // pieces, and the parent's final answer.
  fake_->Enqueue(fm::chat::Answer(
      "p1", {"我请 Scout 去查。"},
      {{"call_run", "RunAgent",
        kit::JSON{{"agent_id", profile_id}, {"goal", "find the release date"}, {"label", "scout"}}.dump()}}));
  fake_->Enqueue(fm::chat::Answer("c1", {"It ships on ", "Friday."}));
  fake_->Enqueue(fm::chat::Answer("p2", {"Scout says Friday."}));
  SendMessage(parent, "When does it ship?");
  ASSERT_TRUE(live.WaitFor(parent, "instance.completed")) << live.Dump();

  // The child: a sub instance of the parent, in its folder, named after the label.
  auto children = ChildrenOf(parent);
  // The child is found through the stored history by its parent id, and then read as an instance
  // of its own.
  ASSERT_EQ(children.size(), 1u) << children.dump();
  std::string child = children[0]["instance_id"];
  auto [gst, snap] = Call("GET", "/api/instances/" + child);
  ASSERT_EQ(gst, 200) << snap.dump();
  EXPECT_EQ(snap["instance"]["role"], "sub");
  EXPECT_EQ(snap["instance"]["parent_id"], parent);
  EXPECT_EQ(snap["instance"]["workspace"], workspace_);
  EXPECT_EQ(snap["instance"]["title"], "sub:scout");
  EXPECT_EQ(snap["instance"]["status"], "completed");

  auto requests = fake_->Requests();
  // Index 0 is the parent's first request, 1 the child's and 2 the parent's second, which brings
  // the tool result.
  ASSERT_EQ(requests.size(), 3u);
  // The child's request carries the profile's prompt and not the product's.
  auto child_body = requests[1].Json();
  ASSERT_EQ(child_body["messages"][0]["role"], "system");
  EXPECT_EQ(child_body["messages"][0]["content"], kScoutPrompt);
  // This heading marks the product prompt. The check on the parent's request below proves that the
  // marker is real, so its absence here means something.
  EXPECT_EQ(requests[1].body.find("# Persona"), std::string::npos);
  EXPECT_NE(requests[0].body.find("# Persona"), std::string::npos) << "the parent has the product prompt";
  EXPECT_EQ(child_body["messages"][1]["content"], "find the release date");

  // The parent's next request carries the summary.
  EXPECT_EQ(ChatToolOutputs(requests[2].Json())["call_run"],
            "status: completed\nchild_id: " + child + "\nagent_id: " + profile_id +
                "\nagent_name: Scout\nlabel: scout\n\nIt ships on Friday.");
  // The parent showed what its sub-agent did.
  EXPECT_TRUE(live.Seen(parent, "loop.prepare", "Scout · 已启动")) << live.Dump();
  // These progress lines are sent during the run, before the completion event. The wait above has
  // therefore already collected them, and no further read is needed.
  EXPECT_TRUE(live.Seen(parent, "loop.prepare", "Scout · 生成中")) << live.Dump();
}

// Runs the same scenario for both request formats. The parameter is the chat mode, and it also
// becomes the suffix of the test name.
class SubagentCompaction : public SubagentServer, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(ChatModes, SubagentCompaction, ::testing::Values("completions", "responses"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(SubagentCompaction, ANearlyFullWindowIsSummarisedByAChild) {
  const std::string mode = GetParam();
  const bool responses = mode == "responses";
  // The window is tiny on purpose. The first answer below reports 95 input and 5 output tokens,
  // 100 in all, so the conversation fills it and the next message must cause a summary first.
  std::string model_id = AddModel(mode, 100);
  std::string parent = NewInstance(model_id);
  SubagentFollower live(port_);
  ASSERT_TRUE(live.ws.ok());

  auto answer = [&](const std::string& id, const std::string& text, int64_t input) {
    // The third value is the total of input and output, for example 95 + 5 = 100. The server sees
    // these reported numbers and not the real length of the short texts.
    fm::Tokens usage{input, 5, input + 5, 0};
    return responses ? fm::responses::Answer(id, {text}, {}, usage) : fm::chat::Answer(id, {text}, {}, usage);
  };
  fake_->Enqueue(answer("resp_p1", "first answer", 95));
  // The second reply goes to the summarising child, because its request comes before the parent's
  // own request for the second message.
  fake_->Enqueue(answer("resp_c1", "The user said hello; we answered.", 20));
  fake_->Enqueue(answer("resp_p2", "second answer", 30));

  SendMessage(parent, "hello there");
  ASSERT_TRUE(live.WaitFor(parent, "instance.completed")) << live.Dump();
  SendMessage(parent, "and now?");
  // The cursor already stands behind the first completion. This wait finds the compaction notice
  // of the second run, and the next one can only match that run's completion.
  ASSERT_TRUE(live.WaitFor(parent, "loop.prepare", "压缩上下文")) << live.Dump();
  ASSERT_TRUE(live.WaitFor(parent, "instance.completed")) << live.Dump();

  // The summarising child.
  auto children = ChildrenOf(parent);
  // Exactly one child over both messages: the first turn ran without a summary and the second
  // needed one.
  ASSERT_EQ(children.size(), 1u) << children.dump();
  EXPECT_EQ(children[0]["title"], "sub:context-summary");
  EXPECT_EQ(children[0]["label"], "context-summary");
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Only the earlier exchange is summarised. The new message is left out, as the parent sends it
  // unchanged after the summary.
  const std::string transcript = "## user\nhello there\n\n## assistant\nfirst answer";
  auto child_body = requests[1].Json();
  if (responses) {
    // In responses mode the transcript is the plain input string. In completions mode it is the
    // second message, after the system prompt.
    EXPECT_EQ(child_body["input"], transcript) << child_body.dump();
  } else {
    EXPECT_EQ(child_body["messages"][1]["content"], transcript) << child_body.dump();
  }

  // The parent's next request opens with the summary, then the new message.
  const std::string summary = kSummaryOpening + std::string("The user said hello; we answered.") + kSummaryClosing;
  auto body = requests[2].Json();
  if (responses) {
    // The request must not continue from an earlier response, as that would bring back the history
    // the summary replaces. The field may be absent or empty.
    EXPECT_FALSE(body.contains("previous_response_id") && !body["previous_response_id"].get<std::string>().empty())
        << body.dump();
    ASSERT_TRUE(body["input"].is_array()) << body.dump();
    // The summary and the new message, with nothing left of the old turns. The completions branch
    // expects 3 entries because there the system prompt is a message as well.
    ASSERT_EQ(body["input"].size(), 2u) << body.dump();
    EXPECT_EQ(body["input"][0]["role"], "user");
    EXPECT_EQ(body["input"][0]["content"], summary);
    EXPECT_EQ(body["input"][1]["content"], "and now?");
  } else {
    auto messages = body["messages"];
    ASSERT_EQ(messages.size(), 3u) << body.dump();
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[1]["role"], "user");
    EXPECT_EQ(messages[1]["content"], summary);
    EXPECT_EQ(messages[2]["content"], "and now?");
  }
}

}  // namespace
