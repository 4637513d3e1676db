// The tool preference routes. An MCP server keeps the flags of its own tools
// in its record, so a changed flag is handed on to the server admin.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::tool {
class Service;
}
namespace harness::tool::mcp {
class ServerAdmin;
}

namespace harness::handler {

class Tools {
 public:
  Tools(std::shared_ptr<tool::Service> tools, std::shared_ptr<tool::mcp::ServerAdmin> mcps)
      : tools_(std::move(tools)), mcps_(std::move(mcps)) {}

  void ListTools(internal::httpx::Exchange& ex);         // GET /tools
  void UpdateToolsBatch(internal::httpx::Exchange& ex);  // PUT /tools/batch
  void UpdateTool(internal::httpx::Exchange& ex);        // PUT /tools/:name

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<Tools> h);

 private:
  const std::shared_ptr<tool::Service> tools_;
  const std::shared_ptr<tool::mcp::ServerAdmin> mcps_;
};

}  // namespace harness::handler
