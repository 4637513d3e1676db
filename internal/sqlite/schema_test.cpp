/*
 * Runs the column steps against a real database file, opened for each test and closed after it.
 * The tests make tables as an older release would have left them, apply a list of columns, and
 * read back names, rows and the stored schema text. Failures are judged by the start of their
 * message, which names the table and column.
 */
#include "internal/sqlite/schema.h"

#include <gtest/gtest.h>

#include "testing/fixtures/tempdir.h"

namespace internal::sqlite {
namespace {

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Conn::Open(dir_.Path("t.db"));
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = *conn;
  }
  void TearDown() override {
    // conn_ is still null when the open in SetUp failed, and TearDown runs even then.
    if (conn_) (void)conn_->Close();
  }

  std::vector<std::string> Columns(std::string_view table) {
    auto names = ColumnNames(*conn_, bg_, table);
    EXPECT_TRUE(names) << names.error().message();
    return names ? *names : std::vector<std::string>{};
  }

  std::string Text(std::string_view sql) {
    // The text stays empty if the query fails; the expectation below then reports the cause.
    std::string out;
    auto st = conn_->QueryRow(bg_, sql, {}, [&](const Row& r) -> kit::Status {
      out = r.Text(0);
      return {};
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  testing::fixtures::TempDir dir_{"sqlite-schema"};
  std::shared_ptr<Conn> conn_;
  kit::Context bg_ = kit::Context::Background();
};

TEST_F(SchemaTest, AnOlderTableGainsOnlyTheColumnsItLacksAndKeepsItsRows) {
  ASSERT_TRUE(conn_->ExecScript(bg_, R"sql(
    CREATE TABLE tasks (id TEXT PRIMARY KEY, name TEXT NOT NULL, region TEXT NOT NULL DEFAULT '');
    INSERT INTO tasks (id, name) VALUES ('a', 'first'), ('b', 'second');
    CREATE TABLE leads (id TEXT PRIMARY KEY);
    INSERT INTO leads VALUES ('l1');
  )sql"));
  // The tables alternate on purpose: the second mention of tasks has to work from the names kept
  // since the first. limit_n stands before flag, and the table must gain them in that order.
  const AddedColumn added[] = {
      {"tasks", "region", "TEXT NOT NULL DEFAULT ''"},  // already there
      {"leads", "url", "TEXT NOT NULL DEFAULT ''"},
      {"tasks", "limit_n", "INTEGER NOT NULL DEFAULT 100"},
      {"tasks", "flag", "INTEGER NOT NULL DEFAULT 0"},
  };
  ASSERT_TRUE(AddMissingColumns(*conn_, bg_, added));
  EXPECT_EQ(Columns("tasks"), (std::vector<std::string>{"id", "name", "region", "limit_n", "flag"}));
  EXPECT_EQ(Columns("leads"), (std::vector<std::string>{"id", "url"}));
  // For row a the parts are its id, its name, an empty region, 100 and 0. In SQL a NULL would turn
  // the whole joined text into NULL, so this also shows that old rows got the defaults.
  EXPECT_EQ(Text("SELECT group_concat(id || ':' || name || ':' || region || ':' || limit_n || ':' || flag, ',') "
                 "FROM (SELECT * FROM tasks ORDER BY id)"),
            "a:first::100:0,b:second::100:0");
  EXPECT_EQ(Text("SELECT id || ':' || url FROM leads"), "l1:");

  // A second run finds every column and changes nothing.
  std::string schema = Text("SELECT group_concat(sql, ';') FROM sqlite_master");
  ASSERT_TRUE(AddMissingColumns(*conn_, bg_, added));
  EXPECT_EQ(Text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
}

TEST_F(SchemaTest, AColumnThatCannotBeAddedStopsWithItsName) {
  ASSERT_TRUE(conn_->ExecScript(bg_, "CREATE TABLE t (id TEXT PRIMARY KEY); INSERT INTO t VALUES ('a')"));
  struct Case {
    AddedColumn column;
    std::string want_prefix;
  };
  // For the missing table ColumnNames gives an empty list and no error. The failure therefore
  // comes from ALTER TABLE, and the message starts with "add", not with "table_info".
  for (const auto& c : std::vector<Case>{
           {{"missing", "x", "TEXT"}, "add missing.x: "},
           // SQLite adds no NOT NULL column without a default to a table with rows.
           {{"t", "y", "TEXT NOT NULL"}, "add t.y: "},
       }) {
    const AddedColumn one[] = {c.column};
    auto st = AddMissingColumns(*conn_, bg_, one);
    ASSERT_FALSE(st) << c.want_prefix;
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << st.error().message();
  }
  // The failed statement left no trace in the table, and none of the steps created the missing
  // one.
  EXPECT_EQ(Columns("t"), (std::vector<std::string>{"id"}));
  EXPECT_TRUE(Columns("missing").empty());
}

}  // namespace
}  // namespace internal::sqlite
