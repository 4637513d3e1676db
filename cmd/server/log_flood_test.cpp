// End-to-end: stdio MCP servers that write lines that are not JSON to their
// standard output, against the server binary. The log (standard error and
// the data folder's log file) stays small, a banner still works, and a
// server that never speaks JSON-RPC fails its connect with an error that
// says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/server/devserver_test.h"
#include "kit/json.h"
#include "testing/mcppeers/peers.h"

namespace cmd::server {
namespace {

namespace fs = std::filesystem;
namespace peers = testing::mcppeers;
using namespace std::chrono_literals;

const std::string kFloodToken = "9a8b7c6d5e4f30219a8b7c6d5e4f30219a8b7c6d5e4f30219a8b7c6d5e4f3021";

// The data folder's log: the file and the ones it rotated into.
constexpr char kLogName[] = "halvora.log";
constexpr uint64_t kLogCap = 3 * (10u << 20);

class LogFlood : public DevServerTest {
 protected:
  LogFlood() : DevServerTest(kFloodToken) {}

  // Bytes of every log file of the data folder.
  uint64_t FolderLogBytes() const {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_, ec)) {
      if (e.path().filename().string().rfind(kLogName, 0) == 0 && e.is_regular_file()) total += e.file_size();
    }
    return total;
  }
  std::string FolderLog() const {
    std::ifstream f(data_ + "/" + kLogName);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  static kit::JSON Peer(const std::string& lines) {
    return {{"command", peers::Node()}, {"args", {peers::PeerFile("junk_server.mjs"), lines}}};
  }
  // Adds the server; the answer may take the whole connect deadline.
  std::pair<int, kit::JSON> Add(const std::string& name, const std::string& lines) {
    testing::httptest::RequestSpec spec{"POST", "/api/mcp", {{"Authorization", "Bearer " + token_}},
                                        kit::Dump(kit::JSON{{"mcpServers", {{name, Peer(lines)}}}})};
    spec.headers.emplace_back("Content-Type", "application/json");
    spec.timeout_ms = 180000;
    auto r = testing::httptest::Do(port_, spec);
    auto parsed = kit::ParseJSON(r.body);
    return {r.status, parsed && parsed->is_object() ? *parsed : kit::JSON::object()};
  }
};

// A server that prints nothing but junk is given the whole connect deadline
// of 45 s; meanwhile a banner and a long flood before JSON both connect.
TEST_F(LogFlood, JunkOnStdoutLeavesTheLogSmallAndOnlyAPeerWithoutJSONRPCFails) {
  ASSERT_FALSE(peers::Node().empty());
  Start();
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t stderr_before = child_->OutputSize();
  const uint64_t folder_before = FolderLogBytes();

  std::pair<int, kit::JSON> junk;
  std::thread forever([&] { junk = Add("junk", "forever"); });
  // The flood has begun before the other servers start.
  EXPECT_TRUE(child_->WaitForOutput("skip line that is not json", 60s));

  struct Case {
    std::string name, lines;
  } cases[] = {{"banner", "3"}, {"chatty", "500000"}};
  for (const auto& c : cases) {
    auto [st, added] = Add(c.name, c.lines);
    ASSERT_EQ(st, 200) << c.name << ": " << added.dump();
    EXPECT_EQ(added["items"][0]["connected"], true) << c.name << ": " << added.dump();
    EXPECT_EQ(added["items"][0]["tools"].size(), 1u) << c.name << ": " << added.dump();
  }
  forever.join();

  // The peer that never spoke JSON-RPC fails with an error that says so.
  EXPECT_EQ(junk.first, 400) << junk.second.dump();
  std::string error = junk.second.value("error", "");
  EXPECT_NE(error.find("initialize mcp server junk"), std::string::npos) << error;
  EXPECT_NE(error.find("printed no JSON-RPC message within the initialize deadline"), std::string::npos) << error;
  EXPECT_TRUE(ListedMCPServer(port_, token_, "junk").is_null());

  const uint64_t stderr_grew = child_->OutputSize() - stderr_before;
  const uint64_t folder_grew = FolderLogBytes() - folder_before;
  std::cout << "log growth over the flood: standard error " << stderr_grew << " bytes, data folder log "
            << folder_grew << " bytes\n";
  EXPECT_LT(stderr_grew, 256u << 10);
  EXPECT_LT(folder_grew, 256u << 10);
  EXPECT_LE(FolderLogBytes(), kLogCap);

  // The count of the flood is said a minute after it was limited, at the
  // next line of the log.
  EXPECT_TRUE(WaitUntil(
      [&] {
        (void)Call("GET", "/api/health");
        return FolderLog().find("log: skipped ") != std::string::npos;
      },
      120s));
  // The lines of the other servers were not hidden by the flood.
  std::string log = FolderLog();
  EXPECT_NE(log.find("mcp stdio banner: skip line that is not json"), std::string::npos) << log;
  EXPECT_NE(log.find("mcp stdio junk: skip line that is not json"), std::string::npos) << log;
  EXPECT_NE(log.find("Server running at"), std::string::npos) << log;
}

}  // namespace
}  // namespace cmd::server
