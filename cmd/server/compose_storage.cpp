// Steps 1 to 14: storage and settings.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/fts/service.h"
#include "app/fts/store.h"
#include "app/store/store.h"
#include "cmd/schemaimage/images.h"
#include "cmd/server/compose_groups.h"
#include "harness/experience/service.h"
#include "harness/general/service.h"
#include "harness/persist/engine.h"
#include "harness/preview/preview.h"
#include "harness/provider/mode/router.h"
#include "harness/provider/openaichat/provider.h"
#include "harness/provider/openairesp/provider.h"
#include "harness/rule/service.h"
#include "harness/schedule/service.h"
#include "harness/settings/service.h"
#include "harness/skill/service.h"
#include "harness/tool/builtin/shell.h"
#include "harness/tool/builtin/sysinfo.h"
#include "harness/tool/builtin/todo.h"
#include "harness/tool/registry.h"
#include "internal/envinfo/service.h"
#include "internal/platform/diskspace.h"
#include "internal/platform/folderlock.h"
#include "internal/platform/privatedir.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "internal/secret/keyfile.h"
#include "kit/clock.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/timefmt.h"

namespace cmd::server {

namespace {

// The data folder is the user's alone: made 0700 when it is missing. One
// that exists keeps its mode, with one warning when group or others may
// read it.
// One warning when group or others may read a private folder (what names
// it: "data folder", "key folder").
void WarnIfShared(std::string_view what, const std::string& dir) {
  int mode = internal::platform::FolderMode(dir);
  if (mode >= 0 && (mode & 044) != 0) {
    kit::Log("warning: {} {} can be read by group or others (mode {:04o}); chmod 700 {} makes it private", what,
             dir, mode, dir);
  }
}

// A data folder that cannot be written ends the start here, with one line
// that names it, rather than at the first database with SQLite's "unable to
// open database file". Only asked, never written: a full disk must not end
// the start.
void PrepareDataDir(const std::string& dir) {
  if (int err = internal::platform::MakePrivateDir(dir); err != 0) {
    if (err == EROFS) kit::Fatal("data folder {} is read-only: {}", dir, internal::platform::ErrnoText(err));
    kit::Fatal("create data dir {}: {}", dir, internal::platform::ErrnoText(err));
  }
  if (int err = internal::platform::FolderWritable(dir); err == EROFS || err == EACCES || err == EPERM) {
    kit::Fatal("data folder {} is read-only: {}", dir, internal::platform::ErrnoText(err));
  }
  WarnIfShared("data folder", dir);
  // One server per data folder: a second start on the same folder ends
  // here, before any store opens, with its own line and exit status (the
  // desktop shell tells this refusal from a failed start by the status).
  pid_t holder = 0;
  if (auto st = internal::platform::HoldFolderLock(dir, &holder); !st) {
    if (!kit::Is(st.error(), internal::platform::ErrFolderInUse)) kit::Fatal("lock data folder: {}", st.error());
    kit::Log("data folder {} is in use by another server{}; one server runs per data folder", dir,
             holder > 0 ? fmt::format(" (pid {})", holder) : std::string());
    ::_exit(internal::platform::kExitFolderInUse);
  }
}

// A data folder that held data never starts again as an empty one. Once
// its databases are open, a start notes them in a marker beside them, one
// name a line; a later start whose app.db or agent.db the marker names but
// the disk lacks is refused. A database the marker does not name (a first
// start, a folder from before the marker, a database moved elsewhere by the
// configuration) is made as before and noted. The content indexes are made
// again from what they index and are not noted.
constexpr char kMadeMarker[] = ".databases-made";

// The databases of the folder whose loss a start must not cover up: plain
// file paths only (not ":memory:" or a URI), agent.db when it is SQLite;
// named as the folder lists them when they are in it, else by path.
std::vector<std::pair<std::string, std::string>> HeldDatabases(const internal::config::Config& cfg) {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const std::string& dsn) {
    if (dsn.empty() || dsn == ":memory:" || dsn.starts_with("file:")) return;
    std::filesystem::path p(dsn);
    out.emplace_back(dsn, p.parent_path() == std::filesystem::path(cfg.DataDir) ? p.filename().string() : dsn);
  };
  add(cfg.AppDBDSN);
  if (cfg.DBDriver == "sqlite") add(cfg.DBDSN);
  return out;
}

bool PathThere(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// The names the marker holds (none without a marker).
std::set<std::string> NotedDatabases(const std::string& marker) {
  std::set<std::string> out;
  std::ifstream in(marker);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

void RefuseMissingDatabases(const internal::config::Config& cfg) {
  const std::set<std::string> noted = NotedDatabases(kit::JoinPath(cfg.DataDir, kMadeMarker));
  std::vector<std::string> missing;
  for (const auto& [path, name] : HeldDatabases(cfg)) {
    if (noted.contains(name) && !PathThere(path)) missing.push_back(name);
  }
  if (missing.empty()) return;
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "" : " and ") + name;
  kit::Fatal(
      "data folder {} held {}, which {} missing now: not starting with an empty one; put the file back (from a "
      "backup) or start on another data folder",
      cfg.DataDir, names, missing.size() == 1 ? "is" : "are");
}

// Once the databases are open, the marker notes them. A marker that cannot
// be written is said in a line; the start goes on.
void MarkDatabasesMade(const internal::config::Config& cfg) {
  const std::string marker = kit::JoinPath(cfg.DataDir, kMadeMarker);
  std::set<std::string> noted = NotedDatabases(marker);
  bool added = false;
  for (const auto& [path, name] : HeldDatabases(cfg)) added = noted.insert(name).second || added;
  if (!added) return;
  std::string text;
  for (const auto& name : noted) text += name + "\n";
  if (auto st = internal::platform::WriteFileAt(marker, text); !st) {
    kit::Log("data folder {}: cannot note its databases: {}", cfg.DataDir, st.error());
  }
}

// The key that seals secrets at rest is checked, or moved from beside the
// data folder, before any store opens: a key file that is refused ends the
// start with no store touched. Whether a fresh key must still be made.
bool FindSecretKey(const internal::config::Config& cfg) {
  auto found = internal::secret::FindKeyFile(cfg.SecretKeyFile, harness::persist::SecretKeyPathFor(cfg.DBDSN));
  if (!found) kit::Fatal("{}", found.error());
  return !*found;
}

// The key's folder is warned about as the data folder is, once the key is
// in place.
void WarnIfSharedKeyFolder(const internal::config::Config& cfg) {
  std::string dir = std::filesystem::path(cfg.SecretKeyFile).parent_path().string();
  if (!dir.empty()) WarnIfShared("key folder", dir);
}

// A first start writes each database out whole from its prepared empty
// image rather than making its tables one by one.
// app.db, app_fts.db and knowledge_fts.db open and migrate beside the main
// thread from the start of step 1, and agent.db on it at step 3, so the
// start waits for the slowest of the four rather than for each in turn. A
// fresh secret key, written and synced to its disk, is made beside them as
// well; no store reads it before step 3 is done, when it is taken.
// The databases share nothing, and each step still takes its own store's
// result in step order, so a failing start prints the first failing step's
// line. A fatal line ends the process at once; every open still running is
// joined before it (Must), so none is cut off halfway through its
// migration.
class storageOpens {
 public:
  storageOpens(const internal::config::Config& cfg, bool make_key, std::shared_ptr<const kit::WallClock> clock)
      : app_([dsn = cfg.AppDBDSN, clock] {
          return app::store::Open("sqlite", dsn, {.empty_image = cmd::schemaimage::AppDB(), .clock = clock});
        }),
        app_fts_([dsn = cfg.AppFTSDBDSN] {
          return app::fts::Store::OpenKind(dsn, app::fts::kArchiveKind,
                                           {.trigram = true, .empty_image = cmd::schemaimage::FTS()});
        }),
        knowledge_fts_([dsn = cfg.KnowledgeFTSDBDSN] {
          return app::fts::Store::OpenKind(dsn, app::fts::kKnowledgeKind,
                                           {.trigram = true, .empty_image = cmd::schemaimage::FTS()});
        }) {
    // A key already in place needs no thread.
    if (make_key) key_.emplace([path = cfg.SecretKeyFile] { return internal::secret::MakeKeyFile(path); });
  }

  // Must of a step that runs while the opens may still be going.
  template <typename T>
  T Must(kit::Result<T> r, const char* step) {
    if (!r) JoinAll();
    return cmd::server::Must(std::move(r), step);
  }

  // The fresh key, when one was made; a failure ends the start as a
  // refused key does, once every open is joined.
  void TakeKey() {
    if (!key_) return;
    if (auto st = key_->Take(); !st) {
      JoinAll();
      kit::Fatal("{}", st.error());
    }
  }
  kit::Result<std::shared_ptr<app::store::Store>> App() { return app_.Take(); }
  kit::Result<std::shared_ptr<app::fts::Store>> AppFTS() { return app_fts_.Take(); }
  kit::Result<std::shared_ptr<app::fts::Store>> KnowledgeFTS() { return knowledge_fts_.Take(); }

 private:
  void JoinAll() {
    if (key_) key_->Join();
    app_.Join();
    app_fts_.Join();
    knowledge_fts_.Join();
  }

  Beside<kit::Result<std::shared_ptr<app::store::Store>>> app_;
  Beside<kit::Result<std::shared_ptr<app::fts::Store>>> app_fts_;
  Beside<kit::Result<std::shared_ptr<app::fts::Store>>> knowledge_fts_;
  std::optional<Beside<kit::Status>> key_;  // only when a fresh key is made
};

}  // namespace

StorageServices ComposeStorage(const internal::config::Config& cfg, Closers& closers,
                               std::shared_ptr<const kit::WallClock> clock) {
  namespace builtin = harness::tool::builtin;
  PrepareDataDir(cfg.DataDir);
  RefuseMissingDatabases(cfg);
  const bool make_key = FindSecretKey(cfg);
  storageOpens opens(cfg, make_key, clock);
  StorageServices s;
  s.clock = clock;
  // 1. The environment information, with the configuration as the mode rule left it.
  s.env = opens.Must(internal::envinfo::New(clock->Now(), cfg, clock), "create envinfo");
  // 2. The GetSystemInfo tool over it.
  s.system_info = opens.Must(builtin::NewGetSystemInfo(s.env), "create GetSystemInfo");
  // 3. The agent store, agent.db.
  s.agent_store =
      Closing(closers, "close persist",
              opens.Must(harness::persist::Open(cfg.DBDriver, cfg.DBDSN,
                                                {.secret_key_path = cfg.SecretKeyFile,
                                                 .empty_image = cmd::schemaimage::AgentDB(),
                                                 .clock = clock}),
                         "open persist"));
  opens.TakeKey();
  WarnIfSharedKeyFolder(cfg);
  // 4. The workspace database, app.db: always SQLite.
  s.app_store = Closing(closers, "close appstore", opens.Must(opens.App(), "open appstore"));
  // 5. The library's content index, app_fts.db.
  s.content_index = opens.Must(
      app::fts::Service::New(Closing(closers, "close fts", opens.Must(opens.AppFTS(), "open fts")),
                             app::fts::NewFolderSource(), clock),
      "create fts");
  MarkDatabasesMade(cfg);
  // The knowledge base's index, knowledge_fts.db, has opened beside them;
  // step 30 takes it.
  s.knowledge_fts = opens.KnowledgeFTS();
  // 6. The model settings.
  s.model_settings =
      Must(harness::settings::New(s.agent_store->Settings(), s.agent_store->Models(), clock), "create settings");
  // 7. Skills.
  s.skills = Must(harness::skill::New(s.agent_store->Skills(), cfg.DataDir, clock), "create skills");
  // 8. Experiences.
  s.experiences = Must(harness::experience::New(s.agent_store->Experiences(), clock), "create experiences");
  // 9. Rules.
  s.rules = Must(harness::rule::New(s.agent_store->Rules(), clock), "create rules");
  // 10. Scheduled tasks.
  s.scheduled = Must(harness::schedule::Service::New(s.agent_store->ScheduledTasks()), "create scheduled tasks");
  s.scheduled->SetClock(clock);
  // 11. General settings.
  s.general = Must(harness::general::New(s.agent_store->Dict(), clock), "create general settings");
  // 12. The model call router over the Responses API and the chat completions providers.
  s.model_router = Must(harness::provider::mode::Router::New(std::make_shared<harness::provider::openairesp::Provider>(),
                                                             std::make_shared<harness::provider::openaichat::Provider>()),
                        "create mode router");
  // 13. The empty tool registry, the one shell hub and the one to-do store.
  s.tools = harness::tool::NewRegistry();
  s.shells = builtin::NewShellHub();
  s.todos = builtin::NewTodoStore();
  // 14. The preview store.
  s.previews = std::make_shared<harness::preview::Store>(
      Must(harness::preview::Store::New(cfg.DataDir), "create preview store"));
  return s;
}

}  // namespace cmd::server
