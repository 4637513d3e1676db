// Storage and settings, in the order the services need each other.
#include "cmd/server/compose_groups.h"
#include "app/store/store.h"
#include "harness/general/service.h"
#include "harness/persist/engine.h"
#include "harness/preview/preview.h"
#include "harness/provider/mode/router.h"
#include "harness/provider/openaichat/provider.h"
#include "harness/provider/openairesp/provider.h"
#include "harness/settings/service.h"
#include "harness/tool/builtin/shell.h"
#include "harness/tool/builtin/sysinfo.h"
#include "harness/tool/builtin/todo.h"
#include "harness/tool/registry.h"
#include "internal/envinfo/service.h"
#include "kit/timefmt.h"

namespace cmd::server {

namespace builtin = harness::tool::builtin;

StorageServices ComposeStorage(const internal::config::Config& cfg, Closers& closers) {
  StorageServices s;
  s.env = Must(internal::envinfo::New(kit::Now(), cfg), "create envinfo");
  s.system_info = Must(builtin::NewGetSystemInfo(s.env), "create GetSystemInfo");
  s.agent_store = Must(harness::persist::Open(cfg.DBDriver, cfg.DBDSN), "open persist");
  closers.Add("close persist", [store = s.agent_store] { return store->Close(); });
  s.app_store = Must(app::store::Open("sqlite", cfg.AppDBDSN), "open appstore");
  closers.Add("close appstore", [store = s.app_store] { return store->Close(); });
  s.model_settings =
      Must(harness::settings::New(s.agent_store->Settings(), s.agent_store->Models()), "create settings");
  s.general = Must(harness::general::New(s.agent_store->Dict()), "create general settings");
  s.model_router = Must(harness::provider::mode::Router::New(std::make_shared<harness::provider::openairesp::Provider>(),
                                                             std::make_shared<harness::provider::openaichat::Provider>()),
                        "create mode router");
  s.tools = harness::tool::NewRegistry();
  s.shells = builtin::NewShellHub();
  s.todos = builtin::NewTodoStore();
  s.previews = std::make_shared<harness::preview::Store>(
      Must(harness::preview::Store::New(cfg.DataDir), "create preview store"));
  return s;
}

}  // namespace cmd::server
