/*
 * Builds the two engines from route tables: the main one with the API under /api, and the preview
 * one with its routes at the root. Each builder checks its inputs, then sets guards, middleware,
 * the fallback and the routes, and gives back the first error instead of a half-built engine.
 */
#include "internal/router/router.h"

#include "internal/middleware/middleware.h"
#include "internal/httpx/multipart.h"
#include "internal/webui/webui.h"

namespace internal::router {

kit::Result<std::unique_ptr<httpx::Engine>> New(Tables tables, std::shared_ptr<const webui::FS> web_ui,
                                                std::string token, Options options) {
  // The order decides which of several missing families is named: agent, then app, then shop.
  if (tables.agent.empty()) return kit::Fail("agent handler is required");
  if (tables.app.empty()) return kit::Fail("app handler is required");
  if (tables.shop.empty()) return kit::Fail("shop auth handler is required");
  if (!tables.not_found) return kit::Fail("not found handler is required");
  if (!options.port) return kit::Fail("listen port is required");
  // Goes to the web UI, for what that does not answer, or straight to the engine when there is
  // none.
  httpx::HandlerFunc not_found = std::move(tables.not_found);

  auto engine = std::make_unique<httpx::Engine>();
  engine->SetMultipartMemory(httpx::kMultipartMemory);
  engine->Guard(middleware::HostGuard(options.port));
  engine->Guard(middleware::OriginGuard(options.port));
  engine->Use(middleware::Recovery());
  engine->Use(middleware::RequestLogger());

  if (web_ui) {
    auto spa = webui::SPA(web_ui, not_found, token);
    if (!spa) return kit::Fail(kit::Wrap(spa.error(), "web ui"));
    engine->NoRoute(*spa);
  } else {
    engine->NoRoute(not_found);
  }

  auto& api = engine->Group("/api");
  // An empty token leaves the group without this check.
  if (!token.empty()) api.Use(middleware::LocalAPIToken(token));
  for (httpx::Routes* family : {&tables.agent, &tables.shop, &tables.app}) {
    for (auto& r : *family) {
      // The handler is moved out of the table, which New owns; method and path stay readable.
      if (auto st = api.Handle(r.method, r.path, std::move(r.handler), r.runs); !st) return kit::Fail(st.error());
    }
  }
  return engine;
}

kit::Result<std::unique_ptr<httpx::Engine>> NewPreviewOrigin(httpx::Routes routes, httpx::HandlerFunc not_found,
                                                             Options options) {
  if (routes.empty()) return kit::Fail("preview routes are required");
  if (!not_found) return kit::Fail("not found handler is required");
  if (!options.port) return kit::Fail("listen port is required");
  auto engine = std::make_unique<httpx::Engine>();
  engine->Guard(middleware::HostGuard(options.port));
  engine->Use(middleware::Recovery());
  engine->Use(middleware::RequestLogger());
  engine->NoRoute(std::move(not_found));
  // The empty prefix serves the paths just as the table gives them.
  auto& root = engine->Group("");
  for (auto& r : routes) {
    if (auto st = root.Handle(r.method, r.path, std::move(r.handler), r.runs); !st) return kit::Fail(st.error());
  }
  return engine;
}

}  // namespace internal::router
