// End to end: the server binary runs commands and a stdio MCP server that
// each leave processes behind in five forms (a new session, a double fork,
// nohup, one ignoring SIGTERM, a new session after a double fork). However
// the work ends (the command finishes, a cancel, the step limit, the
// instance deleted, the MCP server deleted, the server stopped or killed),
// no process they started stays, and the server keeps no zombie.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "cmd/server/devserver_test.h"
#include "kit/id.h"
#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/procs.h"
#include "testing/mcppeers/peers.h"

namespace cmd::server {
namespace {

namespace fm = ::testing::fakemodel;
using ::testing::fixtures::LeaveDescendants;
using ::testing::fixtures::MarkedProcesses;
using ::testing::fixtures::ZombieChildren;

const std::string kDescendantsToken = "de5cde5cde5cde5c0123456789abcdef0123456789abcdefde5cde5cde5cde5c";

std::string Marker(const std::string& how) { return "halvora-left-" + how + "-" + kit::NewID().substr(0, 8); }

class Descendants : public DevServerTest {
 protected:
  Descendants() : DevServerTest(kDescendantsToken) {}

  void SetUp() override {
    DevServerTest::SetUp();
    if (HasFatalFailure()) return;
    Start();
    if (HasFatalFailure()) return;
    fake_->SetFallback(nullptr);
    model_ = NewModel();
    ASSERT_FALSE(model_.empty());
    workspace_ = dir_ + "/ws";
    std::filesystem::create_directories(workspace_);
  }

  // The model's next step calls Shell with the arguments.
  void NextStepRuns(const std::string& step, const kit::JSON& args) {
    fake_->Enqueue(fm::chat::Answer(step, {}, {{step + "-call", "Shell", args.dump()}}));
  }
  // A new instance of the model that is asked to work; its id.
  std::string Ask(const std::string& model) {
    auto [st, inst] = Call("POST", "/api/instances", {{"workspace", workspace_}, {"model_id", model}});
    EXPECT_EQ(st, 200) << inst.dump();
    std::string id = inst.value("id", "");
    EXPECT_EQ(Call("POST", "/api/instances/" + id + "/messages", {{"content", "跑命令"}}).first, 202);
    return id;
  }
  // An instance whose first step runs the command with the given extra
  // Shell arguments, and whose second answers (when the command finishes);
  // its id.
  std::string RunCommand(const std::string& command, kit::JSON extra, bool finishes = false) {
    extra["command"] = command;
    NextStepRuns("r1", extra);
    if (finishes) fake_->Enqueue(fm::chat::Answer("r2", {"好了。"}));
    return Ask(model_);
  }

  // All five forms of the marker run.
  ::testing::AssertionResult Left(const std::string& m) {
    if (WaitUntil([&] { return MarkedProcesses(m + "-").size() >= 5; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << MarkedProcesses(m + "-").size() << " of 5 started\n" << child_->Output();
  }
  ::testing::AssertionResult AllGone(const std::string& m) {
    if (WaitUntil([&] { return MarkedProcesses(m).empty(); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << MarkedProcesses(m).size() << " processes of " << m << " left";
  }
  ::testing::AssertionResult NoZombie() {
    pid_t server = child_->pid();
    if (WaitUntil([&] { return ZombieChildren(server).empty(); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ZombieChildren(server).size() << " zombies of the server";
  }

  // A stdio MCP server that first leaves the five forms behind; its id.
  std::string AddLeavingMCP(const std::string& name, const std::string& m) {
    auto cmd = ::testing::mcppeers::StdioCommand();
    std::string script = LeaveDescendants(m) + "; exec '" + cmd[0] + "' '" + cmd[1] + "' stdio";
    kit::JSON entry = {{"command", "/bin/bash"}, {"args", kit::JSON::array({"-c", script})}};
    auto [st, added] = Call("POST", "/api/mcp", {{"mcpServers", {{name, entry}}}});
    EXPECT_EQ(st, 200) << added.dump();
    if (!added.contains("items") || added["items"].empty()) return "";
    return added["items"][0].value("id", "");
  }

  std::string model_, workspace_;
};

TEST_F(Descendants, EndWithTheCommandItsRunOrItsInstance) {
  // The command finishes.
  const std::string finished = Marker("finish");
  std::string a = RunCommand(LeaveDescendants(finished) + "; echo launched", {{"timeout_ms", 120000}}, true);
  ASSERT_TRUE(WaitRunEnded(a, std::chrono::seconds(120)));
  EXPECT_TRUE(AllGone(finished));

  // A background command, then a cancel while the run waits on another.
  const std::string bg = Marker("cancel");
  NextStepRuns("b1", {{"command", LeaveDescendants(bg) + "; sleep 300"}, {"background", true}});
  NextStepRuns("b2", {{"command", "exec -a " + bg + "-waited sleep 301"}, {"timeout_ms", 600000}});
  std::string b = Ask(model_);
  ASSERT_TRUE(Left(bg));
  // The run waits on its second command: both answers were taken.
  ASSERT_TRUE(WaitUntil([&] { return MarkedProcesses(bg + "-waited").size() == 1; }));
  EXPECT_EQ(Call("POST", "/api/instances/" + b + "/cancel").first, 200);
  EXPECT_TRUE(AllGone(bg));

  // The step limit ends the run with the background command still going.
  kit::JSON two_steps = FakeModelBody(fake_->base_url());
  two_steps["max_steps"] = 2;
  std::string limited_model = PostModel(two_steps);
  const std::string limited = Marker("steps");
  NextStepRuns("s1", {{"command", LeaveDescendants(limited) + "; sleep 300"}, {"background", true}});
  NextStepRuns("s2", {{"command", "true"}});
  Ask(limited_model);
  ASSERT_TRUE(Left(limited));
  EXPECT_TRUE(AllGone(limited));

  // The instance is deleted while its command runs.
  const std::string deleted = Marker("delete");
  std::string d = RunCommand(LeaveDescendants(deleted) + "; sleep 300", {{"timeout_ms", 600000}});
  ASSERT_TRUE(Left(deleted));
  auto [dst, dbody] = Call("DELETE", "/api/instances/" + d);
  EXPECT_EQ(dst, 200) << dbody.dump();
  EXPECT_TRUE(AllGone(deleted));

  EXPECT_TRUE(NoZombie());
}

TEST_F(Descendants, EndWithTheirMCPServerAndWithTheServer) {
  const std::string removed = Marker("mcp-delete");
  std::string id = AddLeavingMCP("leaver", removed);
  ASSERT_TRUE(Left(removed));
  auto [st, body] = Call("DELETE", "/api/mcp/" + id);
  EXPECT_EQ(st, 200) << body.dump();
  EXPECT_TRUE(AllGone(removed));
  EXPECT_TRUE(NoZombie());

  // The server stops with SIGTERM while a stdio server and a command run.
  const std::string mcp = Marker("mcp-term");
  AddLeavingMCP("leaver2", mcp);
  const std::string cmd = Marker("cmd-term");
  RunCommand(LeaveDescendants(cmd) + "; sleep 300", {{"timeout_ms", 600000}});
  ASSERT_TRUE(Left(mcp));
  ASSERT_TRUE(Left(cmd));
  auto status = Terminate();
  ASSERT_TRUE(status.has_value()) << child_->Output();
  EXPECT_EQ(*status, 0) << child_->Output();
  EXPECT_TRUE(AllGone(mcp));
  EXPECT_TRUE(AllGone(cmd));
  child_.reset();

  // Killed outright, the server still takes them with it: each keeper sees
  // the server go.
  Start();
  const std::string killed = Marker("kill");
  fake_->SetFallback(nullptr);
  RunCommand(LeaveDescendants(killed) + "; sleep 300", {{"timeout_ms", 600000}});
  ASSERT_TRUE(Left(killed));
  child_->Signal(SIGKILL);
  ASSERT_TRUE(child_->Wait(std::chrono::seconds(30)).has_value());
  EXPECT_TRUE(AllGone(killed));
}

}  // namespace
}  // namespace cmd::server
