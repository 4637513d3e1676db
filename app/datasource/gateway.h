// The datasource catalogue's way to the MCP servers behind its datasources:
// the Gateway interface and its records. The MCP gateway adapter of the
// server's composition implements it over the MCP server manager.
// Implementations are called from many request threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace app::datasource {

// A Gateway reports a server that is not stored with this error (or one
// that wraps it).
extern const kit::Error ErrGatewayServerNotFound;  // "mcp server not found"

// The MCP server a datasource needs.
struct Spec {
  std::string Name;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Transport;
};

struct ToolInfo {
  std::string Name;
  std::string Description;
  bool Enabled = false;
  friend bool operator==(const ToolInfo&, const ToolInfo&) = default;
};

// An MCP server as the gateway reports it.
struct Link {
  std::string ID;
  std::string Name;
  std::string URL;
  std::map<std::string, std::string> Headers;  // never absent
  bool Connected = false;
  std::vector<ToolInfo> Tools;
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual kit::Result<std::vector<Link>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<Link> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<Link> GetByName(const kit::Context& ctx, std::string_view name) = 0;
  virtual kit::Result<Link> Add(const kit::Context& ctx, const Spec& spec) = 0;
  virtual kit::Result<Link> Update(const kit::Context& ctx, std::string_view id, const Spec& spec) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
};

}  // namespace app::datasource
