// The route tables of the composed handlers, joined per API family for the
// router. Called once, after the composition, on the main thread.
#pragma once

#include <memory>

#include "cmd/server/compose.h"
#include "internal/httpx/server.h"
#include "internal/router/router.h"

namespace cmd::server {

internal::router::Tables RouteTables(const Services& s);

// The preview origin: a listener on a free port of 127.0.0.1 that serves a
// model's preview pages below a fresh secret key, and nothing of the API.
// Once it listens, the API's preview routes give its base address. The
// engine lives as long as the server that runs it.
struct PreviewOrigin {
  std::unique_ptr<internal::httpx::Engine> engine;
  std::shared_ptr<internal::httpx::Server> server;
};
kit::Result<PreviewOrigin> StartPreviewOrigin(const Services& s);

}  // namespace cmd::server
