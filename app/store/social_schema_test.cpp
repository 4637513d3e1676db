// The social data tables of app.db as a fresh start leaves them, the seeded
// download settings, a second start that changes nothing, the task table of
// an older version gaining its columns, and migrations that meet damaged
// data.
#include <gtest/gtest.h>

#include "app/store/customer_find.h"
#include "app/store/douyin_downloads.h"
#include "app/store/schema_test.h"
#include "app/store/store.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace app::store {
namespace {

using testing::fixtures::TempDir;

// Writes the database down as lines of text: every schema object by name, the columns of each
// expected table, then the settings row with its updated_at. Two equal dumps taken around an
// opening show that it altered neither the schema nor the settings, not even their time.
std::vector<std::string> SchemaDump(const std::string& dsn) {
  RawDB raw(dsn);
  // The indexes SQLite makes by itself have a NULL sql, and NULL joined with || would turn the
  // whole line into NULL.
  auto out = raw.Column("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  for (const auto& [table, _] : WantSocialTables()) out.push_back(table + ": " + TableColumns(raw, table));
  auto settings = raw.Column("SELECT id || '|' || concurrency || '|' || dir || '|' || updated_at FROM "
                             "douyin_download_settings");
  out.insert(out.end(), settings.begin(), settings.end());
  return out;
}

TEST(SocialSchema, AFreshStartCreatesEveryTableColumnIndexAndTheSettingsRow) {
  TempDir dir("social");
  std::string dsn = dir.Path("data/app.db");
  // The times taken before and after Open enclose the moment at which the settings row is seeded.
  kit::Time before = kit::Now();
  auto s = Open("sqlite", dsn);
  ASSERT_TRUE(s) << s.error().message();
  kit::Time after = kit::Now();
  // Reads the file through its own handle while the store is still open, so it sees what the
  // opening has committed.
  RawDB raw(dsn);
  for (const auto& [table, want] : WantSocialTables()) EXPECT_EQ(TableColumns(raw, table), want) << table;
  for (const auto& [index, want] : WantSocialIndexes()) EXPECT_EQ(IndexShape(raw, index), want) << index;
  // sec_uid is unique through its column constraint.
  EXPECT_EQ(raw.Count("SELECT COUNT(*) FROM pragma_index_list('douyin_analyses') l, pragma_index_info(l.name) i "
                      "WHERE l.\"unique\" AND l.origin = 'u' AND i.name = 'sec_uid'"),
            1);
  // No index beyond the primary keys on the child tables.
  for (const char* table : {"douyin_analysis_core", "douyin_analysis_fans", "douyin_analysis_similar",
                            "douyin_work_audience", "douyin_work_index_trends", "douyin_work_compare_kpis",
                            "douyin_work_compare_refs", "douyin_work_compare_trends", "douyin_copies"}) {
    // Origin 'c' marks indexes made by CREATE INDEX. Those behind a primary key ('pk') or a UNIQUE
    // constraint ('u') are not counted.
    EXPECT_EQ(raw.Count(fmt::format("SELECT COUNT(*) FROM pragma_index_list('{}') WHERE origin = 'c'", table)), 0)
        << table;
  }
  // The text ends in "|" because the seeded dir is empty.
  EXPECT_EQ(raw.Text("SELECT id || '|' || concurrency || '|' || dir FROM douyin_download_settings"), "1|2|");
  auto t0 = kit::ParseRFC3339(raw.Text("SELECT updated_at FROM douyin_download_settings"));
  ASSERT_TRUE(t0);
  // The lower bound is one second loose, so a stored time cut to whole seconds would still pass.
  EXPECT_GE(*t0, before.Add(-std::chrono::seconds(1)));
  EXPECT_LE(*t0, after);
  EXPECT_TRUE(raw.Text("SELECT updated_at FROM douyin_download_settings").ends_with("Z"));
  auto settings = (*s)->DouyinDownloads()->Settings(kit::Context::Background());
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->Concurrency, 2);
  EXPECT_EQ(settings->Dir, "");
  EXPECT_EQ(settings->UpdatedAt, *t0);
  ASSERT_TRUE((*s)->Close());
}

TEST(SocialSchema, ASecondStartChangesNoTableAndKeepsTheSavedSettings) {
  TempDir dir("social");
  std::string dsn = dir.Path("app.db");
  {
    auto s = Open("sqlite", dsn);
    ASSERT_TRUE(s);
    // 5 and a folder differ from the seeded 2 and "", so a second start that seeded the row again
    // would show.
    ASSERT_TRUE((*s)->DouyinDownloads()->SaveSettings(kit::Context::Background(),
                                                      DouyinDownloadSettings{5, "/home/me/videos", kit::Now()}));
    ASSERT_TRUE((*s)->Close());
  }
  // Dumped after Close, so that the saved settings and the complete schema are in the file before
  // the second start.
  auto first = SchemaDump(dsn);
  {
    auto s = Open("sqlite", dsn);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->Close());
  }
  EXPECT_EQ(SchemaDump(dsn), first);
  RawDB raw(dsn);
  // Equal dumps would also result if the save had stored nothing, so the saved values are checked
  // on their own.
  EXPECT_EQ(raw.Text("SELECT concurrency || '|' || dir FROM douyin_download_settings"), "5|/home/me/videos");
}

// An app.db as an earlier build left it: a fresh file holding what sql makes.
void WriteOldAppDB(const std::string& dsn, std::initializer_list<std::string_view> sql) {
  // The handle goes out of scope with the function, before a test opens the store on the same
  // file.
  RawDB raw(dsn);
  for (std::string_view statement : sql) raw.Exec(statement);
}

TEST(SocialSchema, AnOlderTaskTableGainsTheAddedColumnsInOrderOnce) {
  TempDir dir("social");
  std::string dsn = dir.Path("app.db");
  // The old table has thirteen columns and lacks the seven that the task gains. The row is
  // inserted by position, so its values must follow the column order of the CREATE TABLE.
  WriteOldAppDB(dsn, {R"sql(CREATE TABLE customer_find_tasks (
  id TEXT PRIMARY KEY, mode TEXT NOT NULL, keyword TEXT NOT NULL, links_json TEXT NOT NULL,
  platforms TEXT NOT NULL, target_count INTEGER NOT NULL, status TEXT NOT NULL, keywords TEXT NOT NULL,
  found_count INTEGER NOT NULL, error TEXT NOT NULL, cursor_json TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL))sql",
                      "INSERT INTO customer_find_tasks VALUES ('old', 'keyword', 'tea', '[]', '[\"douyin\"]', 50, "
                      "'done', '[]', 7, '', '{}', '2024-01-02T03:04:05Z', '2024-01-02T03:04:06Z')"});
  {
    auto s = Open("sqlite", dsn);
    ASSERT_TRUE(s) << s.error().message();
    auto t = (*s)->CustomerFind()->GetTask(kit::Context::Background(), "old");
    ASSERT_TRUE(t) << t.error().message();
    // The old row never had these columns, so what it reads back is their defaults: empty texts,
    // false, and the limits 100, 500 and 3. The found count of 7 shows that the old values stayed
    // in their own columns.
    EXPECT_EQ(t->TargetRegion, "");
    EXPECT_EQ(t->CustomerDemand, "");
    EXPECT_FALSE(t->DemandInsight);
    EXPECT_FALSE(t->KeywordExpand);
    EXPECT_EQ(t->MaxWorksPerKeyword, 100);
    EXPECT_EQ(t->MaxCommentsPerWork, 500);
    EXPECT_EQ(t->MinWorkCommentCount, 3);
    EXPECT_EQ(t->FoundCount, 7);
    ASSERT_TRUE((*s)->Close());
  }
  // In this notation "pk" is the primary key, "nn" is NOT NULL and "=" gives the default. SQLite
  // appends added columns at the end, here after updated_at, and adds a NOT NULL column only with
  // a default that is not NULL.
  std::string want =
      "id TEXT pk, mode TEXT nn, keyword TEXT nn, links_json TEXT nn, platforms TEXT nn, target_count INTEGER nn, "
      "status TEXT nn, keywords TEXT nn, found_count INTEGER nn, error TEXT nn, cursor_json TEXT nn, "
      "created_at TEXT nn, updated_at TEXT nn, target_region TEXT nn ='', demand_insight INTEGER nn =0, "
      "keyword_expand INTEGER nn =0, customer_demand TEXT nn ='', max_works_per_keyword INTEGER nn =100, "
      "max_comments_per_work INTEGER nn =500, min_work_comment_count INTEGER nn =3";
  {
    RawDB raw(dsn);
    EXPECT_EQ(TableColumns(raw, "customer_find_tasks"), want);
  }
  auto first = SchemaDump(dsn);
  // Capturing starts after the first upgrade, so the check below sees only the log lines of the
  // second start, which has no column left to add.
  testing::fixtures::LogCapture logs;
  {
    auto s = Open("sqlite", dsn);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->Close());
  }
  EXPECT_EQ(SchemaDump(dsn), first);
  EXPECT_FALSE(logs.HasPart("customer find"));
}

TEST(SocialSchema, AnOlderLeadTableGainsTheLinkColumnAndKeepsItsLeads) {
  TempDir dir("social");
  std::string dsn = dir.Path("app.db");
  // The old lead table has neither the link column nor the index that is checked at the end.
  WriteOldAppDB(dsn, {R"sql(CREATE TABLE customer_find_leads (
  id TEXT PRIMARY KEY, task_id TEXT NOT NULL, platform TEXT NOT NULL, user_id TEXT NOT NULL,
  nickname TEXT NOT NULL, region TEXT NOT NULL, gender TEXT NOT NULL, age TEXT NOT NULL,
  comment_text TEXT NOT NULL, comment_at TEXT NOT NULL, work_id TEXT NOT NULL, work_title TEXT NOT NULL,
  work_url TEXT NOT NULL, content_md5 TEXT NOT NULL, found_at TEXT NOT NULL))sql",
                      "INSERT INTO customer_find_leads VALUES ('l1', 't1', 'douyin', 'u1', 'Ann', 'Hangzhou', 'f', "
                      "'30', 'want one', '2024-01-02T03:04:05Z', 'w1', 'tea', 'https://w/1', 'md5', "
                      "'2024-01-02T03:04:06Z')"});
  {
    auto s = Open("sqlite", dsn);
    ASSERT_TRUE(s) << s.error().message();
    CustomerFindFilter f;
    f.TaskID = "t1";
    auto leads = (*s)->CustomerFind()->ListLeads(kit::Context::Background(), f);
    ASSERT_TRUE(leads) << leads.error().message();
    ASSERT_EQ(leads->size(), 1u);
    EXPECT_EQ((*leads)[0].Nickname, "Ann");
    EXPECT_EQ((*leads)[0].CommentText, "want one");
    // A lead from before the column existed reads back an empty link.
    EXPECT_EQ((*leads)[0].UserURL, "");
    ASSERT_TRUE((*s)->Close());
  }
  RawDB raw(dsn);
  // The upgraded table is held to the same column text as a fresh one, so the added column has to
  // stand in the same place in both.
  EXPECT_EQ(TableColumns(raw, "customer_find_leads"), WantSocialTables().at("customer_find_leads"));
  EXPECT_EQ(IndexShape(raw, "customer_find_leads_task"), "customer_find_leads(task_id, comment_at, id)");
}

TEST(SocialSchema, TwoHistoryRowsOfOneDownloadStopTheOpening) {
  TempDir dir("social");
  std::string dsn = dir.Path("app.db");
  {
    RawDB raw(dsn);
    // The table already has download_id but nothing that makes it unique.
    raw.Exec("CREATE TABLE douyin_download_history (id TEXT PRIMARY KEY, download_id TEXT NOT NULL DEFAULT '', "
             "aweme_id TEXT NOT NULL, title TEXT NOT NULL, cover_url TEXT NOT NULL DEFAULT '', file_path TEXT NOT "
             "NULL, downloaded_at TEXT NOT NULL)");
    // Both rows carry 'd1', which makes a unique index on download_id impossible.
    raw.Exec("INSERT INTO douyin_download_history VALUES ('h1', 'd1', 'a', 't', '', '/x', '2024-01-01T00:00:00Z'), "
             "('h2', 'd1', 'a', 't', '', '/x', '2024-01-01T00:00:01Z')");
  }
  // The opener commits what the earlier steps made, closes the connection and returns the step's
  // error without running the steps after it.
  auto s = Open("sqlite", dsn);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("migrate douyin download history unique download_id: "))
      << s.error().message();
  RawDB raw(dsn);
  // The steps before it stand; the analysis tables of the later steps do not.
  EXPECT_EQ(raw.Count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'douyin_downloads'"), 1);
  EXPECT_EQ(raw.Count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'douyin_analyses'"), 0);
}

}  // namespace
}  // namespace app::store
