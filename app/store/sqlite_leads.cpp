// The legacy lead tables: tables and indexes only, no repository.
#include "app/store/content_support.h"
#include "app/store/leads.h"

namespace app::store {

// Creates the storage for lead boards, nodes, edges and categories, and defines the error for a
// missing board. migrateLeads is the entry point: it hands three lists of SQL to runContentSchema
// in turn, tables, then indexes, then categories, and the first failure ends the run.
const kit::Error ErrLeadBoardNotFound(kit::ErrorKind::kNotFound, "lead board not found");

namespace {

// IF NOT EXISTS leaves a table that is already there as it is, so a column added to this text
// reaches new databases but not existing ones. No foreign keys are declared: SQLite does not check
// that board_id, source_id or target_id names a stored row.
constexpr const char* kLeadTables[] = {
    R"sql(CREATE TABLE IF NOT EXISTS lead_boards (
  id TEXT PRIMARY KEY,
  parent_id TEXT NOT NULL DEFAULT '',
  category_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '',
  viewport_x REAL NOT NULL,
  viewport_y REAL NOT NULL,
  viewport_zoom REAL NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS lead_nodes (
  id TEXT PRIMARY KEY,
  board_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  tag TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  color TEXT NOT NULL,
  image_ids TEXT NOT NULL DEFAULT '[]',
  file_refs TEXT NOT NULL DEFAULT '[]',
  pos_x REAL NOT NULL,
  pos_y REAL NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS lead_edges (
  id TEXT PRIMARY KEY,
  board_id TEXT NOT NULL DEFAULT '',
  source_id TEXT NOT NULL,
  target_id TEXT NOT NULL,
  source_handle TEXT NOT NULL,
  target_handle TEXT NOT NULL,
  label TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT 'red',
  line_type TEXT NOT NULL DEFAULT 'default',
  width TEXT NOT NULL DEFAULT 'medium',
  marker TEXT NOT NULL DEFAULT 'arrow',
  animated INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
))sql",
};

// CREATE INDEX fails when its table is absent, so this list has to run after kLeadTables.
constexpr const char* kLeadIndexes[] = {
    "CREATE INDEX IF NOT EXISTS lead_nodes_board ON lead_nodes (board_id)",
    "CREATE INDEX IF NOT EXISTS lead_edges_board ON lead_edges (board_id)",
    "CREATE INDEX IF NOT EXISTS lead_boards_parent ON lead_boards (parent_id)",
    "CREATE INDEX IF NOT EXISTS lead_edges_source ON lead_edges (source_id)",
    "CREATE INDEX IF NOT EXISTS lead_edges_target ON lead_edges (target_id)",
};

// The default for parent_id is the empty string, so a category stored without a parent holds ''
// and not NULL.
constexpr const char* kLeadCategories[] = {
    R"sql(CREATE TABLE IF NOT EXISTS lead_categories (
  id TEXT PRIMARY KEY,
  parent_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
};

}  // namespace

kit::Status migrateLeads(const std::shared_ptr<Conn>& db) {
  if (auto st = runContentSchema(db, kLeadTables, "migrate leads"); !st) return st;
  if (auto st = runContentSchema(db, kLeadIndexes, "migrate lead indexes"); !st) return st;
  return runContentSchema(db, kLeadCategories, "migrate lead categories");
}

}  // namespace app::store
