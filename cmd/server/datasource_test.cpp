// The datasource catalogue over the MCP manager's gateway and the reference
// MCP server: an imported datasource connects and lists the server's tools,
// and a connect with a key leaves that key in its server's headers.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/datasource/service.h"
#include "app/store/store.h"
#include "cmd/server/adapters.h"
#include "harness/persist/engine.h"
#include "harness/tool/mcp/catalog.h"
#include "harness/tool/mcp/manager.h"
#include "harness/tool/registry.h"
#include "testing/fixtures/tempdir.h"
#include "testing/mcppeers/peers.h"

namespace cmd::server {
namespace {

TEST(DatasourceOverMCP, ImportConnectsAndAKeyReachesTheServerHeaders) {
  namespace mcp = harness::tool::mcp;
  // Locals are destroyed in reverse order, so the folder declared first outlives the stores whose
  // database files lie in it.
  testing::fixtures::TempDir dir{"datasource-mcp"};
  auto ctx = kit::Context::Background();
  auto agent_store = harness::persist::Open("sqlite", dir.Path("agent.db"));
  ASSERT_TRUE(agent_store) << agent_store.error().message();
  auto app_store = app::store::Open("sqlite", dir.Path("app.db"));
  ASSERT_TRUE(app_store) << app_store.error().message();
  auto catalog = mcp::NewCatalog();
  auto manager = mcp::NewManager((*agent_store)->MCPServers(), catalog, mcp::RegistryOf(harness::tool::NewRegistry()));
  ASSERT_TRUE(manager) << manager.error().message();
  // Two stores take part: the service keeps datasources and categories in app.db, while the
  // manager behind the gateway keeps its servers in agent.db.
  auto service = app::datasource::New((*app_store)->Datasources(), (*app_store)->Categories(), NewMCPGateway(*manager));
  ASSERT_TRUE(service) << service.error().message();

  const std::string url = testing::mcppeers::SharedURL("streamableHttp");
  ASSERT_FALSE(url.empty());
  // The URL is spliced into the JSON unescaped, so it must hold no quote or backslash.
  auto imported = (*service)->ImportJSON(
      ctx, R"({"category_id":"hub","mcpServers":{"Everything":{"url":")" + url + R"("}}})");
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(imported->size(), 1u);
  // This is a reference into imported, and view.ID is still read by the Delete at the end, so
  // imported must not be moved from or reassigned.
  const auto& view = imported->front();
  EXPECT_TRUE(view.Connected);
  // The code comes from the name given in the JSON: "Everything" becomes "everything".
  EXPECT_EQ(view.Code, "everything");
  EXPECT_EQ(view.CategoryName, "聚合");
  EXPECT_TRUE(std::any_of(view.Tools.begin(), view.Tools.end(), [](const auto& t) { return t.Name.find("echo") != std::string::npos; }));

  auto connected = (*service)->Connect(ctx, view.ID, "key-123");
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_TRUE(connected->Connected);
  EXPECT_EQ(connected->MCPServerID, view.MCPServerID);  // the same server, now with the key
  auto again = (*service)->GetLinked(ctx, view.ID);
  ASSERT_TRUE(again) << again.error().message();
  // The whole map is compared, so a second header would fail too. The bare key "key-123" has
  // become "Bearer key-123".
  EXPECT_EQ(again->Headers, (std::map<std::string, std::string>{{"Authorization", "Bearer key-123"}}));
  // Reading the row from the agent store shows that the header was saved with the server and not
  // just reported by the service.
  auto stored = (*agent_store)->MCPServers()->Get(ctx, view.MCPServerID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->headers.at("Authorization"), "Bearer key-123");

  ASSERT_TRUE((*service)->Delete(ctx, view.ID));
  EXPECT_TRUE((*manager)->List(ctx).value().empty());  // the last user took its server along
  (void)catalog->Close();
  (void)(*app_store)->Close();
  (void)(*agent_store)->Close();
}

}  // namespace
}  // namespace cmd::server
