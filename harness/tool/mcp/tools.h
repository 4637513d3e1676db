// The agent tools over the MCP servers: ListMCP shows the servers the
// calling instance may see, ConnectMCP connects one again, ActivateMCP
// enables a connected server's tools. A child instance (role "sub") sees and
// uses only servers of scope "subagent"; any other instance lists the other
// servers but may connect and activate any it names. Stateless; safe from
// any thread.
#pragma once

#include <memory>

#include "harness/core/tool.h"
#include "harness/tool/mcp/item.h"
#include "kit/json_fwd.h"

namespace harness::tool::mcp {

std::shared_ptr<core::Tool> NewListMCP(std::shared_ptr<MCPControl> control);
std::shared_ptr<core::Tool> NewConnectMCP(std::shared_ptr<MCPControl> control);
std::shared_ptr<core::Tool> NewActivateMCP(std::shared_ptr<MCPControl> control);

// The agent's view of a server: id, name, transport, url, scope (""
// shown as "global"), connected, tools [{name, enabled}].
kit::OrderedJSON AgentView(const Item& item);

}  // namespace harness::tool::mcp
