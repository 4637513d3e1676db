// The file library, the knowledge base and the local-path opener, and the
// seams through which other services read the library's root.
#include <chrono>

#include "app/archive/service.h"
#include "app/knowledge/service.h"
#include "app/localpath/localpath.h"
#include "app/store/store.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/index_adapters.h"
#include "harness/runtime/runtime.h"
#include "harness/workspace/picker.h"
#include "internal/envinfo/service.h"
#include "kit/path.h"

namespace cmd::server {

namespace {

// The desktop's folder dialog as the library's picker: a cancellation is a
// result, not an error.
kit::Result<app::archive::PickResult> libraryPickDirectory() {
  auto path = harness::workspace::PickDirectory();
  if (!path) {
    if (path.error() == harness::workspace::ErrPickCancelled) return app::archive::PickResult{"", true};
    return kit::Fail(path.error());
  }
  return app::archive::PickResult{*path, false};
}

kit::Result<app::archive::FilePickResult> libraryPickFiles() {
  auto paths = harness::workspace::PickFiles();
  if (!paths) {
    if (paths.error() == harness::workspace::ErrPickCancelled) return app::archive::FilePickResult{{}, true};
    return kit::Fail(paths.error());
  }
  return app::archive::FilePickResult{*paths, false};
}

}  // namespace

LibraryServices ComposeLibrary(const internal::config::Config& cfg, const StorageServices& storage,
                               const EngineServices& engine) {
  LibraryServices s;
  // The file library.
  s.archives = Must(app::archive::Service::New(storage.app_store->Archives(),
                                               std::make_shared<app::archive::FuncPicker>(libraryPickDirectory),
                                               std::make_shared<app::archive::FuncFilePicker>(libraryPickFiles),
                                               std::chrono::minutes(30)),
                    "create archives");
  // The knowledge base.
  s.knowledge = Must(app::knowledge::Service::New(storage.app_store->Knowledge(), kit::JoinPath(cfg.DataDir, "knowledge")),
                     "create knowledge");
  // The content indexes, then the library-root seams.
  s.knowledge->SetContentIndex(std::make_shared<KnowledgeIndexAdapter>(storage.knowledge_index));
  s.archives->SetContentIndex(std::make_shared<ArchiveIndexAdapter>(storage.content_index));
  auto root = [archives = s.archives](const kit::Context& ctx) -> kit::Result<std::string> {
    auto view = archives->Workspace(ctx);
    if (!view) return kit::Fail(view.error());
    return view->RootPath;
  };
  engine.runtime->SetDefaultWorkspace(root);
  storage.env->SetArchiveRoot(root);
  // The local-path service.
  s.local_paths = std::make_shared<app::localpath::Service>(
      app::localpath::Service{app::localpath::Open, app::localpath::Reveal});
  return s;
}

}  // namespace cmd::server
