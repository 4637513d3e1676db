// MCP server configurations: ServerSpec, one connectable server, and the
// reader of the pasted "mcpServers" document that makes them. Entries that
// launch the mcp-remote package become direct connections to its URL.
// validateSpec is the gate before every connect. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace harness::tool::mcp {

inline constexpr char kTransportStdio[] = "stdio";
inline constexpr char kTransportHTTP[] = "http";
inline constexpr char kTransportSSE[] = "sse";

struct ServerSpec {
  std::string Name;
  std::string Command;            // stdio only
  std::vector<std::string> Args;  // stdio only
  std::vector<std::string> Env;   // "NAME=value" entries
  std::string URL;                // http and sse only
  std::map<std::string, std::string> Headers;  // http and sse only
  std::string Transport;          // "stdio", "http" or "sse"
  friend bool operator==(const ServerSpec&, const ServerSpec&) = default;
};

// One server per member of "mcpServers", in no promised order; all or nothing.
kit::Result<std::vector<ServerSpec>> ParseCursorJSON(std::string_view document);

kit::Status validateSpec(const ServerSpec& spec);

// Helpers of the reader, exposed for their tests.
kit::Result<std::string> normalizeTransport(std::string_view text);
bool isMCPRemotePackage(std::string_view word);
bool looksLikeMCPRemote(std::string_view command, const std::vector<std::string>& args);

}  // namespace harness::tool::mcp
