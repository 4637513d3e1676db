// Storage and settings, in the order the services need each other.
#include "app/fts/service.h"
#include "app/fts/store.h"
#include "cmd/server/compose_groups.h"
#include "app/store/store.h"
#include "harness/general/service.h"
#include "harness/persist/engine.h"
#include "harness/preview/preview.h"
#include "harness/provider/mode/router.h"
#include "harness/provider/openaichat/provider.h"
#include "harness/provider/openairesp/provider.h"
#include "harness/schedule/service.h"
#include "harness/settings/service.h"
#include "harness/tool/builtin/shell.h"
#include "harness/tool/builtin/sysinfo.h"
#include "harness/tool/builtin/todo.h"
#include "harness/tool/registry.h"
#include "internal/envinfo/service.h"
#include "internal/platform/privatedir.h"
#include "internal/platform/syserror.h"
#include "internal/secret/keyfile.h"
#include "kit/timefmt.h"

namespace cmd::server {

namespace builtin = harness::tool::builtin;

namespace {

// The data folder is the user's alone: made 0700 when it is missing. One
// that exists keeps its mode, with one warning when group or others may
// read it.
void PrepareDataDir(const std::string& dir) {
  if (int err = internal::platform::MakePrivateDir(dir); err != 0) {
    kit::Fatal("create data dir {}: {}", dir, internal::platform::ErrnoText(err));
  }
  int mode = internal::platform::FolderMode(dir);
  if (mode >= 0 && (mode & 044) != 0) {
    kit::Log("warning: data folder {} can be read by group or others (mode {:04o}); chmod 700 {} makes it private",
             dir, mode, dir);
  }
}

}  // namespace

StorageServices ComposeStorage(const internal::config::Config& cfg, Closers& closers) {
  StorageServices s;
  PrepareDataDir(cfg.DataDir);
  // The key that seals secrets at rest is checked (or moved from beside the
  // data folder, or made) before any store can need it.
  if (auto st = internal::secret::PrepareKeyFile(cfg.SecretKeyFile, harness::persist::SecretKeyPathFor(cfg.DBDSN));
      !st) {
    kit::Fatal("{}", st.error());
  }
  s.env = Must(internal::envinfo::New(kit::Now(), cfg), "create envinfo");
  s.system_info = Must(builtin::NewGetSystemInfo(s.env), "create GetSystemInfo");
  s.agent_store = Must(harness::persist::Open(cfg.DBDriver, cfg.DBDSN, {.secret_key_path = cfg.SecretKeyFile}), "open persist");
  closers.Add("close persist", [store = s.agent_store] { return store->Close(); });
  s.app_store = Must(app::store::Open("sqlite", cfg.AppDBDSN), "open appstore");
  closers.Add("close appstore", [store = s.app_store] { return store->Close(); });
  // The library's content index.
  auto fts_store = Must(app::fts::Store::Open(cfg.AppFTSDBDSN), "open fts");
  closers.Add("close fts", [store = fts_store] { return store->Close(); });
  s.content_index = Must(app::fts::Service::New(fts_store), "create fts");
  s.model_settings =
      Must(harness::settings::New(s.agent_store->Settings(), s.agent_store->Models()), "create settings");
  s.scheduled = Must(harness::schedule::Service::New(s.agent_store->ScheduledTasks()), "create scheduled tasks");
  s.general = Must(harness::general::New(s.agent_store->Dict()), "create general settings");
  s.model_router = Must(harness::provider::mode::Router::New(std::make_shared<harness::provider::openairesp::Provider>(),
                                                             std::make_shared<harness::provider::openaichat::Provider>()),
                        "create mode router");
  s.tools = harness::tool::NewRegistry();
  s.shells = builtin::NewShellHub();
  s.todos = builtin::NewTodoStore();
  s.previews = std::make_shared<harness::preview::Store>(
      Must(harness::preview::Store::New(cfg.DataDir), "create preview store"));
  // The knowledge base's content index (its row follows the knowledge base
  // once that is composed).
  auto knowledge_fts_store =
      Must(app::fts::Store::OpenKind(cfg.KnowledgeFTSDBDSN, app::fts::kKnowledgeKind), "open knowledge fts");
  closers.Add("close knowledge fts", [store = knowledge_fts_store] { return store->Close(); });
  s.knowledge_index = Must(app::fts::Service::New(knowledge_fts_store), "create knowledge fts");
  return s;
}

}  // namespace cmd::server
