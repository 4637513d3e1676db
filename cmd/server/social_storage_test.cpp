// End-to-end: the server binary on a new data folder leaves app.db with
// every social data table, column and index and the seeded download
// settings; a restart changes no table; a task table of an older version
// gains its added columns once.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/store/schema_test.h"
#include "cmd/server/devserver_test.h"
#include "kit/timefmt.h"
#include "testing/fixtures/rawdb.h"

namespace {

using app::store::IndexShape;
using app::store::TableColumns;
using testing::fixtures::RawDB;

// Starts and stops the server on a data folder, then opens app.db directly to compare what is on
// disk with the wanted shapes. One test begins with no database, the other with hand-made tables
// that lack later columns. Both end alike: take a dump, run the server once more and expect an
// equal dump, which shows that opening an up-to-date database leaves it as it was. The server is
// stopped before each direct read or dump.
const std::string kSocialToken = "5f0c1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7";

class SocialStorage : public cmd::server::DevServerTest {
 protected:
  SocialStorage() : DevServerTest(kSocialToken) {}

  std::string AppDB() const { return data_ + "/app.db"; }

  // Every table's columns, every index and the settings row.
  std::vector<std::string> Dump() {
    // Indexes that SQLite makes itself have a null sql, and joining text with null gives null, so
    // COALESCE keeps their type and name in the dump. Ordering by name makes two dumps comparable
    // line by line.
    RawDB raw(AppDB());
    auto out = raw.Column("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    for (const auto& [table, _] : app::store::WantSocialTables()) out.push_back(table + ": " + TableColumns(raw, table));
    // The update time is part of the dump, so a restart that seeded the row again with a new time
    // would show as a difference.
    auto settings = raw.Column("SELECT id || '|' || concurrency || '|' || dir || '|' || updated_at FROM "
                               "douyin_download_settings");
    out.insert(out.end(), settings.begin(), settings.end());
    return out;
  }
};

TEST_F(SocialStorage, ANewFolderGetsEveryTableAndARestartChangesNone) {
  kit::Time before = kit::Now();
  // A fatal assertion inside Start returns from Start alone; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(Start());
  kit::Time started = kit::Now();
  ASSERT_NO_FATAL_FAILURE(Stop());
  {
    RawDB raw(AppDB());
    for (const auto& [table, want] : app::store::WantSocialTables()) {
      EXPECT_EQ(TableColumns(raw, table), want) << table;
    }
    for (const auto& [index, want] : app::store::WantSocialIndexes()) EXPECT_EQ(IndexShape(raw, index), want) << index;
    // Row id 1, concurrency 2 and an empty dir, hence nothing after the last bar.
    EXPECT_EQ(raw.Text("SELECT id || '|' || concurrency || '|' || dir FROM douyin_download_settings"), "1|2|");
    auto t0 = kit::ParseRFC3339(raw.Text("SELECT updated_at FROM douyin_download_settings"));
    ASSERT_TRUE(t0);
    // The second of slack allows for a stored time without its fraction: a start at 10.7 s saved
    // as 10 s would otherwise seem to precede the test.
    EXPECT_GE(*t0, before.Add(-std::chrono::seconds(1)));
    EXPECT_LE(*t0, started);
  }
  auto first = Dump();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(Dump(), first);
}

TEST_F(SocialStorage, AnOlderTaskTableGainsItsColumnsOnceAndKeepsItsRows) {
  // The server has not run yet and SQLite creates a file but not its folder, so the folder must be
  // made first.
  std::filesystem::create_directories(data_);
  {
    RawDB raw(AppDB());
    // This table has thirteen columns and lacks the seven that the check after the start expects
    // at its end.
    raw.Exec("CREATE TABLE customer_find_tasks (id TEXT PRIMARY KEY, mode TEXT NOT NULL, keyword TEXT NOT NULL, "
             "links_json TEXT NOT NULL, platforms TEXT NOT NULL, target_count INTEGER NOT NULL, status TEXT NOT NULL, "
             "keywords TEXT NOT NULL, found_count INTEGER NOT NULL, error TEXT NOT NULL, cursor_json TEXT NOT NULL, "
             "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    raw.Exec("CREATE TABLE customer_find_leads (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, platform TEXT NOT NULL, "
             "user_id TEXT NOT NULL, nickname TEXT NOT NULL, region TEXT NOT NULL, gender TEXT NOT NULL, age TEXT NOT "
             "NULL, comment_text TEXT NOT NULL, comment_at TEXT NOT NULL, work_id TEXT NOT NULL, work_title TEXT NOT "
             "NULL, work_url TEXT NOT NULL, content_md5 TEXT NOT NULL, found_at TEXT NOT NULL)");
    // The values go by position and must follow the column order above. The found count of 2 is
    // read back later to show that the row survived.
    raw.Exec("INSERT INTO customer_find_tasks VALUES ('old', 'keyword', '', '[]', '[\"douyin\"]', 30, 'done', '[]', "
             "2, '', '{}', '2024-01-02T03:04:05Z', '2024-01-02T03:04:05Z')");
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Stop());
  {
    RawDB raw(AppDB());
    // Written out here because columns added to an existing table go to its end, after updated_at.
    // Each added column is NOT NULL with a default, which SQLite needs to fill rows that already
    // exist.
    EXPECT_EQ(TableColumns(raw, "customer_find_tasks"),
              "id TEXT pk, mode TEXT nn, keyword TEXT nn, links_json TEXT nn, platforms TEXT nn, "
              "target_count INTEGER nn, status TEXT nn, keywords TEXT nn, found_count INTEGER nn, error TEXT nn, "
              "cursor_json TEXT nn, created_at TEXT nn, updated_at TEXT nn, target_region TEXT nn ='', "
              "demand_insight INTEGER nn =0, keyword_expand INTEGER nn =0, customer_demand TEXT nn ='', "
              "max_works_per_keyword INTEGER nn =100, max_comments_per_work INTEGER nn =500, "
              "min_work_comment_count INTEGER nn =3");
    EXPECT_EQ(TableColumns(raw, "customer_find_leads"), app::store::WantSocialTables().at("customer_find_leads"));
    // Reads as an empty region, the two flags 0 and 0 side by side, the defaults 100, 500 and 3,
    // then the row's own found count of 2.
    EXPECT_EQ(raw.Text("SELECT target_region || '|' || demand_insight || keyword_expand || '|' || "
                       "max_works_per_keyword || '|' || max_comments_per_work || '|' || min_work_comment_count || "
                       "'|' || found_count FROM customer_find_tasks WHERE id = 'old'"),
              "|00|100|500|3|2");
  }
  // SQLite refuses to add a column that is already there, so the second start has to notice the
  // columns of the first.
  auto first = Dump();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_EQ(Dump(), first);
}

}  // namespace
