#include "cmd/server/compose.h"

#include <utility>

#include "cmd/server/compose_groups.h"

namespace cmd::server {

Services Compose(const internal::config::Config& cfg, Closers& closers) {
  // Storage and settings: the environment information, the stores, the
  // settings services, the model call router, the tool registry and the
  // preview store.
  StorageServices storage = ComposeStorage(cfg, closers);
  // Tools and the engine: the built-in tools, the bus, the history, the tool
  // preferences, the turn loop and the instance manager.
  EngineServices engine = ComposeEngine(cfg, storage);
  // MCP servers: the catalogue, the manager and its agent tools.
  ComposeMCP(storage, engine, closers);
  // The file library, the knowledge base and the local-path opener.
  LibraryServices library = ComposeLibrary(cfg, storage, engine);
  // The content services and the workspace agent tools.
  ContentServices content = ComposeWorkspaceTools(cfg, storage, engine, library);
  // The built-in specialists, once every tool is registered and before the
  // preferences are restored.
  EnsureSpecialists(engine);
  // Stored tool preferences, once every tool is registered.
  RestoreToolPrefs(engine);
  // The HTTP handlers.
  HandlerServices handlers = ComposeHandlers(storage, engine);
  return Services{std::move(storage), std::move(engine), std::move(handlers), std::move(library),
                  std::move(content)};
}

}  // namespace cmd::server
