// What the MCP server manager hands out: Item, a stored server with its live
// connection state and tools, and the interfaces through which the agent
// tools (MCPControl) and the HTTP routes (ServerAdmin) reach the manager.
// Items are plain values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/persist/mcp.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::mcp {

inline constexpr const auto& kScopeGlobal = persist::kMCPScopeGlobal;
inline constexpr char kScopeSubagent[] = "subagent";

struct ToolInfo {
  std::string Name;  // bridge tool name
  std::string Description;
  bool Enabled = false;
  friend bool operator==(const ToolInfo&, const ToolInfo&) = default;
};

// The stored row, and beside it what callers read: whether the server is
// live in this process, and its tools (live ones while connected, else the
// stored states).
struct Item {
  persist::MCPServer Server;
  bool Connected = false;
  std::vector<ToolInfo> Tools;
};

// What the agent tools use of the manager.
class MCPControl {
 public:
  virtual ~MCPControl() = default;
  virtual kit::Result<std::vector<Item>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<Item> Connect(const kit::Context& ctx, std::string_view mcp_id, std::string_view name) = 0;
  virtual kit::Result<Item> Activate(const kit::Context& ctx, std::string_view mcp_id, std::string_view name,
                                     const std::vector<std::string>& tool_names) = 0;
};

// What the HTTP routes use of the manager.
class ServerAdmin {
 public:
  virtual ~ServerAdmin() = default;
  virtual kit::Result<std::vector<Item>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<Item> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<std::vector<Item>> ImportJSON(const kit::Context& ctx, std::string_view body,
                                                    std::string_view scope) = 0;
  virtual kit::Result<Item> UpdateJSON(const kit::Context& ctx, std::string_view id, std::string_view body) = 0;
  virtual kit::Result<Item> SetScope(const kit::Context& ctx, std::string_view id, std::string_view scope) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  // Records a tool's new enabled flag with the server that owns the tool; a
  // tool of no MCP server is left alone.
  virtual kit::Status SetToolEnabled(const kit::Context& ctx, std::string_view tool_name, bool enabled) = 0;
};

}  // namespace harness::tool::mcp
