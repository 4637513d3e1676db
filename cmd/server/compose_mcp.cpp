// MCP servers: an empty connection catalogue, closed at shutdown, the
// server manager over the stored servers, the catalogue and the tool
// registry, and the three agent tools over the manager; then the datasource
// catalogue, which reaches the manager through its gateway. The stored
// servers are connected later, by main's background restore.
#include "app/datasource/service.h"
#include "app/store/store.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/mcp_gateway.h"
#include "harness/persist/engine.h"
#include "harness/tool/mcp/catalog.h"
#include "harness/tool/mcp/manager.h"
#include "harness/tool/mcp/tools.h"
#include "harness/tool/registry.h"
#include "kit/log.h"

namespace cmd::server {

void ComposeMCP(const StorageServices& storage, EngineServices& engine, Closers& closers) {
  namespace mcp = harness::tool::mcp;
  engine.mcp_catalog = mcp::NewCatalog();
  closers.Add("close mcp catalog", [catalog = engine.mcp_catalog] { return catalog->Close(); });
  engine.mcp = Must(mcp::NewManager(storage.agent_store->MCPServers(), engine.mcp_catalog, mcp::RegistryOf(storage.tools)),
                    "create mcp manager");
  for (const auto& t : {mcp::NewListMCP(engine.mcp), mcp::NewConnectMCP(engine.mcp), mcp::NewActivateMCP(engine.mcp)}) {
    if (auto st = storage.tools->Register(t); !st) kit::Fatal("register tool: {}", st.error());
  }
  engine.datasources = Must(app::datasource::New(storage.app_store->Datasources(), storage.app_store->Categories(),
                                                 NewMCPGateway(engine.mcp)),
                            "create datasources");
}

}  // namespace cmd::server
