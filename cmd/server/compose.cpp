#include "cmd/server/compose.h"

#include <utility>

#include "cmd/server/compose_groups.h"
#include "harness/runtime/runtime.h"

namespace cmd::server {

Services Compose(const internal::config::Config& cfg, Closers& closers) {
  // Storage and settings: the environment information, the stores, the
  // settings services, the model call router, the tool registry and the
  // preview store.
  StorageServices storage = ComposeStorage(cfg, closers);
  // Tools and the engine: the built-in tools, the bus, the history, the tool
  // preferences, the turn loop and the instance manager.
  EngineServices engine = ComposeEngine(cfg, storage);
  // The stored instances load in the background; the stores stay open
  // until they are in.
  closers.Add("", [runtime = engine.runtime]() -> kit::Status {
    runtime->AwaitLoad();
    return {};
  });
  // MCP servers: the catalogue, the manager and its agent tools.
  ComposeMCP(storage, engine, closers);
  // Sub-agents and compaction, with the RunAgent tool.
  ComposeSubagents(storage, engine);
  // The file library, the knowledge base and the local-path opener.
  LibraryServices library = ComposeLibrary(cfg, storage, engine);
  // The profile, kanban boards, discover feeds and briefings.
  WorkspaceServices workspace = ComposeWorkspace(storage);
  // Notebooks, plan items, the relation graph and the text AI.
  NoteServices notes = ComposeNotes(cfg, storage, engine, library);
  // The workspace agent tools over those services.
  ComposeWorkspaceTools(storage, engine, library, workspace, notes);
  // The built-in specialists, once every tool is registered and before the
  // preferences are restored.
  EnsureSpecialists(engine);
  // Stored tool preferences, once every tool is registered.
  RestoreToolPrefs(engine);
  // The HTTP handlers.
  HandlerServices handlers = ComposeHandlers(storage, engine);
  // The workspace HTTP handler, after the local-path service.
  handlers.app_handler = ComposeAppHandler(cfg, engine, library, notes, workspace);
  return Services{std::move(storage), std::move(engine), std::move(handlers), std::move(library),
                  std::move(workspace), std::move(notes)};
}

}  // namespace cmd::server
