// Configured MCP servers with their last listed tools. Header values and
// environment values are sealed at rest and given back in clear; rows stored
// in clear by an earlier build still read. Implementations are thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/listing.h"
#include "kit/timefmt.h"

namespace harness::persist {

// The scope a server with a blank one has.
inline constexpr char kMCPScopeGlobal[] = "global";

struct MCPTool {
  std::string name;         // name in the tool registry
  std::string remote_name;  // name on the server; "" is left out of the JSON
  std::string description;
  std::string parameters;  // input schema as JSON text; "" is left out
  bool enabled = false;
};

struct MCPServer {
  std::string id;
  std::string name;     // unique; the source of its tools' name prefix
  std::string command;  // program of a "stdio" server
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" entries
  std::string url;               // endpoint of an "http" or "sse" server
  std::map<std::string, std::string> headers;
  std::string transport;  // "stdio", "http" or "sse"
  std::string scope;      // "global" (also for "") or "subagent"
  std::string source;     // "app" or "system"
  bool connected = false;
  std::vector<MCPTool> tools;
  kit::Time created_at;
  kit::Time updated_at;
  // Set by List on a row that did not read (its stored lists or secrets):
  // only its id, name, transport, scope and source are known, it holds no
  // secret and is not connected.
  std::optional<kit::Refusal> refused;
};

class MCPRepository {
 public:
  virtual ~MCPRepository() = default;
  virtual kit::Status Create(const kit::Context& ctx, const MCPServer& s) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<MCPServer> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<MCPServer> GetByName(const kit::Context& ctx, std::string_view name) = 0;
  // Newest updated_at first; a row that does not read is listed with its
  // refusal, never in place of the others.
  virtual kit::Result<std::vector<MCPServer>> List(const kit::Context& ctx) = 0;
  virtual kit::Status Update(const kit::Context& ctx, const MCPServer& s) = 0;
};

}  // namespace harness::persist
