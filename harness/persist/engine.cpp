/*
 * Opens the agent database and hands out its repositories. Open checks the DSN and the driver
 * name, then OpenSQLite makes the folder, opens the connection and migrates it before an engine
 * exists, so no repository meets an old schema. The repositories share that one connection, and
 * some also get the box that seals secrets or the clock. The helpers above the engine serve
 * queries and paths: sortable time keys, placeholder lists and the place of the key file.
 */
#include "harness/persist/engine.h"

#include <filesystem>

#include "harness/persist/agent_profiles.h"
#include "harness/persist/experiences.h"
#include "harness/persist/history.h"
#include "harness/persist/mcp.h"
#include "harness/persist/models.h"
#include "harness/persist/previews.h"
#include "harness/persist/rules.h"
#include "harness/persist/scheduled_tasks.h"
#include "harness/persist/settings.h"
#include "harness/persist/skills.h"
#include "harness/persist/store.h"
#include "harness/persist/tool_prefs.h"
#include "harness/persist/workspace_trash.h"
#include "internal/platform/disk.h"
#include "internal/platform/writefile.h"
#include "kit/id.h"
#include "kit/snippet.h"

namespace harness::persist {

// Shared error values for missing rows, so callers can compare a result with one of these instead
// of matching its text.
const kit::Error ErrSettingsNotFound(kit::ErrorKind::kNotFound, "settings not found");
const kit::Error ErrModelNotFound(kit::ErrorKind::kNotFound, "model not found");
const kit::Error ErrSkillNotFound(kit::ErrorKind::kNotFound, "skill not found");
const kit::Error ErrMCPServerNotFound(kit::ErrorKind::kNotFound, "mcp server not found");
const kit::Error ErrHistorySessionNotFound(kit::ErrorKind::kNotFound, "history session not found");
const kit::Error ErrHistoryRecordNotFound(kit::ErrorKind::kNotFound, "history record not found");
const kit::Error ErrHistoryRequestNotFound(kit::ErrorKind::kNotFound, "history record has no request");
const kit::Error ErrExperienceNotFound(kit::ErrorKind::kNotFound, "experience not found");
const kit::Error ErrRuleNotFound(kit::ErrorKind::kNotFound, "rule not found");
const kit::Error ErrScheduledTaskNotFound(kit::ErrorKind::kNotFound, "scheduled task not found");
const kit::Error ErrDictKeyNotFound(kit::ErrorKind::kNotFound, "dict key not found");
const kit::Error ErrAgentProfileNotFound(kit::ErrorKind::kNotFound, "agent profile not found");

// Turns a time into 28 characters whose text order is time order. With 2024-01-02T00:00:00.5Z the
// fraction "5" is padded to 500000000 and follows the first 19 characters; a whole second gets
// nine zeros. The plain texts would sort wrongly, because "." comes before "Z" and so half a
// second past would precede the full second.
std::string TimeKey(const kit::Time& t) {
  std::string s = FormatTime(t);
  std::string frac;
  if (s.size() > 20 && s[19] == '.') frac = s.substr(20, s.size() - 21);
  frac.resize(9, '0');
  return s.substr(0, 19) + frac;
}

// Builds the same key as TimeKey inside SQL, and the two must change together or comparisons
// between them break. substr counts from 1, so 21 starts after the point; for a whole second
// nothing is left and the zeros fill in. The argument is pasted into the statement, so it must be
// a column expression, not a value.
std::string TimeKeySQL(std::string_view c) {
  return fmt::format("(substr({0}, 1, 19) || substr(rtrim(substr({0}, 21), 'Z') || '000000000', 1, 9))", c);
}

std::string EscapeLike(std::string_view s) { return kit::EscapeLike(s); }

// Gives one placeholder per value: 3 makes "?,?,?". Zero makes an empty text, and SQLite accepts
// the resulting empty IN list, which matches no row.
std::string SQLInArgs(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The system's random source ends the process rather than fail (kit::RandomBytes),
// so an id is always made.
kit::Result<std::string> NewPersistID() { return kit::NewID(); }

std::string SecretKeyPathFor(std::string_view dsn) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(dsn), ec);
  // Without an absolute form the path is used as given, so the result may then be relative.
  if (ec) abs = fs::path(dsn);
  // Folds "." and ".." before parents are taken, or data/../data would yield the wrong folder. It
  // works on the text alone, so the file need not exist yet.
  abs = abs.lexically_normal();
  fs::path data_dir = abs.parent_path();
  // A database directly under the root has no folder above its own, so the root itself is used and
  // the key goes to /config/secret.key.
  fs::path parent = data_dir.has_relative_path() ? data_dir.parent_path() : data_dir;
  return (parent / "config" / "secret.key").string();
}

namespace {

// Keeps the connection, box and clock in shared pointers, so a repository made here can outlive
// the engine object. AgentProfiles takes the box as well, since its transactions also offer the
// MCP repository.
class sqliteEngine final : public Engine {
 public:
  sqliteEngine(std::shared_ptr<Conn> conn, std::shared_ptr<internal::secret::Box> box,
               std::shared_ptr<const kit::WallClock> clock)
      : conn_(std::move(conn)), box_(std::move(box)), clock_(std::move(clock)) {}

  std::shared_ptr<AgentProfileRepository> AgentProfiles() override { return NewSQLiteAgentProfiles(conn_, box_); }
  kit::Status Close() override {
    if (auto st = conn_->Close(); !st) return kit::Fail(Logged(st.error(), "close sqlite"));
    return {};
  }
  std::shared_ptr<DictRepository> Dict() override { return NewSQLiteDict(conn_); }
  std::shared_ptr<ExperienceRepository> Experiences() override { return NewSQLiteExperiences(conn_); }
  std::shared_ptr<HistoryRepository> History() override { return NewSQLiteHistory(conn_); }
  std::shared_ptr<MCPRepository> MCPServers() override { return NewSQLiteMCP(conn_, box_); }
  std::shared_ptr<ModelRepository> Models() override { return NewSQLiteModels(conn_, box_); }
  std::shared_ptr<PreviewRepository> Previews() override { return NewSQLitePreviews(conn_, clock_); }
  std::shared_ptr<RuleRepository> Rules() override { return NewSQLiteRules(conn_); }
  std::shared_ptr<ScheduledTaskRepository> ScheduledTasks() override { return NewSQLiteScheduledTasks(conn_); }
  std::shared_ptr<SessionCategoryRepository> SessionCategories() override {
    return NewSQLiteSessionCategories(conn_);
  }
  std::shared_ptr<SettingsRepository> Settings() override { return NewSQLiteSettings(conn_); }
  std::shared_ptr<SkillRepository> Skills() override { return NewSQLiteSkills(conn_); }
  std::shared_ptr<ToolPrefRepository> ToolPrefs() override { return NewSQLiteToolPrefs(conn_); }
  std::shared_ptr<WorkspaceTrashRepository> WorkspaceTrash() override { return NewSQLiteWorkspaceTrash(conn_, clock_); }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<internal::secret::Box> box_;
  std::shared_ptr<const kit::WallClock> clock_;  // handed to the repositories that stamp rows
};

kit::Result<std::shared_ptr<Engine>> OpenSQLite(std::string_view dsn, const OpenOptions& options) {
  std::string path(dsn);
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // Comes before the open, because SQLite creates a missing file but not a missing folder.
  if (auto st = internal::platform::MakeFolders(dir.string(), internal::platform::ProcessMode(0755)); !st) return kit::Fail(Logged(st.error(), "mkdir sqlite dir {}", dir.string()));
  // With the timeout, a statement that meets another connection's lock waits up to five seconds
  // before it fails as busy.
  auto conn = Conn::Open(path, internal::sqlite::OpenOptions{
                                   .busy_timeout_ms = 5000, .wal = true, .empty_image = options.empty_image});
  if (!conn) {
    kit::LogLine(conn.error().message());
    return kit::Fail(conn.error());
  }
  auto clock = options.clock ? options.clock : kit::RealClock();
  // Runs on each open, so it has to leave an up-to-date store unchanged. If it fails, the
  // connection is closed here, as no engine exists to do it.
  if (auto st = Migrate(*conn, clock->Now()); !st) {
    (void)(*conn)->Close();
    return kit::Fail(st.error());
  }
  std::string key_path = options.secret_key_path.empty() ? SecretKeyPathFor(dsn) : options.secret_key_path;
  return std::shared_ptr<Engine>(
      std::make_shared<sqliteEngine>(*conn, std::make_shared<internal::secret::Box>(std::move(key_path)), clock));
}

}  // namespace

kit::Result<std::shared_ptr<Engine>> Open(std::string_view driver, std::string_view dsn, const OpenOptions& options) {
  std::string kind = driver.empty() ? std::string("sqlite") : std::string(driver);
  // Tested before the driver, so an empty DSN gives this error whatever the driver is called.
  if (dsn.empty()) return kit::Fail("database DSN is required");
  if (kind == "sqlite") return OpenSQLite(dsn, options);
  if (kind == "mongo" || kind == "mysql" || kind == "postgres") {
    return kit::Failf("persist driver {} is not implemented", kind);
  }
  return kit::Failf("unknown persist driver: {}", kind);
}

}  // namespace harness::persist
