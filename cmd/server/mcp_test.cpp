// End-to-end: MCP servers with the release server binary, the reference MCP
// server and a fake model endpoint, all on 127.0.0.1.
#include <gtest/gtest.h>

#include "cmd/server/devserver_test.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <signal.h>
#include <thread>

#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/mcppeers/peers.h"
#include "testing/wait/wait.h"

namespace {

using ::testing::wait::WaitUntil;

using namespace std::chrono_literals;
namespace fm = testing::fakemodel;
namespace ht = testing::httptest;
namespace peers = testing::mcppeers;

const std::string kMCPBinaryToken = "0f1e2d3c4b5a69780f1e2d3c4b5a69780f1e2d3c4b5a69780f1e2d3c4b5a6978";
// Given to the server through its environment so that a test can look for this very value in the
// environment of a child process.
const std::string kMCPBinarySignSecret = "sign-secret-of-the-server";

// The pids of the server's descendants whose command line holds part: a
// stdio server runs below the keeper of its process tree.
std::vector<int> ChildrenOf(pid_t parent, const std::string& part) {
  // Both maps are filled in one pass over /proc, and the ancestry is worked out afterwards from
  // them alone.
  std::map<int, int> ppid_of;
  std::map<int, std::string> cmdline_of;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Process entries in /proc are named by their pid; other entries start with a letter.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are read from after the last one: "12 (a) b) S 7" gives state S and parent 7. A process that
    // ended since the listing leaves an empty line and is skipped.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    // A zombie has ended and only waits to be reaped, so it does not count as a running child.
    if (state == 'Z') continue;
    std::ifstream cmd(e.path() / "cmdline");
    ppid_of[std::stoi(name)] = ppid;
    cmdline_of[std::stoi(name)] = std::string((std::istreambuf_iterator<char>(cmd)), {});
  }
  std::vector<int> out;
  for (const auto& [pid, cmdline] : cmdline_of) {
    if (cmdline.find(part) == std::string::npos) continue;
    int up = ppid_of[pid];
    // Climbs at most four steps from the direct parent, so a process up to five levels below is
    // found. With server 10, keeper 20 and child 30, up starts at 20 and becomes 10 after one
    // step. Pid 1, or an ancestor that is not in the map, ends the climb.
    for (int depth = 0; depth < 4 && up > 1 && up != parent; ++depth) up = ppid_of.contains(up) ? ppid_of[up] : 0;
    if (up == parent) out.push_back(pid);
  }
  return out;
}

// The kernel separates the entries with NUL bytes. Turning these into newlines and putting one in
// front lets a caller match a whole entry, the first included, as "\nNAME=value\n". A file that
// cannot be read gives a lone newline, so a check that something is absent needs one beside it
// that something is present.
std::string EnvironOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ");
  std::string env((std::istreambuf_iterator<char>(f)), {});
  std::replace(env.begin(), env.end(), '\0', '\n');
  return "\n" + env;
}

// Each test gets its own directory, server process and fake model. The directory and server_env
// outlive a StopServer and StartServer pair, which is what lets a test look at state kept over a
// restart.
class MCPBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd::server::DevServerFiles files = cmd::server::PrepareDevServer(kMCPBinaryToken);
    dir = files.dir;
    ASSERT_FALSE(dir.empty());
    bin = files.bin;
    ASSERT_FALSE(bin.empty());
    port = files.port;
    server_env = files.env;
    server_env["GIN_MODE"] = "release";
    server_env["API_SIGN_SECRET"] = kMCPBinarySignSecret;
    StartServer();
    auto model = fm::Server::Start();
    ASSERT_TRUE(model);
    fake = std::move(*model);
  }
  void TearDown() override {
    // The server goes first, since it may still be using the fake model and the directory. The
    // fake may be null here, because TearDown also runs when SetUp stopped early.
    child.reset();
    if (fake) fake->Stop();
    std::filesystem::remove_all(dir);
  }

  void StartServer() {
    child = std::make_unique<ht::Child>(std::vector<std::string>{bin}, server_env, dir);
    // The start is awaited in two stages: the line in the output, then a health request that is
    // answered with 200. The child's output is added to a failure message.
    ASSERT_TRUE(child->WaitForOutput("Server running at", cmd::server::kServerStartWait)) << child->Output();
    ASSERT_TRUE(WaitUntil([&] { return Call("GET", "/api/health").first == 200; })) << child->Output();
  }
  void StopServer() {
    child->Signal(SIGTERM);
    // Only the exit within 30 seconds is required; the exit status is not looked at.
    ASSERT_TRUE(child->Wait(30s).has_value());
    child.reset();
  }

  std::pair<int, kit::JSON> Raw(const std::string& method, const std::string& target, const std::string& body) {
    ht::RequestSpec spec{method, target, {{"Authorization", "Bearer " + kMCPBinaryToken}}, body};
    if (!body.empty()) spec.headers.emplace_back("Content-Type", "application/json");
    auto r = ht::Do(port, spec);
    auto parsed = kit::ParseJSON(r.body);
    // A reply that is not JSON is returned as a JSON string holding the raw text, so it still
    // shows up in a failure message.
    return {r.status, parsed ? *parsed : kit::JSON(r.body)};
  }
  // A null pointer means no body, and Raw then leaves out the Content-Type header too.
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target, const kit::JSON* body = nullptr) {
    return Raw(method, target, body ? kit::Dump(*body) : "");
  }
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target, const kit::JSON& body) {
    return Call(method, target, &body);
  }

  // A new instance in a fresh workspace whose model is the fake; its id.
  std::string NewInstance() {
    auto [mst, model] = Call("POST", "/api/models", cmd::server::FakeModelBody(fake->base_url()));
    EXPECT_EQ(mst, 200) << model.dump();
    std::string workspace = dir + "/ws";
    std::filesystem::create_directories(workspace);
    auto [ist, inst] = Call("POST", "/api/instances", kit::JSON{{"workspace", workspace}, {"model_id", model["id"]}});
    EXPECT_EQ(ist, 200) << inst.dump();
    return inst.value("id", "");
  }

  // Sends a message and waits until the run has ended; its final status.
  kit::JSON RunToTheEnd(const std::string& id, const std::string& message) {
    auto [sst, sent] = Call("POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", message}});
    // The 202 only says that the message was accepted. The run goes on afterwards, so its status
    // has to be polled.
    EXPECT_EQ(sst, 202) << sent.dump();
    auto status = [&] { return Call("GET", "/api/instances/" + id).second["instance"]["status"]; };
    // A failed run ends the wait as well, so that the caller sees "failed" at once and not a
    // timeout.
    EXPECT_TRUE(WaitUntil([&] { return status() == "completed" || status() == "failed"; })) << status();
    return status();
  }

  // The stored server of that name, as GET /api/mcp shows it.
  kit::JSON Listed(const std::string& name) { return cmd::server::ListedMCPServer(port, kMCPBinaryToken, name); }

  std::string dir, bin;
  uint16_t port = 0;
  std::map<std::string, std::string> server_env;
  std::unique_ptr<ht::Child> child;
  std::unique_ptr<fm::Server> fake;
};

kit::JSON StdioEntry(const kit::JSON& env) {
  auto cmd = peers::StdioCommand();
  return {{"command", cmd[0]}, {"args", {cmd[1], cmd[2]}}, {"env", env}};
}

// One long scenario on one server: the numbered steps build on each other, and the server added in
// step 1 is activated, restored after a restart and finally deleted by the id kept from its first
// reply.
TEST_F(MCPBinary, StdioServerIsAddedActivatedCalledRestoredAndDeleted) {
  ASSERT_FALSE(peers::Node().empty());
  // 1. A stdio server with one environment entry.
  kit::JSON doc = {{"mcpServers", {{"everything", StdioEntry({{"FOO", "bar"}})}}}};
  auto [ast, added] = Call("POST", "/api/mcp", doc);
  ASSERT_EQ(ast, 200) << added.dump();
  kit::JSON view = added["items"][0];
  EXPECT_EQ(view["connected"], true);
  // The reply names the variable but masks its value; the real value is looked for in the child's
  // environment below.
  EXPECT_EQ(view["env"], kit::JSON::array({"FOO=********"}));
  ASSERT_FALSE(view["tools"].empty());
  std::string tiny;
  for (const auto& t : view["tools"]) {
    EXPECT_EQ(t["enabled"], false);
    EXPECT_EQ(t["description"].get<std::string>().rfind("【MCP:everything】", 0), 0u) << t.dump();
    // The image tool's full name is taken from the reply, so the scripted model call below uses
    // the name the server gave it.
    if (t["name"].get<std::string>().find("tiny-image") != std::string::npos) tiny = t["name"];
  }
  ASSERT_FALSE(tiny.empty()) << view.dump();
  std::string server_id = view["id"];

  // The child has its entry and none of the server's secrets.
  auto kids = ChildrenOf(child->pid(), "stdio");
  ASSERT_EQ(kids.size(), 1u);
  std::string env = EnvironOf(kids[0]);
  // This also proves that the environment could be read, without which the absence checks after it
  // would pass on nothing.
  EXPECT_NE(env.find("\nFOO=bar\n"), std::string::npos);
  EXPECT_EQ(env.find("LOCAL_API_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find("API_SIGN_SECRET"), std::string::npos);
  EXPECT_EQ(env.find(kMCPBinarySignSecret), std::string::npos);

  // 2. The model activates the server and calls two of its tools.
  std::string id = NewInstance();
  ASSERT_FALSE(id.empty());
  fake->Enqueue(fm::chat::Answer("c1", {}, {{"call_act", "ActivateMCP", R"({"name":"everything"})"}}));
  // The queued answers are used up in order, one for each model request: activation, then two tool
  // calls, then the closing text. So requests[1] is the first after the activation, and
  // requests[2] carries the results of both tools.
  fake->Enqueue(fm::chat::Answer(
      "c2", {}, {{"call_echo", "everything__echo", R"({"message":"<a>&"})"}, {"call_img", tiny, ""}}));
  fake->Enqueue(fm::chat::Answer("c3", {"done"}));
  EXPECT_EQ(RunToTheEnd(id, "use the tools"), "completed");
  auto requests = fake->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("\"everything__echo\""), std::string::npos);  // offered once activated
  const std::string& last = requests[2].body;
  EXPECT_NE(last.find("\\\\u003ca\\\\u003e\\\\u0026"), std::string::npos) << last.substr(0, 4000);
  EXPECT_NE(last.find("image/png"), std::string::npos) << last.substr(0, 4000);
  EXPECT_EQ(last.find("execute:"), std::string::npos) << last.substr(0, 4000);
  EXPECT_EQ(last.find("call: "), std::string::npos) << last.substr(0, 4000);

  kit::JSON stored = Listed("everything");
  // The tools were listed as disabled when the server was added; activating it has enabled all of
  // them in the stored state.
  for (const auto& t : stored["tools"]) EXPECT_EQ(t["enabled"], true) << t.dump();

  // 3. The enabled states survive a restart.
  int old_child = ChildrenOf(child->pid(), "stdio").at(0);
  StopServer();
  // The shutdown closed the catalogue, and with it the child.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(old_child, 0) != 0; }, 10s));
  StartServer();
  // The list is polled because a healthy server may not have reconnected its stored servers yet.
  ASSERT_TRUE(WaitUntil([&] {
    kit::JSON s = Listed("everything");
    return !s.is_null() && s["connected"] == true && ChildrenOf(child->pid(), "stdio").size() == 1;
  }));
  kit::JSON restored = Listed("everything");
  ASSERT_FALSE(restored["tools"].empty());
  for (const auto& t : restored["tools"]) EXPECT_EQ(t["enabled"], true) << t.dump();

  // 4. An import with one unreachable server leaves nothing of it.
  kit::JSON mixed = {{"mcpServers", {{"good", StdioEntry(kit::JSON::object())}, {"zbad", {{"url", "http://127.0.0.1:1/mcp"}}}}}};
  // One entry is a working stdio server and the other has a URL that does not answer. The import
  // is refused as a whole, so the working one must not stay either.
  auto [mixst, mixres] = Call("POST", "/api/mcp", mixed);
  EXPECT_EQ(mixst, 400) << mixres.dump();
  EXPECT_TRUE(Listed("good").is_null());
  EXPECT_TRUE(Listed("zbad").is_null());
  // The child of "good" may take a moment to end. The one that remains belongs to "everything".
  EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(child->pid(), "stdio").size() == 1; }, 10s));

  // 5. Remote servers over streamable HTTP and SSE.
  kit::JSON remote = {{"mcpServers",
                       {{"h", {{"url", peers::SharedURL("streamableHttp")}}},
                        {"s", {{"url", peers::SharedURL("sse")}, {"type", "sse"}}}}}};
  auto [rst, rres] = Call("POST", "/api/mcp", remote);
  ASSERT_EQ(rst, 200) << rres.dump();
  // The entry "h" has no type and is reached over streamable HTTP; the SSE entry has to state its
  // type.
  ASSERT_EQ(rres["items"].size(), 2u);
  for (const auto& s : rres["items"]) EXPECT_EQ(s["connected"], true) << s.dump();

  // 6. Deleting the stdio server ends its child.
  auto [dst, deleted] = Call("DELETE", "/api/mcp/" + server_id);
  EXPECT_EQ(dst, 200) << deleted.dump();
  // Checked without waiting, unlike after the refused import: once the delete is answered, the
  // child must already have ended.
  EXPECT_TRUE(ChildrenOf(child->pid(), "stdio").empty());
  EXPECT_TRUE(Listed("everything").is_null());
}

// A result far over the cut on tool output (a gzip of text that does not
// compress, as a resource) still reaches the model as one JSON array.
TEST_F(MCPBinary, ResultOverTheOutputCutReachesTheModelAsJSON) {
  ASSERT_FALSE(peers::Node().empty());
  kit::JSON doc = {{"mcpServers", {{"everything", StdioEntry(kit::JSON::object())}}}};
  auto [ast, added] = Call("POST", "/api/mcp", doc);
  ASSERT_EQ(ast, 200) << added.dump();
  std::string id = NewInstance();
  ASSERT_FALSE(id.empty());

  // The constant seed gives the same text on each run. With 62 letters a character holds just
  // under 6 bits, so 60000 of them cannot shrink much below 44,600 bytes.
  std::mt19937 random(58);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  for (int i = 0; i < 60000; ++i) text += letters[random() % letters.size()];
  kit::JSON args = {{"name", "noise.gz"}, {"data", "data:text/plain," + text}, {"outputType", "resource"}};
  fake->Enqueue(fm::chat::Answer("c1", {}, {{"call_act", "ActivateMCP", R"({"name":"everything"})"}}));
  // The whole text travels as a data URL in the arguments, so the tool needs no outside address to
  // fetch from.
  fake->Enqueue(fm::chat::Answer("c2", {}, {{"call_gz", "everything__gzip-file-as-resource", args.dump()}}));
  fake->Enqueue(fm::chat::Answer("c3", {"done"}));
  EXPECT_EQ(RunToTheEnd(id, "compress it"), "completed");

  auto requests = fake->Requests();
  ASSERT_EQ(requests.size(), 3u);
  auto body = kit::ParseJSON(requests[2].body);
  ASSERT_TRUE(body) << requests[2].body.substr(0, 2000);
  std::string output;
  // The tool result is found by its call id, which keeps the check independent of its place among
  // the messages.
  for (const auto& m : (*body)["messages"]) {
    if (m.value("tool_call_id", "") == "call_gz") output = m.value("content", "");
  }
  ASSERT_FALSE(output.empty()) << requests[2].body.substr(0, 2000);
  auto items = kit::ParseJSON(output);
  // A plain cut in the middle of the array would fail to parse here. Both ends of the output are
  // printed to show where it broke.
  ASSERT_TRUE(items) << output.substr(0, 300) << " ... " << output.substr(output.size() - 300);
  ASSERT_TRUE(items->is_array() && items->size() == 1) << output.substr(0, 300);
  std::string note = (*items)[0].value("text", "");
  // Only the start of the note is compared. The binary content is replaced by a text that gives
  // its type.
  EXPECT_EQ(note.rfind("[resource left out: application/gzip, ", 0), 0u) << note;
}

}  // namespace
