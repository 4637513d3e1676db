// The workspace agent tools, registered family by family in their fixed
// order over the services the web UI uses, so that an agent's change
// reaches the live sockets like one made in the UI.
#include <memory>

#include "app/archive/service.h"
#include "app/tool/archive.h"
#include "cmd/server/compose_groups.h"
#include "harness/tool/registry.h"

namespace cmd::server {

void ComposeWorkspaceTools(const StorageServices& storage, const EngineServices& engine,
                           const LibraryServices& library) {
  harness::tool::Registry& tools = *storage.tools;
  // Row 32: the file library tools, then SearchContent.
  auto archive = app::tool::ArchiveOf(library.archives);
  for (const auto& tool : app::tool::ArchiveTools(archive)) {
    if (auto st = tools.RegisterApp(tool, app::tool::kArchiveGroup); !st) {
      kit::Fatal("register archive tool: {}", st.error());
    }
  }
  if (auto st = tools.Register(app::tool::NewSearchContent(archive)); !st) {
    kit::Fatal("register SearchContent: {}", st.error());
  }
}

}  // namespace cmd::server
