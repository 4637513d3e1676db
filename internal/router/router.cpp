#include "internal/router/router.h"

#include "harness/handler/handler.h"
#include "internal/middleware/middleware.h"
#include "internal/httpx/multipart.h"
#include "internal/webui/webui.h"

namespace internal::router {

namespace {

// Binds a handler method to a route.
template <typename H>
httpx::HandlerFunc Bind(const std::shared_ptr<H>& h, void (H::*method)(httpx::Exchange&)) {
  return [h, method](httpx::Exchange& ex) { ((*h).*method)(ex); };
}

}  // namespace

kit::Result<std::unique_ptr<httpx::Engine>> New(std::shared_ptr<harness::handler::Handler> agent,
                                                std::shared_ptr<const webui::FS> web_ui, std::string token,
                                                Options options) {
  using harness::handler::Handler;
  if (!agent) return kit::Fail("agent handler is required");
  if (!options.port) return kit::Fail("listen port is required");

  auto engine = std::make_unique<httpx::Engine>();
  engine->SetMultipartMemory(httpx::kMultipartMemory);
  engine->Guard(middleware::HostGuard(options.port));
  engine->Guard(middleware::OriginGuard(options.port));
  engine->Use(middleware::Recovery());
  engine->Use(middleware::RequestLogger());

  httpx::HandlerFunc not_found = Bind(agent, &Handler::NotFound);
  if (web_ui) {
    auto spa = webui::SPA(web_ui, not_found, token);
    if (!spa) return kit::Fail(kit::Wrap(spa.error(), "web ui"));
    engine->NoRoute(*spa);
  } else {
    engine->NoRoute(not_found);
  }

  auto& api = engine->Group("/api");
  if (!token.empty()) api.Use(middleware::LocalAPIToken(token));

  struct Route {
    const char* method;
    const char* path;
    httpx::HandlerFunc handler;
  };
  const std::vector<Route> routes = {
      // Service and local actions.
      {"GET", "/health", Bind(agent, &Handler::Health)},
      {"GET", "/me", Bind(agent, &Handler::Me)},
      {"GET", "/environment", Bind(agent, &Handler::Environment)},
      {"POST", "/local/open-url", Bind(agent, &Handler::OpenLocalURL)},
      {"POST", "/workspace/pick", Bind(agent, &Handler::PickWorkspace)},
  };
  for (const auto& r : routes) {
    if (auto st = api.Handle(r.method, r.path, r.handler); !st) return kit::Fail(st.error());
  }
  return engine;
}

}  // namespace internal::router
