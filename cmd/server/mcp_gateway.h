// The MCP server manager as the datasource catalogue's Gateway: manager
// items become links, every new server is added in the scope "global", and
// the agent store's "mcp server not found" becomes the datasource's own
// not-found error. Holds only the manager; safe from many threads.
#pragma once

#include <memory>

#include "app/datasource/gateway.h"
#include "kit/error.h"

namespace harness::tool::mcp {
class Manager;
}

namespace cmd::server {

std::shared_ptr<app::datasource::Gateway> NewMCPGateway(std::shared_ptr<harness::tool::mcp::Manager> m);

// An error that is, or wraps, the agent store's not-found error comes back
// as ErrGatewayServerNotFound wrapping it (and is logged); others unchanged.
kit::Error mapMCPErr(const kit::Error& err);

}  // namespace cmd::server
