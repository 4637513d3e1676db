/*
 * Converts between the manager's types and the datasource's: specs go in through SpecOf, items
 * come out through LinkOf. Calls that name one stored server by id or name send their failures
 * through mapMCPErr, while List and Add return the manager's error as it came. The class is
 * visible only here, so callers obtain it from NewMCPGateway and use it through the Gateway
 * interface.
 */
#include "cmd/server/mcp_gateway.h"

#include "harness/persist/errors.h"
#include "harness/tool/mcp/manager.h"
#include "kit/log.h"

namespace cmd::server {

namespace {

namespace ds = app::datasource;
namespace mcp = harness::tool::mcp;

ds::Link LinkOf(const mcp::Item& item) {
  ds::Link l{.ID = item.Server.id,
             .Name = item.Server.name,
             .URL = item.Server.url,
             .Headers = item.Server.headers,
             .Connected = item.Connected};
  for (const auto& t : item.Tools) l.Tools.push_back(ds::ToolInfo{t.Name, t.Description, t.Enabled});
  return l;
}

mcp::ServerSpec SpecOf(const ds::Spec& s) {
  return mcp::ServerSpec{.Name = s.Name, .URL = s.URL, .Headers = s.Headers, .Transport = s.Transport};
}

// Shared ending of the lookups and Update: a failure is mapped, and logged if it is the not-found
// error, and a success is converted.
kit::Result<ds::Link> Mapped(kit::Result<mcp::Item> item) {
  if (!item) return kit::Fail(mapMCPErr(item.error()));
  return LinkOf(*item);
}

class mcpGateway : public ds::Gateway {
 public:
  explicit mcpGateway(std::shared_ptr<mcp::Manager> m) : m_(std::move(m)) {}

  kit::Result<std::vector<ds::Link>> List(const kit::Context& ctx) override {
    auto items = m_->List(ctx);
    if (!items) return kit::Fail(items.error());
    std::vector<ds::Link> out;
    for (const auto& item : *items) out.push_back(LinkOf(item));
    return out;
  }
  kit::Result<ds::Link> Get(const kit::Context& ctx, std::string_view id) override { return Mapped(m_->Get(ctx, id)); }
  kit::Result<ds::Link> GetByName(const kit::Context& ctx, std::string_view name) override {
    return Mapped(m_->GetByName(ctx, name));
  }
  kit::Result<ds::Link> Add(const kit::Context& ctx, const ds::Spec& spec) override {
    // A failed add, such as one for a name already stored, keeps the manager's error without
    // mapping or a log line.
    auto item = m_->addWithScope(ctx, mcp::kScopeGlobal, SpecOf(spec));
    if (!item) return kit::Fail(item.error());
    return LinkOf(*item);
  }
  kit::Result<ds::Link> Update(const kit::Context& ctx, std::string_view id, const ds::Spec& spec) override {
    return Mapped(m_->Update(ctx, id, SpecOf(spec)));
  }
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    // Delete yields a Status with no item to convert, so it maps its error here and not through
    // Mapped.
    if (auto st = m_->Delete(ctx, id); !st) return kit::Fail(mapMCPErr(st.error()));
    return {};
  }

 private:
  std::shared_ptr<mcp::Manager> m_;
};

}  // namespace

kit::Error mapMCPErr(const kit::Error& err) {
  if (!kit::Is(err, harness::persist::ErrMCPServerNotFound)) return err;
  kit::Log("mcp gateway: {}", err);
  // Both errors are listed as causes, so kit::Is matches the datasource error and the store error
  // alike.
  return kit::Error(ds::ErrGatewayServerNotFound.message() + ": " + err.message(), {ds::ErrGatewayServerNotFound, err});
}

std::shared_ptr<ds::Gateway> NewMCPGateway(std::shared_ptr<mcp::Manager> m) {
  return std::make_shared<mcpGateway>(std::move(m));
}

}  // namespace cmd::server
