// The MCP server routes. Header and environment values leave masked, and a
// masked value sent back keeps the stored one.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::tool::mcp {
class ServerAdmin;
}

namespace harness::handler {

class MCPServers {
 public:
  explicit MCPServers(std::shared_ptr<tool::mcp::ServerAdmin> mcps) : mcps_(std::move(mcps)) {}

  void ListMCP(internal::httpx::Exchange& ex);      // GET /mcp
  void CreateMCP(internal::httpx::Exchange& ex);    // POST /mcp
  void SetMCPScope(internal::httpx::Exchange& ex);  // PUT /mcp/:id/scope
  void UpdateMCP(internal::httpx::Exchange& ex);    // PUT /mcp/:id
  void DeleteMCP(internal::httpx::Exchange& ex);    // DELETE /mcp/:id

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<MCPServers> h);

 private:
  const std::shared_ptr<tool::mcp::ServerAdmin> mcps_;
};

}  // namespace harness::handler
