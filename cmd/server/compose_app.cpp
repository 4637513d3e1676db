// Row 42, second half: the workspace HTTP handler over the workspace
// services, built after the local-path service.
#include "app/handler/handler.h"
#include "cmd/server/compose_groups.h"

namespace cmd::server {

std::shared_ptr<app::handler::Handler> ComposeAppHandler(const internal::config::Config& cfg,
                                                         const EngineServices& engine,
                                                         const LibraryServices& library) {
  app::handler::Deps deps{
      .datasources = engine.datasources,
      .archives = library.archives,
      .knowledge = library.knowledge,
      .local_paths = library.local_paths,
      .data_dir = cfg.DataDir,
  };
  return Must(app::handler::Handler::New(std::move(deps)), "create app handler");
}

}  // namespace cmd::server
