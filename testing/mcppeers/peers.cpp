#include "testing/mcppeers/peers.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  std::unique_ptr<testing::httptest::Child> child;
};

HTTPPeer::HTTPPeer(const std::string& transport) : impl_(std::make_unique<Impl>()) {
  std::string node = Node(), script = EverythingScript();
  if (node.empty() || script.empty()) return;
  for (int attempt = 0; attempt < 3 && url_.empty(); ++attempt) {
    uint16_t port = testing::httptest::FreePort();
    std::string preload = "file://" + PeerFile("loopback.mjs");
    impl_->child = std::make_unique<testing::httptest::Child>(
        std::vector<std::string>{node, "--import", preload, script, transport}, PeerEnv(port), PeersDir());
    if (!impl_->child->WaitForOutput(std::to_string(port), std::chrono::seconds(60)) ||
        impl_->child->Output().find("already in use") != std::string::npos) {
      impl_->child.reset();
      continue;
    }
    base_ = "http://127.0.0.1:" + std::to_string(port);
    url_ = base_ + (transport == "sse" ? "/sse" : "/mcp");
  }
  if (url_.empty()) ADD_FAILURE() << "the reference server did not start its " << transport << " transport";
}

HTTPPeer::~HTTPPeer() {
  if (impl_->child) {
    impl_->child->Signal(SIGTERM);
    if (!impl_->child->Wait(std::chrono::seconds(5))) {
      impl_->child->Signal(SIGKILL);
      impl_->child->Wait(std::chrono::seconds(5));
    }
  }
}

std::string SharedURL(const std::string& transport) {
  static std::mutex mu;
  // Ended by the program's exit: the destructors run at static teardown.
  static std::map<std::string, std::unique_ptr<HTTPPeer>> peers;
  std::lock_guard lock(mu);
  auto& peer = peers[transport];
  if (!peer || peer->url().empty()) peer = std::make_unique<HTTPPeer>(transport);
  return peer->url();
}

}  // namespace testing::mcppeers
