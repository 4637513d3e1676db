// The whole HTTP surface of the server: builds the engine with its
// middleware, the web UI fallback and the /api group behind the token
// guard, and registers the route tables that the features export. Built
// once at start-up; the engine is then read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/httpx/engine.h"
#include "internal/httpx/route.h"
#include "kit/error.h"

namespace internal::webui {
class FS;
}

namespace internal::router {

struct Options {
  // The port the server listens on, for the host and origin checks.
  std::function<uint16_t()> port;
};

// The route tables of the API families, each joined from the tables of
// its features. A family without routes means its handler was not built.
struct Tables {
  httpx::Routes agent;
  httpx::Routes app;
  httpx::Routes shop;  // the account routes
  // Answers what no route matches (behind the web UI when there is one).
  httpx::HandlerFunc not_found;
};

// Registers the families under /api, agent, account then app, each in its
// order.
kit::Result<std::unique_ptr<httpx::Engine>> New(Tables tables, std::shared_ptr<const webui::FS> web_ui,
                                                std::string token, Options options);

// The engine of the preview origin: a listener of its own that serves the
// given routes (a model's preview pages and their scripts) and nothing of
// the API, so that a page framed from it with its own origin reads nothing
// of the app's. Host is checked as on the API's origin; no token is asked,
// the routes carry their own secret.
kit::Result<std::unique_ptr<httpx::Engine>> NewPreviewOrigin(httpx::Routes routes, httpx::HandlerFunc not_found,
                                                             Options options);

}  // namespace internal::router
