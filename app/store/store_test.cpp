// Opening app.db: argument checks, the folder, the pragmas, the fixed
// migration order, a failing step, and a second opening that changes nothing.
#include "app/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/store/datasource.h"
#include "app/store/testutil_test.h"

namespace app::store {
namespace {

using testing::fixtures::RawDB;
using testing::fixtures::TempDir;

// Opens real database files in temporary folders and checks both what the opening returns and what
// it leaves on disk. Where the file itself matters, a separate RawDB handle reads it, so the
// checks do not rest on the Store under test. The tests replace slots of the migration table, or
// change seeded rows between two openings, to reach the less usual paths.
TEST(AppStoreOpen, RefusesAnEmptyDSNAndUnknownDrivers) {
  struct Case {
    std::string kind, dsn, want;
  };
  TempDir dir("appstore");
  // The first case has two faults at once and so fixes the order of the checks: the empty dsn wins
  // over the unknown driver.
  for (const auto& c : std::vector<Case>{
           {"postgres", "", "database DSN is required"},
           {"", "", "database DSN is required"},
           {"SQLite", dir.Path("x.db"), "unknown appstore driver: SQLite"},
           {"mysql", dir.Path("x.db"), "unknown appstore driver: mysql"},
       }) {
    auto s = Open(c.kind, c.dsn);
    ASSERT_FALSE(s) << c.kind;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // A refused driver must not leave an empty file behind.
  EXPECT_FALSE(dir.Exists("x.db"));
}

TEST(AppStoreOpen, TheStepTableKeepsItsSeventeenSlotsInOrder) {
  const auto& steps = Migrations();
  ASSERT_EQ(steps.size(), 17u);
  // Slot i holds step i + 1, so steps[0] is step 1 and steps[16] is step 17. The failing-step test
  // relies on this when it replaces slots by index.
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].step, static_cast<int>(i) + 1);
  EXPECT_EQ(steps[0].name, "migrateDatasourceCatalog");
  EXPECT_EQ(steps[1].name, "migrateArchive");
  EXPECT_EQ(steps[7].name, "migrateKnowledge");
  EXPECT_EQ(steps[16].name, "migrateCustomerFind");
}

TEST(AppStoreOpen, CreatesTheFolderChainAndTheSchemaInWalMode) {
  TempDir dir("appstore");
  std::string dsn = dir.Path("a/b/c/app.db");
  auto s = Open("", dsn);
  ASSERT_TRUE(s) << s.error().message();
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("a/b").c_str(), &st), 0);
  // The folder is expected to be made with 0755 less the umask: 022 leaves 0755, and 077 leaves
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  RawDB raw(dsn);
  // WAL mode is recorded in the database file, so a second connection sees it too.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  std::vector<std::string> want = {
      "archive_categories", "archive_entries", "archive_entry_tags", "archive_tags", "archive_trash",
      "archive_workspace",  "datasource_categories", "datasources", "project_node_tags", "project_nodes",
      "project_tags",       "project_trash"};
  // The content tables have their own schema test.
  const char* own = " AND (name LIKE 'archive%' OR name LIKE 'datasource%' OR name LIKE 'project%')";
  EXPECT_EQ(raw.Column(std::string("SELECT name FROM sqlite_master WHERE type = 'table'") + own + " ORDER BY name"),
            want);
  std::vector<std::string> indexes = {"archive_entries_accessed", "archive_entries_category", "archive_entries_parent",
                                      "archive_entry_tags_tag", "project_node_tags_tag", "project_nodes_parent"};
  // Indexes that SQLite makes itself for primary keys and unique columns have a null sql and are
  // left out by this condition.
  EXPECT_EQ(raw.Column(std::string("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL") + own +
                       " ORDER BY name"),
            indexes);
  ASSERT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());  // twice does nothing
}

TEST(AppStoreOpen, ASecondOpeningChangesNothing) {
  TempDir dir("appstore");
  std::string dsn = dir.Path("app.db");
  // Takes the schema texts and the seeded categories with their times, so a second seeding that
  // only renewed a timestamp would show as a difference.
  auto dump = [&] {
    RawDB raw(dsn);
    auto schema = raw.Column("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
    auto rows = raw.Column(
        "SELECT id || '|' || name || '|' || sort_order || '|' || created_at || '|' || updated_at "
        "FROM datasource_categories ORDER BY id");
    schema.insert(schema.end(), rows.begin(), rows.end());
    return schema;
  };
  {
    auto s = Open("sqlite", dsn);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Close());
  }
  auto first = dump();
  {
    auto s = Open("sqlite", dsn);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Close());
  }
  EXPECT_EQ(dump(), first);
}

TEST(AppStoreOpen, AFailingStepKeepsEarlierTablesAndClosesTheHandle) {
  TempDir dir("appstore");
  std::string dsn = dir.Path("app.db");
  // A copy, since the table that Migrations returns is shared and const.
  std::vector<Migration> steps = Migrations();
  kit::Error boom("migrate graph: disk on fire");
  std::shared_ptr<internal::sqlite::Conn> seen;
  // Index 8 is step 9. Everything up to step 8 runs for real, and step 10 is replaced below to
  // record whether it is reached.
  steps[8].run = [&](const std::shared_ptr<internal::sqlite::Conn>& db, const kit::Time&) -> kit::Status {
    // Holding the pointer keeps the connection object alive after the failed opening, so that
    // Closed can still be asked.
    seen = db;
    return kit::Fail(boom);
  };
  bool later_ran = false;
  steps[9].run = [&](const std::shared_ptr<internal::sqlite::Conn>&, const kit::Time&) -> kit::Status {
    later_ran = true;
    return {};
  };
  auto s = OpenWithMigrations("sqlite", dsn, steps);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), boom);  // returned as the step worded it
  EXPECT_FALSE(later_ran);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Closed());
  RawDB raw(dsn);
  // The three tables can only come from steps before the failing one, so a count of 3 shows that
  // their work was not undone.
  EXPECT_EQ(raw.Count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('datasources', 'archive_entries', "
                      "'project_nodes')"),
            3);
}

TEST(AppStoreOpen, ASeedNameTakenByAnotherCategoryDoesNotStopTheStart) {
  TempDir dir("appstore");
  std::string dsn = dir.Path("app.db");
  {
    auto s = Open("sqlite", dsn);
    ASSERT_TRUE(s);
    auto cats = (*s)->Categories();
    kit::Context ctx = kit::Context::Background();
    ASSERT_TRUE(cats->Delete(ctx, "news"));
    // Takes the name of the deleted "news" seed under another id; sort order 9 places it after the
    // seeds.
    ASSERT_TRUE(cats->Create(ctx, DatasourceCategory{"mine", "资讯", 9, kit::Now(), kit::Now()}));
    ASSERT_TRUE(cats->Delete(ctx, "hub"));
    ASSERT_TRUE((*s)->Close());
  }
  auto s = Open("sqlite", dsn);
  ASSERT_TRUE(s) << s.error().message();
  RawDB raw(dsn);
  // At the second opening "hub" is seeded again because its name is free, while "news" stays away
  // because "mine" holds its name.
  EXPECT_EQ(raw.Column("SELECT id FROM datasource_categories ORDER BY sort_order"),
            (std::vector<std::string>{"short_video", "video", "social", "community", "hub", "mine"}));
  ASSERT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace app::store
