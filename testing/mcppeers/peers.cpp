/*
 * Starts Node programs as child processes and hands out their loopback URLs. HTTPPeer keeps the
 * command line and port in Impl, whose Run launches the child and waits for it to name its port,
 * and whose Stop ends and reaps it. The constructor tries a new port on each attempt, whereas
 * Restart reuses the stored one so that the URL stays valid. An empty url_ marks a peer that never
 * came up, and SharedURL relies on that to replace it.
 */
#include "testing/mcppeers/peers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "testing/httptest/process.h"

namespace testing::mcppeers {

namespace fs = std::filesystem;

namespace {

std::string PeersDir() { return MCPPEERS_DIR; }

// Child passes on nothing of the test's own environment, so the variables node needs are copied
// here; one that is unset is left out rather than set to empty.
std::map<std::string, std::string> PeerEnv(uint16_t port) {
  std::map<std::string, std::string> env;
  for (const char* k : {"PATH", "HOME", "TMPDIR", "LANG"}) {
    if (const char* v = std::getenv(k)) env[k] = v;
  }
  env["PORT"] = std::to_string(port);
  return env;
}

}  // namespace

std::string Node() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / "node";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  ADD_FAILURE() << "node is not on PATH (install nodejs, see scripts/deps/mcp.txt)";
  return "";
}

std::string EverythingScript() {
  fs::path p = fs::path(PeersDir()) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(p)) {
    ADD_FAILURE() << p << " is missing: run scripts/bootstrap (npm ci in testing/mcppeers)";
    return "";
  }
  return p.string();
}

std::string PeerFile(const std::string& name) { return (fs::path(PeersDir()) / name).string(); }

std::vector<std::string> StdioCommand() { return {Node(), EverythingScript(), "stdio"}; }

struct HTTPPeer::Impl {
  std::vector<std::string> argv;
  uint16_t port = 0;
  std::unique_ptr<testing::httptest::Child> child;

  bool Run() {
    child = std::make_unique<testing::httptest::Child>(argv, PeerEnv(port), PeersDir());
    // A bind error can name the port as well, so seeing the number is not enough: the output must
    // also be free of both "in use" messages.
    if (child->WaitForOutput(std::to_string(port), std::chrono::seconds(60)) &&
        child->Output().find("already in use") == std::string::npos &&
        child->Output().find("EADDRINUSE") == std::string::npos) {
      return true;
    }
    // Ends and reaps the failed child, so that a further attempt starts with none.
    Stop(SIGKILL);
    return false;
  }
  void Stop(int sig) {
    if (!child) return;
    child->Signal(sig);
    // A child that ignores the first signal for 5 seconds is killed. The reset then also removes
    // its log file, so output must be read before Stop.
    if (!child->Wait(std::chrono::seconds(5))) {
      child->Signal(SIGKILL);
      child->Wait(std::chrono::seconds(5));
    }
    child.reset();
  }
};

HTTPPeer::HTTPPeer(const std::string& transport)
    : HTTPPeer({EverythingScript(), transport}, transport == "sse" ? "/sse" : "/mcp") {}

std::unique_ptr<HTTPPeer> HTTPPeer::Script(const std::string& name) {
  // The constructor is private, which make_unique could not reach.
  return std::unique_ptr<HTTPPeer>(new HTTPPeer({PeerFile(name)}, "/mcp"));
}

HTTPPeer::HTTPPeer(std::vector<std::string> args, std::string path) : impl_(std::make_unique<Impl>()) {
  std::string node = Node();
  // Node and EverythingScript have already reported the failure, so this returns without adding
  // another.
  if (node.empty() || args.front().empty()) return;
  impl_->argv = {node, "--import", "file://" + PeerFile("loopback.mjs")};
  impl_->argv.insert(impl_->argv.end(), args.begin(), args.end());
  for (int attempt = 0; attempt < 3 && url_.empty(); ++attempt) {
    impl_->port = testing::httptest::FreePort();
    if (!impl_->Run()) continue;
    base_ = "http://127.0.0.1:" + std::to_string(impl_->port);
    url_ = base_ + path;
  }
  if (url_.empty()) ADD_FAILURE() << "the MCP peer " << args.back() << " did not start";
}

HTTPPeer::~HTTPPeer() { impl_->Stop(SIGTERM); }

void HTTPPeer::Kill() { impl_->Stop(SIGKILL); }

bool HTTPPeer::Restart() {
  impl_->Stop(SIGKILL);
  // The port may still be settling after the kill; a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (impl_->Run()) return true;
  }
  ADD_FAILURE() << "the MCP peer did not start again on port " << impl_->port;
  return false;
}

std::string SharedURL(const std::string& transport) {
  static std::mutex mu;
  // Ended by the program's exit: the destructors run at static teardown.
  static std::map<std::string, std::unique_ptr<HTTPPeer>> peers;
  // Held while a peer starts, so threads asking at the same time wait for it instead of starting a
  // second one.
  std::lock_guard lock(mu);
  auto& peer = peers[transport];
  if (!peer || peer->url().empty()) peer = std::make_unique<HTTPPeer>(transport);
  return peer->url();
}

}  // namespace testing::mcppeers
