// The content tables of app.db as a fresh start leaves them (every column
// with its type, constraint and default, every index), the seeded rows, and a
// second start that changes nothing.
#include <gtest/gtest.h>

#include <map>

#include "app/store/schema_test.h"
#include "app/store/store.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace app::store {
namespace {

using testing::fixtures::RawDB;
using testing::fixtures::TempDir;

// Pins the content schema by opening a store on a temporary file and reading the result back over
// a separate raw connection. Two maps hold the expected shapes in the text form that TableColumns
// and IndexShape produce, and the first test compares them entry by entry and then checks the
// seeded rows. The second test starts the store twice on one file with user edits in between, and
// compares a dump taken before the second start with one taken after it. The store is closed
// between those phases. A change to a table or index has to be matched in the maps.
const std::map<std::string, std::string>& WantContentTables() {
  static const std::map<std::string, std::string> want = {
      {"notebooks",
       "id TEXT pk, parent_id TEXT nn ='', title TEXT nn, description TEXT nn, color TEXT nn, mark_color TEXT nn ='', "
       "pinned INTEGER nn, created_at TEXT nn, updated_at TEXT nn"},
      {"notebook_pages",
       "id TEXT pk, notebook_id TEXT nn, title TEXT nn, body TEXT nn, color TEXT nn ='yellow', sort_order INTEGER nn, "
       "accessed_at TEXT nn ='', created_at TEXT nn, updated_at TEXT nn"},
      {"lead_boards",
       "id TEXT pk, parent_id TEXT nn ='', category_id TEXT nn ='', title TEXT nn, color TEXT nn ='', "
       "viewport_x REAL nn, viewport_y REAL nn, viewport_zoom REAL nn, created_at TEXT nn, updated_at TEXT nn"},
      {"lead_nodes",
       "id TEXT pk, board_id TEXT nn ='', kind TEXT nn, tag TEXT nn ='', title TEXT nn, body TEXT nn, color TEXT nn, "
       "image_ids TEXT nn ='[]', file_refs TEXT nn ='[]', pos_x REAL nn, pos_y REAL nn, created_at TEXT nn, "
       "updated_at TEXT nn"},
      {"lead_edges",
       "id TEXT pk, board_id TEXT nn ='', source_id TEXT nn, target_id TEXT nn, source_handle TEXT nn, "
       "target_handle TEXT nn, label TEXT nn, color TEXT nn ='red', line_type TEXT nn ='default', "
       "width TEXT nn ='medium', marker TEXT nn ='arrow', animated INTEGER nn =1, created_at TEXT nn"},
      {"lead_categories",
       "id TEXT pk, parent_id TEXT nn ='', title TEXT nn, color TEXT nn ='', created_at TEXT nn, updated_at TEXT nn"},
      {"user_profiles", "id TEXT pk, display_name TEXT nn, summary TEXT nn, created_at TEXT nn, updated_at TEXT nn"},
      {"user_profile_items",
       "id TEXT pk, profile_id TEXT nn, kind TEXT nn, title TEXT nn, content TEXT nn, source TEXT nn, "
       "source_ref TEXT nn ='', enabled INTEGER nn, sort_order INTEGER nn, created_at TEXT nn, updated_at TEXT nn"},
      {"plan_items",
       "id TEXT pk, title TEXT nn, notes TEXT nn, start_at TEXT nn ='', end_at TEXT nn ='', all_day INTEGER nn, "
       "status TEXT nn, created_at TEXT nn, updated_at TEXT nn"},
      {"plan_item_refs",
       "id TEXT pk, plan_item_id TEXT nn, ref_kind TEXT nn, ref_id TEXT nn, ref_aux TEXT nn ='', created_at TEXT nn"},
      {"kanban_boards",
       "id TEXT pk, category_id TEXT nn ='', title TEXT nn, color TEXT nn ='', viewport_x REAL nn, "
       "viewport_y REAL nn, viewport_zoom REAL nn, arrange_mode TEXT nn ='natural', created_at TEXT nn, "
       "updated_at TEXT nn"},
      {"kanban_columns",
       "id TEXT pk, board_id TEXT nn, title TEXT nn, color TEXT nn, x REAL nn, y REAL nn, width REAL nn =300, "
       "height REAL nn =0, sort_index INTEGER nn, show_numbers INTEGER nn =0, created_at TEXT nn, updated_at TEXT nn"},
      {"kanban_items",
       "id TEXT pk, column_id TEXT nn, title TEXT nn, done INTEGER nn, color TEXT nn ='white', "
       "show_numbers INTEGER nn =0, sort_index INTEGER nn, created_at TEXT nn, updated_at TEXT nn"},
      {"kanban_categories",
       "id TEXT pk, parent_id TEXT nn ='', title TEXT nn, color TEXT nn ='', created_at TEXT nn, updated_at TEXT nn"},
      {"entity_links",
       "id TEXT pk, a_kind TEXT nn, a_id TEXT nn, a_aux TEXT nn ='', b_kind TEXT nn, b_id TEXT nn, b_aux TEXT nn ='', "
       "label TEXT nn ='', created_at TEXT nn, updated_at TEXT nn"},
      {"discover_follows",
       "id TEXT pk, platform TEXT nn, handle TEXT nn, display_name TEXT nn, avatar TEXT nn ='', url TEXT nn ='', "
       "external_id TEXT nn ='', last_post_at TEXT nn ='', created_at TEXT nn, updated_at TEXT nn"},
      {"discover_hots",
       "id TEXT pk, day TEXT nn, platform TEXT nn, rank INTEGER nn, title TEXT nn, heat TEXT nn ='', "
       "summary TEXT nn ='', url TEXT nn ='', source_ref TEXT nn ='', fetched_at TEXT nn, created_at TEXT nn"},
      {"discover_news",
       "id TEXT pk, day TEXT nn, source TEXT nn, region TEXT nn ='', title TEXT nn, summary TEXT nn ='', "
       "url TEXT nn ='', cover TEXT nn ='', published_at TEXT nn ='', source_ref TEXT nn ='', fetched_at TEXT nn, "
       "created_at TEXT nn"},
      {"discover_follow_posts",
       "id TEXT pk, day TEXT nn, follow_id TEXT nn, text TEXT nn, media_hint TEXT nn ='', url TEXT nn ='', "
       "likes TEXT nn ='', published_at TEXT nn ='', source_ref TEXT nn ='', fetched_at TEXT nn, created_at TEXT nn"},
      {"briefings", "id TEXT pk, day TEXT nn, generated_at TEXT nn, created_at TEXT nn, updated_at TEXT nn"},
      {"briefing_items",
       "id TEXT pk, briefing_id TEXT nn, body TEXT nn, sort_order INTEGER nn, created_at TEXT nn"},
  };
  return want;
}

// Maps an index name to its table and columns, with "unique" in front where the index enforces it.
// Column order is part of the shape: kanban_items(column_id, sort_index, id) can deliver one
// column's items already sorted, which the same columns in another order could not.
const std::map<std::string, std::string>& WantContentIndexes() {
  // Built on the first call and kept until the program ends, which is what makes returning a
  // reference valid.
  static const std::map<std::string, std::string> want = {
      {"notebook_pages_notebook", "notebook_pages(notebook_id, sort_order)"},
      {"notebook_pages_accessed", "notebook_pages(accessed_at)"},
      {"lead_nodes_board", "lead_nodes(board_id)"},
      {"lead_edges_board", "lead_edges(board_id)"},
      {"lead_boards_parent", "lead_boards(parent_id)"},
      {"lead_edges_source", "lead_edges(source_id)"},
      {"lead_edges_target", "lead_edges(target_id)"},
      {"user_profile_items_kind", "user_profile_items(profile_id, kind, sort_order)"},
      {"plan_items_start", "plan_items(start_at, id)"},
      {"plan_item_refs_item", "plan_item_refs(plan_item_id, created_at, id)"},
      {"plan_item_refs_unique", "unique plan_item_refs(plan_item_id, ref_kind, ref_id, ref_aux)"},
      {"kanban_columns_board", "kanban_columns(board_id, sort_index, id)"},
      {"kanban_items_column", "kanban_items(column_id, sort_index, id)"},
      {"entity_links_ends", "unique entity_links(a_kind, a_id, a_aux, b_kind, b_id, b_aux)"},
      {"entity_links_a", "entity_links(a_kind, a_id, a_aux)"},
      {"entity_links_b", "entity_links(b_kind, b_id, b_aux)"},
      {"discover_follows_platform_handle", "unique discover_follows(platform, handle)"},
      {"discover_hots_day_platform", "discover_hots(day, platform, rank, id)"},
      {"discover_news_day", "discover_news(day, published_at, id)"},
      {"discover_follow_posts_day", "discover_follow_posts(day, follow_id, published_at, id)"},
      {"discover_follow_posts_follow", "discover_follow_posts(follow_id, published_at, id)"},
      {"briefings_day", "unique briefings(day)"},
      {"briefing_items_briefing", "briefing_items(briefing_id, sort_order, id)"},
  };
  return want;
}

TEST(ContentSchema, AFreshStartCreatesEveryTableColumnDefaultAndIndex) {
  TempDir dir("content");
  std::string dsn = dir.Path("data/app.db");
  auto s = Open("sqlite", dsn);
  ASSERT_TRUE(s) << s.error().message();
  // Opened while the store is still open, so it reads what the start has committed and not the
  // store's own view.
  RawDB raw(dsn);
  // WAL mode is recorded in the database file, so a different connection can see it.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  // The text after "=" is the default as an SQL literal, so width REAL nn =300 and color TEXT nn
  // ='white' differ in quoting. The loop runs over the expected names only: a table missing from
  // the map is not reported here.
  for (const auto& [table, want] : WantContentTables()) EXPECT_EQ(TableColumns(raw, table), want) << table;
  // As with the tables, an index that the map does not name goes unnoticed, so a new one needs its
  // own entry.
  for (const auto& [index, want] : WantContentIndexes()) EXPECT_EQ(IndexShape(raw, index), want) << index;
  // One row in one text: the id, two empty texts between the bars, and 1 because both times are
  // equal. A NULL in any of these columns would turn the whole text into NULL.
  EXPECT_EQ(raw.Text("SELECT id || '|' || display_name || '|' || summary || '|' || (created_at = updated_at) "
                     "FROM user_profiles"),
            "default|||1");
  // 20 follows are seeded, 12 of them on x, which leaves 8 for the other platforms.
  EXPECT_EQ(raw.Count("SELECT COUNT(*) FROM discover_follows"), 20);
  EXPECT_EQ(raw.Count("SELECT COUNT(*) FROM discover_follows WHERE platform = 'x'"), 12);
  // One distinct value means the seeds share a single creation time instead of reading the clock
  // row by row.
  EXPECT_EQ(raw.Count("SELECT COUNT(DISTINCT created_at) FROM discover_follows"), 1);
  for (const char* table : {"lead_boards", "lead_nodes", "lead_edges", "lead_categories"}) {
    // The table name is formatted into the text because an SQL placeholder can stand for a value
    // but not for a table.
    EXPECT_EQ(raw.Count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }
  ASSERT_TRUE((*s)->Close());
}

TEST(ContentSchema, ASecondStartChangesNothingAndKeepsUserRows) {
  TempDir dir("content");
  std::string dsn = dir.Path("app.db");
  // Flattens the schema and the rows a start might touch into one list of texts, so that two
  // states compare with a single ==. It opens its own connection on each call and therefore sees
  // the file as it is at that moment.
  auto dump = [&] {
    RawDB raw(dsn);
    // SQLite keeps no SQL text for the indexes it makes itself for primary keys, hence the NULL
    // filter. Sorting by name keeps the order independent of when an object was created.
    auto out = raw.Column("SELECT type || ' ' || name || ' ' || sql FROM sqlite_master WHERE sql IS NOT NULL "
                          "ORDER BY name");
    // The id comes first in each text, which the filter before the final comparison relies on. The
    // follows need their ORDER BY, since a row that is deleted and seeded again may come back at
    // another place in the table.
    for (const char* sql : {"SELECT id || display_name || created_at || updated_at FROM user_profiles",
                            "SELECT id || handle || display_name || created_at || updated_at FROM discover_follows "
                            "ORDER BY id",
                            "SELECT id || title || viewport_zoom FROM lead_boards"}) {
      auto rows = raw.Column(sql);
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  };
  {
    // The first start creates the tables and seeds. Its store is closed before the edits below, so
    // they act on a file at rest.
    auto s = Open("sqlite", dsn);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Close());
  }
  {
    RawDB raw(dsn);
    // The columns left out here take their schema defaults. 'x' and 'y' are not times, yet the
    // next start has to succeed and leave the row alone.
    raw.Exec("INSERT INTO lead_boards (id, title, viewport_x, viewport_y, viewport_zoom, created_at, updated_at) "
             "VALUES ('old-board', 'from an older version', 0, 0, 1.5, 'x', 'y')");
    // The user edits one built-in follow, deletes another and follows a
    // third account's handle under an id of their own.
    raw.Exec("UPDATE discover_follows SET display_name = 'mine' WHERE id = 'follow-x-nasa'");
    // The two deletions end differently: nothing replaces the first, while the insert below takes
    // the handle of the second, and (platform, handle) is unique.
    raw.Exec("DELETE FROM discover_follows WHERE id IN ('follow-ig-who', 'follow-x-esa')");
    raw.Exec("INSERT INTO discover_follows (id, platform, handle, display_name, created_at, updated_at) "
             "VALUES ('user-esa', 'x', '@esa', 'my esa', '2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z')");
  }
  // Taken after the edits, so the baseline is the user's state and not the fresh seed.
  auto before = dump();
  {
    auto s = Open("sqlite", dsn);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->Close());
  }
  RawDB raw(dsn);
  // Seeding fills gaps by id and does not write over a row that is still there.
  EXPECT_EQ(raw.Text("SELECT display_name FROM discover_follows WHERE id = 'follow-x-nasa'"), "mine");
  EXPECT_EQ(raw.Count("SELECT COUNT(*) FROM discover_follows WHERE id = 'follow-ig-who'"), 1);  // back again
  EXPECT_EQ(raw.Count("SELECT COUNT(*) FROM discover_follows WHERE id = 'follow-x-esa'"), 0);   // the user's wins
  EXPECT_EQ(raw.Text("SELECT title FROM lead_boards WHERE id = 'old-board'"), "from an older version");
  raw.Close();
  auto after = dump();
  // Only the returning built-in follow differs.
  std::erase_if(after, [](const std::string& row) { return row.starts_with("follow-ig-who"); });
  // The returned row was deleted before the baseline was taken, so it would be the one extra
  // entry. Schema texts begin with their object type, so the id prefix cannot remove one of them
  // by accident.
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace app::store
