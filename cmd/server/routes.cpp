/*
 * Joins the composed handlers' routes into the router's tables and starts the loopback listener
 * for preview pages. The listener's steps depend on their order: the engine comes first, the port
 * is known only once the server has started, and the base address is handed to the previews last.
 */
#include "cmd/server/routes.h"

#include "app/handler/handler.h"
#include "harness/handler/handler.h"
#include "internal/shopauth/handler/handler.h"
#include "kit/id.h"

#include <atomic>

#include <fmt/format.h>

namespace cmd::server {

internal::router::Tables RouteTables(const Services& s) {
  return {
      .agent = harness::handler::APIRoutes(s.agent_handler),
      .app = app::handler::APIRoutes(s.app_handler),
      .shop = internal::shopauth::handler::APIRoutes(s.shop_handler),
      .not_found = harness::handler::NotFound,
  };
}

kit::Result<PreviewOrigin> StartPreviewOrigin(const Services& s) {
  if (!s.agent_handler || !s.agent_handler->previews) return kit::Fail("preview handler is required");
  const std::string key = kit::NewID();
  // Shared with the engine's callback, which is built before there is a port: it reads 0 until the
  // store that follows Start.
  auto port = std::make_shared<std::atomic<uint16_t>>(0);
  auto engine = internal::router::NewPreviewOrigin(
      harness::handler::Previews::OriginRoutes(s.agent_handler->previews, key), harness::handler::NotFound,
      {.port = [port] { return port->load(); }});
  if (!engine) return kit::Fail(kit::Wrap(engine.error(), "preview origin"));
  PreviewOrigin out;
  out.engine = std::move(*engine);
  out.server = std::make_shared<internal::httpx::Server>(*out.engine);
  if (auto st = out.server->Start("127.0.0.1", 0); !st) return kit::Fail(kit::Wrap(st.error(), "preview origin"));
  port->store(out.server->port());
  s.agent_handler->previews->SetOrigin(fmt::format("http://127.0.0.1:{}/{}", out.server->port(), key));
  return out;
}

}  // namespace cmd::server
