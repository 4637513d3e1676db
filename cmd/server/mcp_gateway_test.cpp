/*
 * Runs the gateway over a real manager whose store is a stub, so that errors pass through each
 * layer as they would in the server. The stub knows one server, id "1" named "ds", and reports the
 * store's not-found error for other lookups. The test checks which errors gain the datasource's
 * not-found error, which stay as the manager made them, and how a stored row comes out as a link.
 */
#include "cmd/server/adapters.h"

#include <gtest/gtest.h>

#include "harness/persist/errors.h"
#include "harness/tool/mcp/manager.h"
#include "harness/tool/registry.h"
#include "testing/fixtures/logcapture.h"

namespace cmd::server {
namespace {

// A store that holds nothing, or one row without headers.
class OneRowRepo : public harness::persist::MCPRepository {
 public:
  // Accepts the row but keeps nothing, so the store's content stays the same for the whole test.
  kit::Status Create(const kit::Context&, const harness::persist::MCPServer&) override { return {}; }
  // For an unknown id both Get and Delete give the not-found error, so the mapping is reached
  // whichever of them the manager calls first.
  kit::Status Delete(const kit::Context&, std::string_view) override { return kit::Fail(harness::persist::ErrMCPServerNotFound); }
  kit::Result<harness::persist::MCPServer> Get(const kit::Context&, std::string_view id) override {
    if (id == "1") return harness::persist::MCPServer{.id = "1", .name = "ds", .url = "http://h", .transport = "http"};
    return kit::Fail(harness::persist::ErrMCPServerNotFound);
  }
  kit::Result<harness::persist::MCPServer> GetByName(const kit::Context& ctx, std::string_view name) override {
    if (name == "ds") return Get(ctx, "1");
    return kit::Fail(harness::persist::ErrMCPServerNotFound);
  }
  kit::Result<std::vector<harness::persist::MCPServer>> List(const kit::Context& ctx) override {
    return std::vector<harness::persist::MCPServer>{Get(ctx, "1").value()};
  }
  kit::Status Update(const kit::Context&, const harness::persist::MCPServer&) override { return {}; }
};

TEST(MCPGateway, MapsTheStoreNotFoundAndConvertsItems) {
  namespace mcp = harness::tool::mcp;
  auto m = mcp::NewManager(std::make_shared<OneRowRepo>(), mcp::NewCatalog(), mcp::RegistryOf(harness::tool::NewRegistry()))
               .value();
  auto gw = NewMCPGateway(m);
  auto ctx = kit::Context::Background();
  // Must exist before the failing Get below, whose log line it is to catch.
  testing::fixtures::LogCapture log;
  auto missing = gw->Get(ctx, "9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kit::Is(missing.error(), app::datasource::ErrGatewayServerNotFound));
  EXPECT_TRUE(kit::Is(missing.error(), harness::persist::ErrMCPServerNotFound));
  // The text appears twice because the gateway error's message is put before the store error's,
  // and the two read the same.
  EXPECT_EQ(missing.error().message(), "mcp server not found: mcp server not found");
  EXPECT_TRUE(log.Has("mcp gateway: mcp server not found"));
  // An empty id is refused by the manager with its own error, which mapMCPErr leaves unchanged.
  EXPECT_EQ(gw->Get(ctx, "").error().message(), "mcp id is required");
  EXPECT_EQ(gw->GetByName(ctx, "").error().message(), "mcp name is required");
  EXPECT_TRUE(kit::Is(gw->Delete(ctx, "9").error(), app::datasource::ErrGatewayServerNotFound));
  auto link = gw->GetByName(ctx, "ds");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->ID, "1");
  EXPECT_TRUE(link->Headers.empty());
  EXPECT_EQ(gw->List(ctx).value().size(), 1u);
  // A name that is stored: the manager's own error, unmapped.
  auto taken = gw->Add(ctx, {.Name = "ds", .URL = "http://h", .Transport = "http"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "mcp server already exists: ds");
  // The gateway's not-found error must not show up for a conflict.
  EXPECT_FALSE(kit::Is(taken.error(), app::datasource::ErrGatewayServerNotFound));
}

}  // namespace
}  // namespace cmd::server
