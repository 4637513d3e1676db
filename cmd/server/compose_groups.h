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

// Sub-agents: the scheduler over the instance manager, set as the manager's
// child canceller and the main loop's compactor, and the RunAgent tool.
void ComposeSubagents(const StorageServices& storage, EngineServices& engine);

// The stored tool preferences, applied once every tool is registered.
void RestoreToolPrefs(const EngineServices& engine);

// The file library, the knowledge base and the local-path opener, with the
// library-root seams of the instance manager and the environment report.
LibraryServices ComposeLibrary(const internal::config::Config& cfg, const StorageServices& storage,
                               const EngineServices& engine);

// The user profile, kanban, discover and briefing services over app.db.
WorkspaceServices ComposeWorkspace(const StorageServices& storage);
// The notebooks, the plan items, the relation graph over them and the file
// library, and the text AI of the workspace features.
NoteServices ComposeNotes(const internal::config::Config& cfg, const StorageServices& storage,
                          const EngineServices& engine, const LibraryServices& library);
// The workspace agent tools over the content services and the file library,
// each family registered in its fixed order.
void ComposeWorkspaceTools(const StorageServices& storage, const EngineServices& engine, const LibraryServices& library,
                           const WorkspaceServices& workspace, const NoteServices& notes);

// The HTTP handlers.
HandlerServices ComposeHandlers(const StorageServices& storage, const EngineServices& engine);

// The workspace HTTP handler over the workspace services; fatal on failure.
std::shared_ptr<app::handler::Handler> ComposeAppHandler(const internal::config::Config& cfg,
                                                         const EngineServices& engine,
                                                         const LibraryServices& library, const NoteServices& notes,
                                                         const WorkspaceServices& workspace);

}  // namespace cmd::server
