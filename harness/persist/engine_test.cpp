/*
 * Checks how the store is opened, migrated and closed, along with the value parsers and the
 * built-in prompt. The schema tests read SQLite's own catalogue through a raw connection and
 * compare it with the tables and indexes written out here, so a schema change has to be made in
 * both places. The fixture tests start from a store that is already open, while the plain ones
 * open their own file in a temporary folder. Two tests close the fixture's engine themselves and
 * then drop it.
 */
#include "harness/persist/engine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "harness/persist/history.h"
#include "harness/persist/product_prompt.h"
#include "harness/persist/rules.h"
#include "harness/persist/settings.h"
#include "harness/persist/testutil_test.h"
#include "harness/persist/tool_prefs.h"
#include "harness/persist/values.h"
#include "internal/sqlite/conn.h"
#include "kit/text.h"

namespace harness::persist {
namespace {

using internal::sqlite::Row;
using testing::At;
using testing::StoreTest;

// Each column as "name TYPE [NOT NULL] [DEFAULT x] [PK]", from PRAGMA table_info.
std::vector<std::string> Columns(internal::sqlite::Conn& c, const std::string& table) {
  // Takes the table name as part of the statement, so it is meant for the fixed names in this
  // file.
  std::vector<std::string> out;
  auto rows = c.Query(kit::Context::Background(), fmt::format("PRAGMA table_info({})", table));
  EXPECT_TRUE(rows);
  while (true) {
    auto n = rows->Next();
    // Next gives a result that holds a bool, so the loop ends both on an error and after the last
    // row. A failed read therefore shows up as a shorter list in the comparison.
    if (!n || !*n) break;
    // table_info gives, by index, 1 the name, 2 the type, 3 the NOT NULL flag, 4 the default and 5
    // the place in the primary key.
    const Row& r = rows->row();
    std::string col = r.Text(1) + " " + r.Text(2);
    if (r.Int64(3)) col += " NOT NULL";
    // The default arrives as SQL source text, so an empty string default appears as two quotes, as
    // in "path TEXT NOT NULL DEFAULT ''". NULL means that no default was declared.
    if (!r.IsNull(4)) col += " DEFAULT " + r.Text(4);
    // The number is the column's position in the key, counted from 1. In a key of several columns
    // each of them is non-zero and gets the mark, as for instance_id and hash in
    // call_request_pieces.
    if (r.Int64(5)) col += " PK";
    out.push_back(col);
  }
  return out;
}

// Every index as "table.index(col, col)", including those of UNIQUE constraints.
std::vector<std::string> Indexes(internal::sqlite::Conn& c) {
  // The names are collected first and in a scope of their own, so the catalogue query is finished
  // before the queries per index start.
  std::vector<std::pair<std::string, std::string>> names;
  {
    auto rows = c.Query(kit::Context::Background(),
                        "SELECT tbl_name, name FROM sqlite_master WHERE type = 'index' ORDER BY tbl_name, name");
    while (true) {
      auto n = rows->Next();
      if (!n || !*n) break;
      names.emplace_back(rows->row().Text(0), rows->row().Text(1));
    }
  }
  std::vector<std::string> out;
  for (const auto& [table, index] : names) {
    std::string cols;
    auto rows = c.Query(kit::Context::Background(), fmt::format("PRAGMA index_info({})", index));
    while (true) {
      auto n = rows->Next();
      if (!n || !*n) break;
      // index_info lists the columns in index order and has the name at index 2. That order is
      // part of the check, since (instance_id, created_at, id) serves other lookups than the same
      // columns turned round.
      cols += (cols.empty() ? "" : ", ") + rows->row().Text(2);
    }
    // SQLite names the indexes behind PRIMARY KEY and UNIQUE itself, with a running number, such
    // as sqlite_autoindex_skills_1. They are reduced to "auto", so the expectation depends on the
    // columns and not on the numbering.
    bool automatic = index.rfind("sqlite_autoindex_", 0) == 0;
    out.push_back(fmt::format("{}.{}({})", table, automatic ? "auto" : index, cols));
  }
  return out;
}

// The expected layout, in the format that Columns produces. The columns of a table are compared in
// order, so a column added by a migration has to be listed at the place where it lands. The map
// itself sorts by table name and says nothing about the order in which tables are made.
const std::map<std::string, std::vector<std::string>>& ExpectedTables() {
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"app_settings",
       {"id INTEGER PK", "openai_api_key TEXT NOT NULL", "openai_model TEXT NOT NULL",
        "openai_base_url TEXT NOT NULL", "chat_mode TEXT NOT NULL", "system_prompt TEXT NOT NULL",
        "extra_body TEXT NOT NULL", "max_steps INTEGER NOT NULL DEFAULT 150",
        "default_model_id TEXT NOT NULL DEFAULT ''", "updated_at TEXT NOT NULL"}},
      {"skills",
       {"id TEXT PK", "name TEXT NOT NULL", "description TEXT NOT NULL", "content TEXT NOT NULL",
        "path TEXT NOT NULL DEFAULT ''", "scope TEXT NOT NULL DEFAULT 'global'", "enabled INTEGER NOT NULL",
        "source TEXT NOT NULL DEFAULT 'system'", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"mcp_servers",
       {"id TEXT PK", "name TEXT NOT NULL", "command TEXT NOT NULL", "args_json TEXT NOT NULL",
        "env_json TEXT NOT NULL", "url TEXT NOT NULL DEFAULT ''", "headers_json TEXT NOT NULL DEFAULT '{}'",
        "transport TEXT NOT NULL DEFAULT ''", "scope TEXT NOT NULL DEFAULT 'global'",
        "source TEXT NOT NULL DEFAULT 'system'", "connected INTEGER NOT NULL DEFAULT 0",
        "tools_json TEXT NOT NULL DEFAULT '[]'", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"tool_prefs",
       {"name TEXT PK", "enabled INTEGER NOT NULL", "permission TEXT NOT NULL",
        "description TEXT NOT NULL DEFAULT ''", "tool_group TEXT", "updated_at TEXT NOT NULL"}},
      {"call_sessions",
       {"instance_id TEXT PK", "parent_id TEXT NOT NULL", "title TEXT NOT NULL", "status TEXT NOT NULL",
        "model_id TEXT NOT NULL", "model TEXT NOT NULL", "workspace TEXT NOT NULL", "depth INTEGER NOT NULL",
        "agent_role TEXT NOT NULL DEFAULT ''", "label TEXT NOT NULL DEFAULT ''",
        "previous_response_id TEXT NOT NULL", "step INTEGER NOT NULL", "extra_steps INTEGER NOT NULL DEFAULT 0",
        "todos_json TEXT NOT NULL", "pending_json TEXT NOT NULL", "partial_outputs_json TEXT NOT NULL",
        "model_messages_json TEXT NOT NULL DEFAULT '[]'", "last_input_tokens INTEGER NOT NULL DEFAULT 0",
        "progress TEXT NOT NULL DEFAULT ''", "color TEXT NOT NULL DEFAULT ''",
        "category_id TEXT NOT NULL DEFAULT ''", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"call_records",
       {"id TEXT PK", "instance_id TEXT NOT NULL", "kind TEXT NOT NULL", "role TEXT NOT NULL",
        "content TEXT NOT NULL", "reasoning_content TEXT NOT NULL DEFAULT ''", "tool_name TEXT NOT NULL",
        "tool_call_id TEXT NOT NULL", "arguments TEXT NOT NULL", "output TEXT NOT NULL", "is_error INTEGER NOT NULL",
        "model TEXT NOT NULL", "step INTEGER NOT NULL", "input_tokens INTEGER NOT NULL",
        "output_tokens INTEGER NOT NULL", "cached_tokens INTEGER NOT NULL DEFAULT 0", "duration_ms INTEGER NOT NULL",
        "stop_reason TEXT NOT NULL", "status TEXT NOT NULL", "error TEXT NOT NULL",
        "request_json TEXT NOT NULL DEFAULT ''", "created_at TEXT NOT NULL", "request_parts TEXT NOT NULL DEFAULT ''"}},
      {"call_request_pieces", {"instance_id TEXT NOT NULL PK", "hash TEXT NOT NULL PK", "body TEXT NOT NULL"}},
      {"call_request_items",
       {"instance_id TEXT NOT NULL PK", "list TEXT NOT NULL PK", "seq INTEGER NOT NULL PK", "body TEXT NOT NULL"}},
      {"session_categories",
       {"id TEXT PK", "parent_id TEXT NOT NULL DEFAULT ''", "title TEXT NOT NULL", "color TEXT NOT NULL DEFAULT ''",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"llm_models",
       {"id TEXT PK", "name TEXT NOT NULL", "openai_api_key TEXT NOT NULL", "openai_model TEXT NOT NULL",
        "openai_base_url TEXT NOT NULL", "chat_mode TEXT NOT NULL", "system_prompt TEXT NOT NULL DEFAULT ''",
        "extra_body TEXT NOT NULL", "max_steps INTEGER NOT NULL DEFAULT 150",
        "context_window INTEGER NOT NULL DEFAULT 0", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"llm_preset_usages", {"id TEXT PK", "max_steps INTEGER NOT NULL", "updated_at TEXT NOT NULL"}},
      {"experiences",
       {"id TEXT PK", "title TEXT NOT NULL", "content TEXT NOT NULL", "enabled INTEGER NOT NULL",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"rules",
       {"id TEXT PK", "name TEXT NOT NULL", "content TEXT NOT NULL", "enabled INTEGER NOT NULL",
        "source TEXT NOT NULL DEFAULT 'system'", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"scheduled_tasks",
       {"id TEXT PK", "title TEXT NOT NULL", "goal TEXT NOT NULL", "enabled INTEGER NOT NULL",
        "schedule_kind TEXT NOT NULL", "schedule_expr TEXT NOT NULL", "timezone TEXT NOT NULL",
        "model_id TEXT NOT NULL DEFAULT ''", "workspace TEXT NOT NULL DEFAULT ''",
        "last_run_at TEXT NOT NULL DEFAULT ''", "last_status TEXT NOT NULL DEFAULT 'idle'",
        "last_error TEXT NOT NULL DEFAULT ''", "last_instance_id TEXT NOT NULL DEFAULT ''",
        "next_run_at TEXT NOT NULL DEFAULT ''", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"app_dict", {"key TEXT PK", "value TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"agent_profiles",
       {"id TEXT PK", "name TEXT NOT NULL", "description TEXT NOT NULL", "capabilities_json TEXT NOT NULL",
        "model_id TEXT NOT NULL", "system_prompt TEXT NOT NULL", "enabled INTEGER NOT NULL",
        "source TEXT NOT NULL DEFAULT 'app'", "tool_names_json TEXT NOT NULL", "skill_ids_json TEXT NOT NULL",
        "mcp_ids_json TEXT NOT NULL", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"preview_items",
       {"id TEXT PK", "instance_id TEXT NOT NULL", "path TEXT NOT NULL", "title TEXT NOT NULL",
        "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"workspace_trash",
       {"id TEXT PK", "instance_id TEXT NOT NULL", "workspace TEXT NOT NULL", "original_path TEXT NOT NULL",
        "trash_path TEXT NOT NULL", "deleted_at TEXT NOT NULL"}},
  };
  return tables;
}

// In the format of Indexes. A table with a text key and a unique name has two automatic entries,
// as skills does. app_settings has none, because an INTEGER PRIMARY KEY is the rowid itself and
// needs no index.
const std::vector<std::string> kExpectedIndexes = {
    "agent_profiles.auto(id)",
    "agent_profiles.auto(name)",
    "app_dict.auto(key)",
    "call_records.auto(id)",
    "call_records.idx_call_records_instance(instance_id, created_at, id)",
    "call_request_pieces.auto(instance_id, hash)",
    "call_sessions.auto(instance_id)",
    "call_sessions.idx_call_sessions_category(category_id)",
    "call_sessions.idx_call_sessions_created(created_at)",
    "call_sessions.idx_call_sessions_updated(updated_at)",
    "experiences.auto(id)",
    "llm_models.auto(id)",
    "llm_preset_usages.auto(id)",
    "mcp_servers.auto(id)",
    "mcp_servers.auto(name)",
    "preview_items.auto(id)",
    "preview_items.auto(instance_id, path)",
    "preview_items.idx_preview_items_instance(instance_id, updated_at)",
    "rules.auto(id)",
    "rules.auto(name)",
    "scheduled_tasks.auto(id)",
    "session_categories.auto(id)",
    "session_categories.idx_session_categories_parent(parent_id)",
    "skills.auto(id)",
    "skills.auto(name)",
    "tool_prefs.auto(name)",
    "workspace_trash.auto(id)",
    "workspace_trash.idx_workspace_trash_instance(instance_id, deleted_at)",
    "workspace_trash.idx_workspace_trash_workspace(workspace, deleted_at)",
};

// Takes its argument by value, so the constant list above can be passed and stays as it is.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Everything a second open could change: schema, seeds and their times.
std::string Snapshot(internal::sqlite::Conn& c) {
  std::string out;
  // Automatic indexes have no SQL text, and joining a NULL would make the whole line NULL, hence
  // the ifnull. The fixed order by name makes two snapshots comparable as plain text.
  auto rows = c.Query(kit::Context::Background(),
                      "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name");
  while (true) {
    auto n = rows->Next();
    if (!n || !*n) break;
    out += rows->row().Text(0) + "\n";
  }
  // Ends the first statement before the second query starts on the same connection.
  rows->Close();
  // The time is part of the line, so a seed written again with the same value but a new time would
  // still be noticed.
  auto dict = c.Query(kit::Context::Background(), "SELECT key, value, updated_at FROM app_dict ORDER BY key");
  while (true) {
    auto n = dict->Next();
    if (!n || !*n) break;
    out += dict->row().Text(0) + "=" + dict->row().Text(1) + "@" + dict->row().Text(2) + "\n";
  }
  return out;
}

// Takes the store just as the fixture opened it and compares tables, columns, indexes, journal
// mode, folder mode and seeded settings with what a new store must have.
TEST_F(StoreTest, FreshFolderGetsTheWholeSchemaSeedsAndWal) {
  std::vector<std::string> tables;
  {
    // Rows of sqlite_master are added as tables are created, so ordering by rowid gives the order
    // of creation, which the list below fixes. The filter by type keeps indexes out.
    auto rows = raw_.Conn().Query(ctx_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    while (true) {
      auto n = rows->Next();
      if (!n || !*n) break;
      tables.push_back(rows->row().Text(0));
    }
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"app_settings", "skills", "mcp_servers", "tool_prefs", "call_sessions",
                                              "call_records", "call_request_pieces", "call_request_items", "session_categories", "llm_models",
                                              "llm_preset_usages", "experiences", "rules", "scheduled_tasks",
                                              "app_dict", "agent_profiles", "preview_items", "workspace_trash"}));
  for (const auto& [table, cols] : ExpectedTables()) EXPECT_EQ(Columns(raw_.Conn(), table), cols) << table;
  // Both sides are sorted, so only the content counts. An index missing, added or built over other
  // columns fails the comparison.
  EXPECT_EQ(Sorted(Indexes(raw_.Conn())), Sorted(kExpectedIndexes));
  // The mode is asked for on the raw connection, not the engine's. WAL is recorded in the database
  // file, so each connection sees it.
  EXPECT_EQ(raw_.Text("PRAGMA journal_mode"), "wal");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode carries as well.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto dict = engine_->Dict();
  // The seeds are stored as text whatever they mean, so a switch is the word "true" or "false" and
  // a limit is its decimal digits.
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{{"experience.enabled", "true"},
                                                                            {"experience.read_limit", "50"},
                                                                            {"agent.open_enabled", "false"},
                                                                            {"subagent.max_count", "10"}}) {
    auto e = dict->Get(ctx_, key);
    ASSERT_TRUE(e) << key;
    EXPECT_EQ(e->value, value);
  }
}

// Opening runs the migrations again, and they must neither alter the schema nor put a seed back
// over a value the user has changed.
TEST_F(StoreTest, OpeningAgainChangesNothingAndKeepsUserValues) {
  // Changes a seeded key, 50 by default, before the snapshot is taken. The snapshot thus holds the
  // value 20 with its own time, and a reseed would alter both.
  ASSERT_TRUE(engine_->Dict()->Set(ctx_, {"experience.read_limit", "20", At(1'700'000'000)}));
  std::string before = Snapshot(raw_.Conn());
  ASSERT_TRUE(engine_->Close());
  // Goes round twice, so the second pass opens a store that has already been through a reopening.
  for (int i = 0; i < 2; ++i) {
    auto again = Open("sqlite", dsn_);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(Snapshot(raw_.Conn()), before);
    EXPECT_EQ((*again)->Dict()->Get(ctx_, "experience.read_limit")->value, "20");
    ASSERT_TRUE((*again)->Close());
  }
  // The engine was closed above and others have opened the file since, so it is released here,
  // before the fixture is taken down.
  engine_.reset();
}

// Builds a file in an older layout by hand and opens it through the engine, which has to add what
// is missing and keep the rows.
TEST(StoreMigration, OlderLayoutGainsItsColumnsWithoutLosingRows) {
  ::testing::fixtures::TempDir dir("persist-legacy");
  std::string dsn = (dir / "agent.db").string();
  {
    // Uses the bare connection rather than Open, because Open would run the migrations and leave
    // no old layout to test.
    auto c = internal::sqlite::Conn::Open(dsn);
    ASSERT_TRUE(c);
    // Two columns of the present schema are absent: tool_group in tool_prefs and extra_steps in
    // call_sessions. The other tables don't exist at all, so the migration has to create some
    // tables and extend others in one run.
    ASSERT_TRUE((*c)->ExecScript(kit::Context::Background(), R"sql(
      CREATE TABLE tool_prefs (name TEXT PRIMARY KEY, enabled INTEGER NOT NULL, permission TEXT NOT NULL,
        description TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL);
      INSERT INTO tool_prefs VALUES ('Read', 1, 'auto', '', '2024-01-01T00:00:00Z');
      INSERT INTO tool_prefs VALUES ('Shell', 0, 'confirm', 'runs commands', '2024-01-02T00:00:00.5Z');
      CREATE TABLE call_sessions (instance_id TEXT PRIMARY KEY, parent_id TEXT NOT NULL, title TEXT NOT NULL,
        status TEXT NOT NULL, model_id TEXT NOT NULL, model TEXT NOT NULL, workspace TEXT NOT NULL,
        depth INTEGER NOT NULL, agent_role TEXT NOT NULL DEFAULT '', label TEXT NOT NULL DEFAULT '',
        previous_response_id TEXT NOT NULL, step INTEGER NOT NULL, todos_json TEXT NOT NULL,
        pending_json TEXT NOT NULL, partial_outputs_json TEXT NOT NULL,
        model_messages_json TEXT NOT NULL DEFAULT '[]', last_input_tokens INTEGER NOT NULL DEFAULT 0,
        progress TEXT NOT NULL DEFAULT '', color TEXT NOT NULL DEFAULT '', category_id TEXT NOT NULL DEFAULT '',
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      INSERT INTO call_sessions (instance_id, parent_id, title, status, model_id, model, workspace, depth,
        agent_role, previous_response_id, step, todos_json, pending_json, partial_outputs_json, created_at,
        updated_at) VALUES ('a', '', 'old one', 'completed', 'm', 'gpt', '/w', 0, 'main', '', 3, '[]', '[]', '[]',
        '2024-01-01T00:00:00Z', '2024-01-01T00:00:01Z');
      INSERT INTO call_sessions (instance_id, parent_id, title, status, model_id, model, workspace, depth,
        agent_role, previous_response_id, step, todos_json, pending_json, partial_outputs_json, created_at,
        updated_at) VALUES ('b', 'a', 'child', 'failed', 'm', 'gpt', '/w', 1, 'sub', '', 1, '[]', '[]', '[]',
        '2024-01-01T00:00:00Z', '2024-01-01T00:00:02Z');
    )sql"));
    // Closed before the engine opens the file, so the migration starts with no other connection on
    // it.
    ASSERT_TRUE((*c)->Close());
  }
  // The empty driver name stands for sqlite, so the default is exercised on the way.
  auto engine = Open("", dsn);
  ASSERT_TRUE(engine) << engine.error().message();
  auto ctx = kit::Context::Background();

  auto prefs = (*engine)->ToolPrefs()->List(ctx);
  ASSERT_TRUE(prefs) << prefs.error().message();
  ASSERT_EQ(prefs->size(), 2u);
  EXPECT_EQ((*prefs)[0].name, "Read");
  EXPECT_EQ((*prefs)[1].description, "runs commands");
  // The added column is NULL in old rows, which reads as "no group set" and not as a group with an
  // empty name.
  for (const auto& p : *prefs) EXPECT_FALSE(p.group_set) << p.name;

  auto sessions = (*engine)->History()->ListAllSessions(ctx);
  ASSERT_TRUE(sessions) << sessions.error().message();
  ASSERT_EQ(sessions->size(), 2u);
  // Neither old row had this column, so both show its default of 0.
  for (const auto& s : *sessions) EXPECT_EQ(s.extra_steps, 0) << s.instance_id;
  // Sessions come with the latest update first. "b" ends at second 2 and "a" at second 1, so the
  // older parent is at index 1.
  EXPECT_EQ((*sessions)[1].title, "old one");
  EXPECT_EQ((*sessions)[1].step, 3);

  // Categories came with the migration and work on the old rows.
  ASSERT_TRUE((*engine)->SessionCategories()->SetSessionCategory(ctx, "a", "cat"));
  ASSERT_TRUE((*engine)->Close());
}

// Pins the order of the checks and the exact driver names. "postgres" without a DSN reports the
// DSN, and "SQLite" is unknown because the name is compared with its case.
TEST(StoreOpen, DriverAndPathRules) {
  ::testing::fixtures::TempDir dir("persist-open");
  struct Case {
    std::string driver, dsn, error;
  };
  // Two folders deep and neither exists, so the test can see both that a refusal creates nothing
  // and that a good open creates the whole path.
  std::string nested = (dir / "a" / "b" / "agent.db").string();
  for (const Case& c : std::vector<Case>{
           {"", "", "database DSN is required"},
           {"postgres", "", "database DSN is required"},
           {"postgres", nested, "persist driver postgres is not implemented"},
           {"mongo", nested, "persist driver mongo is not implemented"},
           {"mysql", nested, "persist driver mysql is not implemented"},
           {"sqlite3", nested, "unknown persist driver: sqlite3"},
           {"SQLite", nested, "unknown persist driver: SQLite"},
       }) {
    auto e = Open(c.driver, c.dsn);
    ASSERT_FALSE(e) << c.driver;
    EXPECT_EQ(e.error().message(), c.error);
  }
  // The refusals that were given this path came before the folder step, so even the first folder
  // is absent.
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  auto e = Open("", nested);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(std::filesystem::exists(nested));
  ASSERT_TRUE((*e)->Close());
}

TEST(StoreOpen, RefusesAFolderInPlaceOfTheFile) {
  ::testing::fixtures::TempDir dir("persist-dirdsn");
  // A folder takes the name of the database file. Its parent exists, so making folders succeeds
  // and the failure has to come from opening the file.
  std::filesystem::create_directories(dir / "agent.db");
  auto e = Open("", (dir / "agent.db").string());
  ASSERT_FALSE(e);
  // Only the start is compared, as the remainder holds the path and the cause. The connection's
  // error reaches the caller without a further prefix from Open.
  EXPECT_EQ(e.error().message().rfind("open sqlite ", 0), 0u) << e.error().message();
}

TEST_F(StoreTest, ClosedStoreFailsEveryCallWithoutCrashing) {
  // Both repositories are taken while the store is open. They keep hold of the shared connection,
  // so using them after Close is valid and must end in an error.
  auto rules = engine_->Rules();
  auto history = engine_->History();
  ASSERT_TRUE(engine_->Close());
  ASSERT_TRUE(engine_->Close());  // twice is harmless
  auto list = rules->List(ctx_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "list rules: database is closed");
  // The repository puts "list rules: " in front, but the cause stays reachable, so callers can
  // test for ErrClosed without reading the text.
  EXPECT_TRUE(kit::Is(list.error(), internal::sqlite::ErrClosed));
  // A call that writes is refused in the same way as the read above.
  auto del = history->DeleteSessions(ctx_, {"x"});
  ASSERT_FALSE(del);
  EXPECT_TRUE(kit::Is(del.error(), internal::sqlite::ErrClosed));
  engine_.reset();
}

TEST(StoreOpen, SecretKeyLivesBesideTheDataFolder) {
  EXPECT_EQ(SecretKeyPathFor("/srv/halvora/data/agent.db"), "/srv/halvora/config/secret.key");
  // The ".." is folded before the parents are taken, so this path and the plain one above lead to
  // the same key file.
  EXPECT_EQ(SecretKeyPathFor("/srv/halvora/data/../data/agent.db"), "/srv/halvora/config/secret.key");
  // The root has no parent, so the config folder goes directly under it.
  EXPECT_EQ(SecretKeyPathFor("/agent.db"), "/config/secret.key");
  // A relative path is resolved against the current directory. The folder data lies in it, so the
  // parent of data is the current directory itself.
  std::string rel = SecretKeyPathFor("data/agent.db");
  EXPECT_EQ(rel, (std::filesystem::current_path() / "config" / "secret.key").string());
}

// ---- value functions

TEST(Values, StepsWindowAndChatMode) {
  // The lower bound is exclusive: 0 is refused and 1 is accepted. A value of 100000 also passes
  // unchanged, so it is not cut to a smaller limit.
  EXPECT_EQ(ParseMaxSteps(0).error().message(), "max_steps must be > 0");
  EXPECT_EQ(*ParseMaxSteps(100000), 100000);
  EXPECT_EQ(*ParseMaxSteps(1), 1);
  EXPECT_EQ(ParseContextWindow(-1).error().message(), "context_window must be > 0");
  EXPECT_EQ(*ParseContextWindow(128000), 128000);
  EXPECT_EQ(*ParseChatMode("responses"), "responses");
  EXPECT_EQ(*ParseChatMode("completions"), "completions");
  // Empty and unknown are separate errors. The value is compared without trimming or change of
  // case, and the message quotes it as given, which is why the last case has two blanks after the
  // colon.
  EXPECT_EQ(ParseChatMode("").error().message(), "chat_mode is required");
  EXPECT_EQ(ParseChatMode("Responses").error().message(), "unknown chat_mode: Responses");
  EXPECT_EQ(ParseChatMode(" responses").error().message(), "unknown chat_mode:  responses");
}

// A body that parses is rewritten in one fixed form, so equal objects written differently end up
// as the same text.
TEST(Values, ExtraBodyNormalisesOrRefuses) {
  // An empty error marks a case that must succeed, and text is then the exact result. In failing
  // cases text is not looked at.
  struct Case {
    std::string in, text, error;
  };
  // The accepted cases show the fixed form: keys sorted at each level, blanks gone, 1.0 written as
  // 1, 1e21 as 1e+21, and the characters <, & and > written as escapes. Large integers must not
  // pass through a double: 9007199254740993 is 2^53 + 1, which a double would round to an even
  // neighbour. The refused cases separate a wrong kind of value from extra text after a complete
  // object.
  for (const Case& c : std::vector<Case>{
           {"  { \"b\": 1, \"a\": {\"d\": true, \"c\": null} }\n", R"({"a":{"c":null,"d":true},"b":1})", ""},
           {R"({"x": 1.0, "y": 100, "z": 0.1, "big": 12345678901234567890, "neg": -9223372036854775808})",
            R"({"big":12345678901234567890,"neg":-9223372036854775808,"x":1,"y":100,"z":0.1})", ""},
           {R"({"seed": 9007199254740993, "e": 1e21, "s": 1e-7, "h": "<&>"})",
            R"({"e":1e+21,"h":"\u003c\u0026\u003e","s":1e-7,"seed":9007199254740993})", ""},
           {"{}", "{}", ""},
           {"", "", "extra_body is required"},
           {" \t\n", "", "extra_body is required"},
           {"null", "", "extra_body must be a JSON object, not null"},
           {"[1, 2]", "", "extra_body must be a JSON object: "},
           {"\"text\"", "", "extra_body must be a JSON object: "},
           {"42", "", "extra_body must be a JSON object: "},
           {"{\"a\":", "", "extra_body must be a JSON object: "},
           {"{} {}", "", "extra_body must be a single JSON object"},
           {"{\"a\":1} x", "", "extra_body must be a single JSON object"},
           {"{}}", "", "extra_body must be a single JSON object"},
       }) {
    auto r = ParseExtraBody(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->text, c.text) << c.in;
      // The result carries the parsed object beside the text, so a caller need not parse it again.
      EXPECT_TRUE(r->object.is_object());
    } else {
      ASSERT_FALSE(r) << c.in;
      // An expected message that ends in ": " is followed by a detail not fixed here, so just its
      // start is compared. The others must match in full.
      if (kit::HasSuffix(c.error, ": ")) {
        EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.in << ": " << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), c.error) << c.in;
      }
    }
  }
}

// The mode is read from the environment on each call and not remembered, so the results change as
// the variable is switched within one process. It matters only for sources other than "app" and
// "system".
TEST(Values, NormalizeSourceFollowsTheModeAtCallTime) {
  const char* saved = std::getenv("GIN_MODE");
  // The text is copied at once, because the pointer from getenv may no longer be valid after the
  // variable is changed. Later the pointer serves only to tell "was set" from "was not set".
  std::string keep = saved ? saved : "";
  ::unsetenv("GIN_MODE");
  EXPECT_EQ(NormalizeSource(""), "system");
  EXPECT_EQ(NormalizeSource("other"), "system");
  EXPECT_EQ(NormalizeSource("app"), "app");
  ::setenv("GIN_MODE", "release", 1);
  // In release mode an unnamed source becomes "app" instead of "system", while a source given as
  // "system" is kept.
  EXPECT_EQ(NormalizeSource(""), "app");
  EXPECT_EQ(NormalizeSource("system"), "system");
  ::setenv("GIN_MODE", "Release", 1);
  // The mode is compared with its case: "Release" doesn't count as release, so the default is
  // "system" again.
  EXPECT_EQ(NormalizeSource(""), "system");
  // Puts the variable back for the tests that follow in this process. One that was absent is
  // removed again rather than left as an empty value.
  if (saved) {
    ::setenv("GIN_MODE", keep.c_str(), 1);
  } else {
    ::unsetenv("GIN_MODE");
  }
}

// Pins the prompt by size and outline instead of repeating it, so a deliberate change of its text
// has to update these numbers too.
TEST(Values, ProductPromptShape) {
  std::string_view p = ProductPrompt();
  // Counts bytes, not characters, so a character outside ASCII adds more than one.
  EXPECT_EQ(p.size(), 1401u);
  // Twelve line breaks and none at the end make thirteen lines, blank ones included.
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 12);
  EXPECT_EQ(p.rfind("# Persona\n", 0), 0u);
  EXPECT_NE(p.find("\n\n# Product\n"), std::string_view::npos);
  EXPECT_NE(p.back(), '\n');
}

}  // namespace
}  // namespace harness::persist
