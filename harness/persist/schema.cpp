// The schema of agent.db and the migrations that run at every open. Every
// step is idempotent: tables and indexes are created only when missing,
// columns are added only when the table's column list lacks them, and seeds
// insert only absent keys.
#include <span>
#include <string>
#include <vector>

#include "harness/persist/store.h"
#include "internal/sqlite/schema.h"

namespace harness::persist {

namespace {

// The CHECK on id limits the table to one row: an insert with another id breaks the check, and a
// second insert with id 1 breaks the primary key. As with the other tables here, CREATE ... IF NOT
// EXISTS leaves an existing table alone, so an edit to this text reaches new stores only.
constexpr const char* kSettingsTable = R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  openai_api_key TEXT NOT NULL,
  openai_model TEXT NOT NULL,
  openai_base_url TEXT NOT NULL,
  chat_mode TEXT NOT NULL,
  system_prompt TEXT NOT NULL,
  extra_body TEXT NOT NULL,
  max_steps INTEGER NOT NULL DEFAULT 150,
  default_model_id TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);)sql";

// Skills and MCP servers have their own id plus a UNIQUE name, while tool_prefs uses the name
// itself as its key. tool_group is the one column here that may be NULL; that is also what lets it
// be added to an older table without a default.
constexpr const char* kCatalogTables = R"sql(
CREATE TABLE IF NOT EXISTS skills (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL,
  content TEXT NOT NULL,
  path TEXT NOT NULL DEFAULT '',
  scope TEXT NOT NULL DEFAULT 'global',
  enabled INTEGER NOT NULL,
  source TEXT NOT NULL DEFAULT 'system',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mcp_servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  command TEXT NOT NULL,
  args_json TEXT NOT NULL,
  env_json TEXT NOT NULL,
  url TEXT NOT NULL DEFAULT '',
  headers_json TEXT NOT NULL DEFAULT '{}',
  transport TEXT NOT NULL DEFAULT '',
  scope TEXT NOT NULL DEFAULT 'global',
  source TEXT NOT NULL DEFAULT 'system',
  connected INTEGER NOT NULL DEFAULT 0,
  tools_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tool_prefs (
  name TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL,
  permission TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  tool_group TEXT,
  updated_at TEXT NOT NULL
);)sql";

// A request is kept either whole in request_json or as a layout in request_parts, which refers to
// the two call_request tables. Pieces are keyed by instance and hash, so equal text is stored once
// per instance but again for another. Items are keyed by instance, list and seq, and WITHOUT ROWID
// stores the rows in that key's order, so a range of a log lies together. The index on
// call_records gives an instance's records by time, with id settling equal times.
constexpr const char* kHistoryTables = R"sql(
CREATE TABLE IF NOT EXISTS call_sessions (
  instance_id TEXT PRIMARY KEY,
  parent_id TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  model_id TEXT NOT NULL,
  model TEXT NOT NULL,
  workspace TEXT NOT NULL,
  depth INTEGER NOT NULL,
  agent_role TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  previous_response_id TEXT NOT NULL,
  step INTEGER NOT NULL,
  extra_steps INTEGER NOT NULL DEFAULT 0,
  todos_json TEXT NOT NULL,
  pending_json TEXT NOT NULL,
  partial_outputs_json TEXT NOT NULL,
  model_messages_json TEXT NOT NULL DEFAULT '[]',
  last_input_tokens INTEGER NOT NULL DEFAULT 0,
  progress TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '',
  category_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS call_records (
  id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  reasoning_content TEXT NOT NULL DEFAULT '',
  tool_name TEXT NOT NULL,
  tool_call_id TEXT NOT NULL,
  arguments TEXT NOT NULL,
  output TEXT NOT NULL,
  is_error INTEGER NOT NULL,
  model TEXT NOT NULL,
  step INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cached_tokens INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER NOT NULL,
  stop_reason TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT NOT NULL,
  request_json TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  request_parts TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS call_request_pieces (
  instance_id TEXT NOT NULL,
  hash TEXT NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY (instance_id, hash)
);
CREATE TABLE IF NOT EXISTS call_request_items (
  instance_id TEXT NOT NULL,
  list TEXT NOT NULL,
  seq INTEGER NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY (instance_id, list, seq)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_call_records_instance ON call_records (instance_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_call_sessions_updated ON call_sessions (updated_at);
CREATE INDEX IF NOT EXISTS idx_call_sessions_created ON call_sessions (created_at);)sql";

// Also indexes call_sessions.category_id, so it must run after the script that creates
// call_sessions. There are no foreign keys: the database does not stop a category from being
// deleted while sessions or child categories still name it.
constexpr const char* kSessionCategories = R"sql(
CREATE TABLE IF NOT EXISTS session_categories (
  id TEXT PRIMARY KEY,
  parent_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_session_categories_parent ON session_categories (parent_id);
CREATE INDEX IF NOT EXISTS idx_call_sessions_category ON call_sessions (category_id);)sql";

// Neither name nor openai_model is unique, so several rows may describe the same model with
// different settings; id alone tells them apart.
constexpr const char* kModelsTable = R"sql(
CREATE TABLE IF NOT EXISTS llm_models (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  openai_api_key TEXT NOT NULL,
  openai_model TEXT NOT NULL,
  openai_base_url TEXT NOT NULL,
  chat_mode TEXT NOT NULL,
  system_prompt TEXT NOT NULL DEFAULT '',
  extra_body TEXT NOT NULL,
  max_steps INTEGER NOT NULL DEFAULT 150,
  context_window INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);)sql";

// max_steps has no default here, unlike in llm_models, so an insert must supply it.
constexpr const char* kPresetUsagesTable = R"sql(
CREATE TABLE IF NOT EXISTS llm_preset_usages (
  id TEXT PRIMARY KEY,
  max_steps INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);)sql";

// Titles may repeat, unlike the names in rules.
constexpr const char* kExperiencesTable = R"sql(
CREATE TABLE IF NOT EXISTS experiences (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);)sql";

// The UNIQUE name is what enforces the promise in rules.h: a Create or Update that would give two
// rules the same name fails in SQLite. The default for source matters only to an insert that
// leaves the column out, which the one in rules.cpp does not.
constexpr const char* kRulesTable = R"sql(
CREATE TABLE IF NOT EXISTS rules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  content TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  source TEXT NOT NULL DEFAULT 'system',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);)sql";

// Empty text in last_run_at and next_run_at means unset, which matches how FormatOptionalTime
// writes the zero time. created_at and updated_at have no default, because empty text there could
// not be read back as a time.
constexpr const char* kScheduledTasksTable = R"sql(
CREATE TABLE IF NOT EXISTS scheduled_tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  goal TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  schedule_kind TEXT NOT NULL,
  schedule_expr TEXT NOT NULL,
  timezone TEXT NOT NULL,
  model_id TEXT NOT NULL DEFAULT '',
  workspace TEXT NOT NULL DEFAULT '',
  last_run_at TEXT NOT NULL DEFAULT '',
  last_status TEXT NOT NULL DEFAULT 'idle',
  last_error TEXT NOT NULL DEFAULT '',
  last_instance_id TEXT NOT NULL DEFAULT '',
  next_run_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);)sql";

// The primary key on key is also the conflict target that the seeding in MigrateAppDict names;
// without a unique key there, SQLite would reject that statement.
constexpr const char* kDictTable = R"sql(
CREATE TABLE IF NOT EXISTS app_dict (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);)sql";

// Names are unique across profiles. The tool, skill and MCP selections are JSON text inside the
// row, so the database does not check that the ids in them exist.
constexpr const char* kAgentProfilesTable = R"sql(
CREATE TABLE IF NOT EXISTS agent_profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL,
  capabilities_json TEXT NOT NULL,
  model_id TEXT NOT NULL,
  system_prompt TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  source TEXT NOT NULL DEFAULT 'app',
  tool_names_json TEXT NOT NULL,
  skill_ids_json TEXT NOT NULL,
  mcp_ids_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);)sql";

// An instance can hold a path once, while two instances may hold the same path. The index serves
// reads of one instance's items in order of update.
constexpr const char* kPreviewItemsTable = R"sql(
CREATE TABLE IF NOT EXISTS preview_items (
  id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  path TEXT NOT NULL,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (instance_id, path)
);
CREATE INDEX IF NOT EXISTS idx_preview_items_instance ON preview_items (instance_id, updated_at);)sql";

// Two indexes, because entries can be looked up by workspace or by instance, in both cases ordered
// by deletion time.
constexpr const char* kWorkspaceTrashTable = R"sql(
CREATE TABLE IF NOT EXISTS workspace_trash (
  id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  workspace TEXT NOT NULL,
  original_path TEXT NOT NULL,
  trash_path TEXT NOT NULL,
  deleted_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_workspace_trash_workspace ON workspace_trash (workspace, deleted_at);
CREATE INDEX IF NOT EXISTS idx_workspace_trash_instance ON workspace_trash (instance_id, deleted_at);)sql";

// Values are text whatever they mean, as app_dict.value is: the number 50 is seeded as "50".
struct DictSeed {
  const char* key;
  const char* value;
};
// Changing a value here affects stores that lack the key; a store that was seeded before keeps its
// old value.
constexpr DictSeed kDictSeeds[] = {
    {"experience.enabled", "true"},
    {"experience.read_limit", "50"},
    {"agent.open_enabled", "false"},
    {"subagent.max_count", "10"},
};

// Runs a script of one or more statements. The label goes in as an argument to "{}" and not as the
// format itself, so braces in it would be harmless.
kit::Status Script(const std::shared_ptr<Conn>& conn, const char* sql, std::string_view what) {
  if (auto st = conn->ExecScript(kit::Context::Background(), sql); !st) {
    return kit::Fail(Logged(st.error(), "{}", what));
  }
  return {};
}

// The columns tables gained after their first release: a new table has them
// from its CREATE above, an older one gets the ones it lacks.
constexpr internal::sqlite::AddedColumn kToolPrefsAdditions[] = {{"tool_prefs", "tool_group", "TEXT"}};
// Keep these definitions equal to the ones in the CREATE texts. SQLite adds a NOT NULL column only
// with a non-NULL default, and rows already present then read as that default: an old session gets
// extra_steps 0. An added column goes to the end of its table, whereas a new call_sessions has
// extra_steps in the middle, so statements should name their columns and not count on position.
constexpr internal::sqlite::AddedColumn kHistoryAdditions[] = {
    {"call_sessions", "extra_steps", "INTEGER NOT NULL DEFAULT 0"},
    {"call_records", "request_parts", "TEXT NOT NULL DEFAULT ''"}};

// Takes a span so that lists of different lengths, one entry for tool_prefs and two for the
// history tables, go through the same call.
kit::Status AddMissing(const std::shared_ptr<Conn>& conn, std::span<const internal::sqlite::AddedColumn> columns) {
  if (auto st = internal::sqlite::AddMissingColumns(*conn, kit::Context::Background(), columns); !st) {
    return kit::Fail(Logged(st.error(), "migrate added columns"));
  }
  return {};
}

// The tables come first: on a new store there would otherwise be no tool_prefs whose columns could
// be compared.
kit::Status MigrateCatalogTables(const std::shared_ptr<Conn>& conn) {
  if (auto st = Script(conn, kCatalogTables, "migrate catalog tables"); !st) return st;
  return AddMissing(conn, kToolPrefsAdditions);
}

// The order matters: create the tables, add what older ones lack, then run the categories script,
// whose index needs call_sessions to exist.
kit::Status MigrateHistoryTables(const std::shared_ptr<Conn>& conn) {
  if (auto st = Script(conn, kHistoryTables, "migrate history tables"); !st) return st;
  if (auto st = AddMissing(conn, kHistoryAdditions); !st) return st;
  return Script(conn, kSessionCategories, "migrate session categories");
}

// Creates the table and then inserts the seeds one by one, all stamped with the same time. It runs
// at every open, so it must not disturb values that were changed since.
kit::Status MigrateAppDict(const std::shared_ptr<Conn>& conn, const kit::Time& at) {
  if (auto st = Script(conn, kDictTable, "migrate app_dict table"); !st) return st;
  std::string now = FormatTime(at);
  for (const auto& seed : kDictSeeds) {
    // DO NOTHING keeps an existing row whole, updated_at included: if experience.read_limit was
    // set to 20, it stays 20 and is not put back to 50. A skipped insert is not an error.
    auto r = conn->Exec(kit::Context::Background(),
                        "INSERT INTO app_dict (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO NOTHING",
                        {seed.key, seed.value, now});
    if (!r) return kit::Fail(Logged(r.error(), "seed app_dict {}", seed.key));
  }
  return {};
}

}  // namespace

namespace {

// Stops at the first step that fails and returns its error, leaving the undoing to Migrate. The
// steps run inside Migrate's transaction, so a script added here must not contain its own BEGIN or
// COMMIT: SQLite refuses a nested BEGIN, and a COMMIT would end the outer transaction early. A new
// table needs its script called here, after any table its indexes refer to.
kit::Status MigrateSteps(const std::shared_ptr<Conn>& conn, const kit::Time& now) {
  if (auto st = Script(conn, kSettingsTable, "migrate sqlite settings"); !st) return st;
  if (auto st = MigrateCatalogTables(conn); !st) return st;
  if (auto st = MigrateHistoryTables(conn); !st) return st;
  if (auto st = Script(conn, kModelsTable, "migrate llm_models"); !st) return st;
  if (auto st = Script(conn, kPresetUsagesTable, "migrate llm_preset_usages"); !st) return st;
  if (auto st = Script(conn, kExperiencesTable, "migrate experiences table"); !st) return st;
  if (auto st = Script(conn, kRulesTable, "migrate rules table"); !st) return st;
  if (auto st = Script(conn, kScheduledTasksTable, "migrate scheduled_tasks table"); !st) return st;
  if (auto st = MigrateAppDict(conn, now); !st) return st;
  if (auto st = Script(conn, kAgentProfilesTable, "migrate agent_profiles table"); !st) return st;
  if (auto st = Script(conn, kPreviewItemsTable, "migrate preview_items table"); !st) return st;
  return Script(conn, kWorkspaceTrashTable, "migrate workspace_trash table");
}

}  // namespace

// The steps run in one transaction: a new store is written and synced to
// disk once instead of once per table, and a step that fails leaves the
// store as it was.
kit::Status Migrate(const std::shared_ptr<Conn>& conn, const kit::Time& now) {
  const kit::Context bg = kit::Context::Background();
  // SQLite covers CREATE TABLE and ALTER TABLE by transactions too, so a rollback takes back
  // schema changes along with the seeds. The connection must not already be in a transaction, or
  // this BEGIN fails.
  if (auto st = conn->ExecScript(bg, "BEGIN"); !st) return kit::Fail(Logged(st.error(), "begin migration"));
  // The result of the rollback is dropped on purpose, so the caller gets the step's error, which
  // tells what went wrong.
  if (auto st = MigrateSteps(conn, now); !st) {
    (void)conn->ExecScript(bg, "ROLLBACK");
    return st;
  }
  // A COMMIT that fails, for instance because the database is busy, can leave the transaction
  // open. The rollback closes it, so that later statements on this connection do not run inside
  // it.
  if (auto st = conn->ExecScript(bg, "COMMIT"); !st) {
    (void)conn->ExecScript(bg, "ROLLBACK");
    return kit::Fail(Logged(st.error(), "commit migration"));
  }
  return {};
}

}  // namespace harness::persist
