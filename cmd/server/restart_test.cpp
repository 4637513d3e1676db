// End-to-end: the server binary killed in the middle of a run, then started
// again on the same data folder.
#include <signal.h>

#include <gtest/gtest.h>

#include "cmd/server/devserver_test.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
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

namespace fm = ::testing::fakemodel;
using namespace std::chrono_literals;
using testing::httptest::Child;

// The server is prepared with this token, and every Call and the live WebSocket present the same
// one, so both sides have to use this constant.
const std::string kRestartToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Folder, port, environment and binary path are fixed in SetUp and reused by each Start, which is
// what makes a second Start a restart on the same stored state rather than a fresh server.
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd::server::DevServerFiles files = cmd::server::PrepareDevServer(kRestartToken);
    dir_ = files.dir;
    ASSERT_FALSE(dir_.empty());
    bin_ = files.bin;
    ASSERT_FALSE(bin_.empty());
    port_ = files.port;
    env_ = files.env;
    auto f = fm::Server::Start();
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
  }
  // Runs even when an ASSERT in SetUp gave up early, hence the null check on fake_. The server
  // process goes first, so that nothing still works in the folder when it is removed.
  void TearDown() override {
    child_.reset();
    if (fake_) fake_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Waits twice: for the line the server prints, then for a 200 from the health route, so a test
  // that goes on can send requests at once. Any earlier child must have ended by now, because the
  // new one uses the same port.
  void Start() {
    child_ = std::make_unique<Child>(std::vector<std::string>{bin_}, env_, dir_);
    ASSERT_TRUE(child_->WaitForOutput("Server running at http://127.0.0.1:" + std::to_string(port_), cmd::server::kServerStartWait))
        << child_->Output();
    ASSERT_TRUE(WaitUntil([&] { return Call("GET", "/api/health").first == 200; }))
        << "server did not answer: " << child_->Output();
  }

  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target,
                                 const kit::JSON& body = nullptr) {
    return cmd::server::CallDevServer(port_, kRestartToken, method, target, body);
  }

  std::string dir_, bin_;
  uint16_t port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> child_;
  // Lives in the test process, so it outlasts the killed server, and a reply queued after the kill
  // reaches the second one.
  std::unique_ptr<fm::Server> fake_;
};

TEST_F(Restart, RunCutShortByAKillIsFailedAfterTheRestart) {
  // The answer sends its first words and then stalls with the stream open.
  auto reply = fm::chat::Answer("r1", {"half an ", "answer"});
  // Cuts the reply right after the piece that carries the first words: if that is piece 1,
  // resize(2) keeps pieces 0 and 1 and drops "answer" and whatever follows it.
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    if (reply.pieces[i].bytes.find("half an ") != std::string::npos) {
      reply.pieces.resize(i + 1);
      break;
    }
  }
  reply.End(fm::Ending::kHold);
  fake_->Enqueue(reply);

  Start();
  auto model = Call("POST", "/api/models",
                    kit::JSON{{"name", "Fake"},
                              {"openai_api_key", "sk-test"},
                              {"openai_model", "fake-model"},
                              {"openai_base_url", fake_->base_url()},
                              {"chat_mode", "completions"},
                              {"extra_body", kit::JSON::object()},
                              {"max_steps", 40},
                              {"context_window", 128000}});
  ASSERT_EQ(model.first, 200) << model.second.dump();
  std::filesystem::create_directories(dir_ + "/ws");
  auto [status, inst] = Call("POST", "/api/instances", kit::JSON{{"workspace", dir_ + "/ws"}});
  ASSERT_EQ(status, 200) << inst.dump();
  std::string id = inst["id"];

  // Connected before the message is posted, so that the first delta cannot go out unseen.
  testing::httptest::WebSocketClient live(port_, "/api/instances/live", {{"Authorization", "Bearer " + kRestartToken}});
  ASSERT_TRUE(live.ok()) << live.handshake().status;
  ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "tell me"}}).first, 202);

  // Mid-stream: the first words have arrived.
  bool streaming = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Other events are read and skipped; only a delta of this very instance counts. The deadline is
  // checked between reads, and a read without text ends the loop early.
  while (!streaming && std::chrono::steady_clock::now() < deadline) {
    auto text = live.ReadText(20s);
    if (!text) break;
    auto ev = kit::ParseJSON(*text);
    streaming = ev && (*ev)["type"] == "message.delta" && (*ev)["instance_id"] == id;
  }
  ASSERT_TRUE(streaming) << child_->Output();
  auto [got, snap] = Call("GET", "/api/instances/" + id);
  ASSERT_EQ(got, 200);
  ASSERT_EQ(snap["instance"]["status"], "running");

  // SIGKILL cannot be caught, so the server gets no chance to record an end for the run. Wait
  // reports a death by signal as the negated number, here -9.
  child_->Signal(SIGKILL);
  ASSERT_EQ(child_->Wait(10s), -SIGKILL);
  live.Drop();

  Start();
  auto [again, after] = Call("GET", "/api/instances/" + id);
  ASSERT_EQ(again, 200) << after.dump();
  // The status was "running" just before the kill, so the change to "failed" is the work of the
  // restarted server.
  EXPECT_EQ(after["instance"]["status"], "failed");
  ASSERT_TRUE(after["messages"].is_array());
  EXPECT_EQ(after["messages"][0]["content"], "tell me");

  // The instance takes a new message after the restart.
  fake_->Enqueue(fm::chat::Answer("r2", {"all of it"}));
  EXPECT_EQ(Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "again"}}).first, 202);
  std::string now;
  // The result is ignored on purpose: now keeps the last status read, and the check below shows it
  // if "completed" never came.
  WaitUntil([&] {
    now = Call("GET", "/api/instances/" + id).second["instance"].value("status", "");
    return now == "completed";
  });
  EXPECT_EQ(now, "completed") << child_->Output();
  child_->Signal(SIGTERM);
  EXPECT_EQ(child_->Wait(15s), 0) << child_->Output();
}

}  // namespace
