#include "cmd/server/compose.h"

#include <utility>

#include "cmd/server/compose_groups.h"

namespace cmd::server {

// The groups run in this order; within each, the rows run in the order of
// their file. Stored tool preferences are restored once every tool is
// registered, before the handlers are built.
Services Compose(const internal::config::Config& cfg, Closers& closers) {
  StorageServices storage = ComposeStorage(cfg, closers);
  EngineServices engine = ComposeEngine(cfg, storage);
  RestoreToolPrefs(engine);
  HandlerServices handlers = ComposeHandlers(storage, engine);
  return Services{std::move(storage), std::move(engine), std::move(handlers)};
}

}  // namespace cmd::server
