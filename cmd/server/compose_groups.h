// The groups of rows that Compose runs in order, one file each, and the
// step that ends the start when a row fails. Main thread only.
#pragma once

#include <utility>

#include "cmd/server/compose.h"
#include "cmd/server/lifecycle.h"
#include "internal/config/config.h"
#include "kit/error.h"
#include "kit/log.h"

namespace cmd::server {

// Unwraps a constructor's result, or ends the start with "<step>: <error>".
template <typename T>
T Must(kit::Result<T> r, const char* step) {
  if (!r) kit::Fatal("{}: {}", step, r.error());
  return std::move(*r);
}

// Storage and settings: the environment information, the stores (each
// registering its close action), the settings services, the model call
// router, the empty tool registry with its shell hub and to-do store, and
// the preview store.
StorageServices ComposeStorage(const internal::config::Config& cfg, Closers& closers);

// Tools and the engine: the built-in tools, the event bus, the history and
// its recorder, the tool preferences, the turn loop, the instance manager,
// and the tools over the history and the model settings.
EngineServices ComposeEngine(const internal::config::Config& cfg, const StorageServices& storage);

// Agent capabilities: the skill, experience, rule and agent profile
// services, built before the turn loop that asks them for its prompt
// sections.
void ComposeCapabilities(const internal::config::Config& cfg, const StorageServices& storage, EngineServices& engine);
// The agent tools over those services.
void RegisterCapabilityTools(const StorageServices& storage, const EngineServices& engine);
// The built-in specialists, once every tool is registered; fatal on failure.
void EnsureSpecialists(const EngineServices& engine);
// MCP servers and datasources: the catalogue (its close action registered),
// the manager, the three agent tools over it, and the datasource catalogue.
void ComposeMCP(const StorageServices& storage, EngineServices& engine, Closers& closers);

// The stored tool preferences, applied once every tool is registered.
void RestoreToolPrefs(const EngineServices& engine);

// The file library, the knowledge base and the local-path opener, with the
// library-root seams of the instance manager and the environment report.
LibraryServices ComposeLibrary(const internal::config::Config& cfg, const StorageServices& storage,
                               const EngineServices& engine);

// The content services and the workspace agent tools over them and the
// file library, each family registered in its fixed order.
ContentServices ComposeWorkspaceTools(const internal::config::Config& cfg, const StorageServices& storage,
                                      const EngineServices& engine, const LibraryServices& library);

// The HTTP handlers.
HandlerServices ComposeHandlers(const StorageServices& storage, const EngineServices& engine);

}  // namespace cmd::server
