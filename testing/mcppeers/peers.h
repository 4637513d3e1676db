// The MCP reference server for tests: @modelcontextprotocol/server-everything
// from this folder's node_modules, run by the node on PATH. Over stdio the
// test starts it itself (StdioCommand); its HTTP transports run as shared
// peers, one per transport and test program, bound to 127.0.0.1 by our
// loopback preload. A missing node or package fails the calling test.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testing::mcppeers {

// Absolute path of node; empty (and a failed test) when there is none.
std::string Node();
// Absolute path of the reference server's entry script; empty (and a
// failed test) when the package is not installed.
std::string EverythingScript();
// Absolute path of a file in this folder (the benchmark's client script).
std::string PeerFile(const std::string& name);
// node, the script and "stdio".
std::vector<std::string> StdioCommand();

// The URL of the shared peer of a transport ("streamableHttp": .../mcp,
// "sse": .../sse), started on first use and ended when the program exits.
// Empty (and a failed test) when it cannot start.
std::string SharedURL(const std::string& transport);

// A peer of its own, for tests that end or disturb it.
class HTTPPeer {
 public:
  explicit HTTPPeer(const std::string& transport);
  // A script of this folder that serves streamable HTTP at /mcp on the port
  // in PORT and names that port once it listens.
  static std::unique_ptr<HTTPPeer> Script(const std::string& name);
  ~HTTPPeer();
  HTTPPeer(const HTTPPeer&) = delete;
  HTTPPeer& operator=(const HTTPPeer&) = delete;
  const std::string& url() const { return url_; }
  const std::string& base() const { return base_; }

  // Ends the server at once (SIGKILL), as a crash would.
  void Kill();
  // Starts it again on the same port; false (and a failed test) when it
  // does not come up.
  bool Restart();

 private:
  HTTPPeer(std::vector<std::string> args, std::string path);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string url_, base_;
};

}  // namespace testing::mcppeers
