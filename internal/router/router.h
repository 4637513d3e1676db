// The whole HTTP surface of the server: builds the engine with its
// middleware, the web UI fallback and the /api group behind the token
// guard, and binds every route to its handler method. Built once at
// start-up; the engine is then read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/httpx/engine.h"
#include "kit/error.h"

namespace harness::handler {
class Handler;
}
namespace app::handler {
class Handler;
}
namespace internal::webui {
class FS;
}

namespace internal::router {

struct Options {
  // The port the server listens on, for the host and origin checks.
  std::function<uint16_t()> port;
};

kit::Result<std::unique_ptr<httpx::Engine>> New(std::shared_ptr<harness::handler::Handler> agent,
                                                std::shared_ptr<app::handler::Handler> app,
                                                std::shared_ptr<const webui::FS> web_ui, std::string token,
                                                Options options);

}  // namespace internal::router
