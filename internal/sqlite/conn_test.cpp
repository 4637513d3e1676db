#include "internal/sqlite/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/fixtures/otherwriter.h"
#include "testing/wait/wait.h"

namespace internal::sqlite {
namespace {

namespace fs = std::filesystem;

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sqlite_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto conn = Conn::Open((dir_ / "t.db").string());
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = *conn;
    ASSERT_TRUE(conn_->ExecScript(bg_, "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, d REAL, o TEXT)"));
  }
  void TearDown() override {
    conn_.reset();
    fs::remove_all(dir_);
  }

  int64_t Count() {
    int64_t n = -1;
    auto st = conn_->QueryRow(bg_, "SELECT count(*) FROM t", {}, [&](const Row& r) -> kit::Status {
      n = r.Int64(0);
      return {};
    });
    EXPECT_TRUE(st);
    return n;
  }

  fs::path dir_;
  std::shared_ptr<Conn> conn_;
  kit::Context bg_ = kit::Context::Background();
};

// Another program holds the write lock (a backup tool, an sqlite3 shell in
// BEGIN EXCLUSIVE): a write that waited its busy timeout in vain is of the
// kStoreBusy kind, from a statement, a script and a transaction alike, and
// is written once the lock is let go.
TEST_F(ConnTest, AWriteBehindAnotherProgramsLockIsOfTheBusyKind) {
  auto other = Conn::Open((dir_ / "t.db").string());
  ASSERT_TRUE(other) << other.error().message();
  auto held = (*other)->Begin(bg_);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Exec(bg_, "INSERT INTO t (k) VALUES ('theirs')"));
  auto mine = Conn::Open((dir_ / "t.db").string(), {.busy_timeout_ms = 50});
  ASSERT_TRUE(mine) << mine.error().message();
  auto exec = (*mine)->Exec(bg_, "INSERT INTO t (k) VALUES ('mine')");
  ASSERT_FALSE(exec);
  EXPECT_TRUE(exec.error().HasKind(kit::ErrorKind::kStoreBusy)) << exec.error().message();
  EXPECT_EQ(exec.error().message(), "database is locked");
  auto script = (*mine)->ExecScript(bg_, "INSERT INTO t (k) VALUES ('mine')");
  ASSERT_FALSE(script);
  EXPECT_TRUE(script.error().HasKind(kit::ErrorKind::kStoreBusy)) << script.error().message();
  auto tx = (*mine)->Begin(bg_);
  ASSERT_TRUE(tx);
  auto in_tx = tx->Exec(bg_, "INSERT INTO t (k) VALUES ('mine')");
  ASSERT_FALSE(in_tx);
  EXPECT_TRUE(in_tx.error().HasKind(kit::ErrorKind::kStoreBusy)) << in_tx.error().message();
  (void)tx->Rollback();
  // Reads go on beside the lock, and the write lands once it is let go.
  EXPECT_EQ(Count(), 0);
  ASSERT_TRUE(held->Commit());
  ASSERT_TRUE((*mine)->Exec(bg_, "INSERT INTO t (k) VALUES ('mine')"));
  EXPECT_EQ(Count(), 2);
}

// Another program holds the write lock while a write of ours waits for it:
// a read of the same Conn answers from the last commit before the write
// returns, rather than queueing behind it for the whole busy timeout.
TEST_F(ConnTest, AReadAnswersWhileAWriteWaitsForAnotherProgramsLock) {
  ASSERT_TRUE(conn_->Exec(bg_, "INSERT INTO t (k) VALUES ('before')"));
  auto mine = Conn::Open((dir_ / "t.db").string(), {.busy_timeout_ms = 20000});
  ASSERT_TRUE(mine) << mine.error().message();
  testing::fixtures::OtherWriter other((dir_ / "t.db").string());
  ASSERT_TRUE(other.Holding());

  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> write_returned{false};
  std::thread writer([&] {
    writer_tid = testing::fixtures::ThreadId();
    auto res = (*mine)->Exec(bg_, "INSERT INTO t (k) VALUES ('mine')");
    write_returned = true;
    EXPECT_TRUE(res) << res.error().message();
  });
  // The write holds its connection and sleeps in the busy wait.
  ASSERT_TRUE(testing::wait::WaitUntil(
      [&] { return writer_tid != 0 && testing::fixtures::SleepingInBusyWait(writer_tid); }));

  int64_t n = -1;
  auto st = (*mine)->QueryRow(bg_, "SELECT count(*) FROM t", {}, [&](const Row& r) -> kit::Status {
    n = r.Int64(0);
    return {};
  });
  EXPECT_FALSE(write_returned) << "the read waited for the write";
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(n, 1);  // the last commit, without the waiting write

  other.Release();
  writer.join();
  EXPECT_EQ(Count(), 2);
}

// A transaction begun by a script (as the migrations do) reads its own
// writes: its reads stay on the writer until it ends.
TEST_F(ConnTest, AScriptTransactionReadsItsOwnWrites) {
  ASSERT_TRUE(conn_->ExecScript(bg_, "BEGIN"));
  ASSERT_TRUE(conn_->Exec(bg_, "INSERT INTO t (k) VALUES ('a')"));
  EXPECT_EQ(Count(), 1);
  ASSERT_TRUE(conn_->ExecScript(bg_, "COMMIT"));
  EXPECT_EQ(Count(), 1);
}

// A statement that writes, sent through Query, runs on the writer.
TEST_F(ConnTest, AWriteThroughQueryRunsOnTheWriter) {
  auto rows = conn_->Query(bg_, "WITH v(x) AS (VALUES ('w')) INSERT INTO t (k) SELECT x FROM v RETURNING k");
  ASSERT_TRUE(rows) << rows.error().message();
  auto next = rows->Next();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(*next);
  rows->Close();
  EXPECT_EQ(Count(), 1);
}

// ":memory:" is a database of its own for each connection, so it keeps the
// one connection: what is written is read back.
TEST(ConnOpen, AMemoryDatabaseReadsWhatItWrote) {
  auto conn = Conn::Open(":memory:");
  ASSERT_TRUE(conn) << conn.error().message();
  kit::Context bg = kit::Context::Background();
  ASSERT_TRUE((*conn)->ExecScript(bg, "CREATE TABLE m (k TEXT); INSERT INTO m VALUES ('x')"));
  int64_t n = -1;
  ASSERT_TRUE((*conn)->QueryRow(bg, "SELECT count(*) FROM m", {}, [&](const Row& r) -> kit::Status {
    n = r.Int64(0);
    return {};
  }));
  EXPECT_EQ(n, 1);
}

// The database file removed, or another put in its place, while the
// connection is open: what it would write the next open could never find,
// so every write from then on fails with ErrStoreGone; reads go on.
TEST_F(ConnTest, WritesStopOnceTheFileWasRemovedOrReplaced) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    const fs::path path = dir_ / (replace ? "r.db" : "d.db");
    auto conn = Conn::Open(path.string());
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->ExecScript(bg_, "CREATE TABLE t (k TEXT)"));
    ASSERT_TRUE((*conn)->Exec(bg_, "INSERT INTO t VALUES ('kept')"));
    if (replace) {
      auto other = Conn::Open((dir_ / "other.db").string());
      ASSERT_TRUE(other);
      ASSERT_TRUE((*other)->ExecScript(bg_, "CREATE TABLE t (k TEXT)"));
      ASSERT_TRUE((*other)->Close());
      fs::rename(dir_ / "other.db", path);
    } else {
      fs::remove(path);
    }
    auto exec = (*conn)->Exec(bg_, "INSERT INTO t VALUES ('lost')");
    ASSERT_FALSE(exec);
    EXPECT_TRUE(kit::Is(exec.error(), ErrStoreGone)) << exec.error().message();
    EXPECT_TRUE(exec.error().HasKind(kit::ErrorKind::kStoreGone));
    EXPECT_FALSE((*conn)->Begin(bg_));
    EXPECT_FALSE((*conn)->ExecScript(bg_, "INSERT INTO t VALUES ('lost')"));
    int64_t n = -1;
    ASSERT_TRUE((*conn)->QueryRow(bg_, "SELECT count(*) FROM t", {}, [&](const Row& r) -> kit::Status {
      n = r.Int64(0);
      return {};
    }));
    EXPECT_EQ(n, 1);
  }
}

// A database that may grow no further answers as a full disk does
// (SQLITE_FULL), from a statement, a script and a commit alike, and keeps
// what it had.
TEST_F(ConnTest, ANoRoomFailureIsOfTheDiskFullKind) {
  ASSERT_TRUE(conn_->Exec(bg_, "INSERT INTO t (k) VALUES ('kept')"));
  int64_t pages = 0;
  ASSERT_TRUE(conn_->QueryRow(bg_, "PRAGMA page_count", {}, [&](const Row& r) -> kit::Status {
    pages = r.Int64(0);
    return {};
  }));
  ASSERT_TRUE(conn_->ExecScript(bg_, fmt::format("PRAGMA max_page_count = {}", pages)));
  const std::string big(64 * 1024, 'x');
  auto exec = conn_->Exec(bg_, "INSERT INTO t (k, o) VALUES ('big', ?)", {big});
  ASSERT_FALSE(exec);
  EXPECT_TRUE(exec.error().HasKind(kit::ErrorKind::kDiskFull)) << exec.error().message();
  auto script = conn_->ExecScript(bg_, "INSERT INTO t (k, o) VALUES ('big', '" + big + "')");
  ASSERT_FALSE(script);
  EXPECT_TRUE(script.error().HasKind(kit::ErrorKind::kDiskFull)) << script.error().message();
  {
    auto tx = conn_->Begin(bg_);
    ASSERT_TRUE(tx);
    auto in_tx = tx->Exec(bg_, "INSERT INTO t (k, o) VALUES ('big', ?)", {big});
    ASSERT_FALSE(in_tx);
    EXPECT_TRUE(in_tx.error().HasKind(kit::ErrorKind::kDiskFull)) << in_tx.error().message();
  }
  EXPECT_EQ(Count(), 1);
  // Another failure stays of its own kind.
  auto other = conn_->Exec(bg_, "INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().HasKind(kit::ErrorKind::kDiskFull));
}

TEST_F(ConnTest, OpensInWalModeWithBusyTimeout) {
  std::string mode;
  int64_t timeout = 0;
  ASSERT_TRUE(conn_->QueryRow(bg_, "PRAGMA journal_mode", {}, [&](const Row& r) -> kit::Status {
    mode = r.Text(0);
    return {};
  }));
  ASSERT_TRUE(conn_->QueryRow(bg_, "PRAGMA busy_timeout", {}, [&](const Row& r) -> kit::Status {
    timeout = r.Int64(0);
    return {};
  }));
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(timeout, 5000);
}

TEST_F(ConnTest, BindsAndReadsEveryKind) {
  auto r = conn_->Exec(bg_, "INSERT INTO t (k, n, d, o) VALUES (?, ?, ?, ?)",
                       {"a'); DROP TABLE t; --", int64_t{1} << 62, 2.5, nullptr});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->changes, 1);
  auto rows = conn_->Query(bg_, "SELECT k, n, d, o FROM t WHERE k = ?", {"a'); DROP TABLE t; --"});
  ASSERT_TRUE(rows);
  auto next = rows->Next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(rows->row().Text(0), "a'); DROP TABLE t; --");
  EXPECT_EQ(rows->row().Int64(1), int64_t{1} << 62);
  EXPECT_DOUBLE_EQ(rows->row().Double(2), 2.5);
  EXPECT_FALSE(rows->row().NullableText(3).has_value());
  EXPECT_EQ(rows->row().Text(3), "");
  next = rows->Next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

TEST_F(ConnTest, ErrorsAreValues) {
  auto none = conn_->QueryRow(bg_, "SELECT k FROM t WHERE k = ?", {"x"}, [](const Row&) -> kit::Status { return {}; });
  ASSERT_FALSE(none);
  EXPECT_TRUE(kit::Is(none.error(), ErrNoRows));

  ASSERT_TRUE(conn_->Exec(bg_, "INSERT INTO t (k) VALUES (?)", {"a"}));
  auto dup = conn_->Exec(bg_, "INSERT INTO t (k) VALUES (?)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos) << dup.error().message();
  EXPECT_TRUE(kit::Is(dup.error(), ErrUnique)) << dup.error().message();

  auto syntax = conn_->Exec(bg_, "INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(syntax);
  auto args = conn_->Exec(bg_, "INSERT INTO t (k) VALUES (?)", {});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message(), "sql: expected 1 arguments, got 0");
}

// A clash with a stored row, of a primary key or of a unique index, in a
// statement or a transaction, is told by identity; other refusals are not.
TEST_F(ConnTest, AClashWithAStoredRowWrapsErrUnique) {
  ASSERT_TRUE(conn_->ExecScript(bg_, "CREATE TABLE u (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)"));
  ASSERT_TRUE(conn_->Exec(bg_, "INSERT INTO u (id, name) VALUES (1, 'a')"));
  struct Case {
    std::string sql;
    bool unique;
  } cases[] = {
      {"INSERT INTO u (id, name) VALUES (1, 'b')", true},
      {"INSERT INTO u (id, name) VALUES (2, 'a')", true},
      {"INSERT INTO u (id, name) VALUES (3, NULL)", false},
      {"INSERT INTO nowhere VALUES (1)", false},
  };
  for (const auto& c : cases) {
    auto res = conn_->Exec(bg_, c.sql);
    ASSERT_FALSE(res) << c.sql;
    EXPECT_EQ(kit::Is(res.error(), ErrUnique), c.unique) << c.sql << ": " << res.error().message();
    EXPECT_EQ(res.error().kind(), kit::ErrorKind::kInternal) << c.sql;

    auto tx = conn_->Begin(bg_);
    ASSERT_TRUE(tx);
    auto in_tx = tx->Exec(bg_, c.sql);
    ASSERT_FALSE(in_tx) << c.sql;
    EXPECT_EQ(kit::Is(in_tx.error(), ErrUnique), c.unique) << c.sql << ": " << in_tx.error().message();
    (void)tx->Rollback();
  }
}

TEST_F(ConnTest, TransactionsCommitOrRollBack) {
  {
    auto tx = conn_->Begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t (k) VALUES (?)", {"dropped"}));
    // destroyed without commit: rolled back
  }
  EXPECT_EQ(Count(), 0);
  {
    auto tx = conn_->Begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t (k) VALUES (?)", {"kept"}));
    // The same statement text while a cursor on it is still open.
    auto rows = tx->Query(bg_, "SELECT k FROM t WHERE k <> ?", {""});
    ASSERT_TRUE(rows);
    ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t (k) VALUES (?)", {"kept2"}));
    rows->Close();
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());
  }
  EXPECT_EQ(Count(), 2);
}

// A cursor that outlives the transaction it ran in (a failure returned
// after the rollback, before the cursor's scope ends) no longer holds the
// connection: it reads no further, and closing it waits for the connection.
TEST_F(ConnTest, ACursorOutlivingItsTransactionReadsNoFurther) {
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(conn_->Exec(bg_, "INSERT INTO t (k) VALUES (?)", {k}));
  auto tx = conn_->Begin(bg_);
  ASSERT_TRUE(tx);
  auto rows = tx->Query(bg_, "SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(rows);
  auto next = rows->Next();
  ASSERT_TRUE(next && *next);
  ASSERT_TRUE(tx->Rollback());
  next = rows->Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "transaction has already been committed or rolled back");
  rows->Close();
  EXPECT_EQ(Count(), 3);  // the connection is usable afterwards
}

TEST_F(ConnTest, CursorsLeftByEndedTransactionsCloseUnderTheConnectionsLock) {
  constexpr char kSelect[] = "SELECT k FROM t WHERE k <> ? ORDER BY k";
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(conn_->Exec(bg_, "INSERT INTO t (k) VALUES (?)", {k}));
  // The other thread reads the same statement text, so that both threads
  // take the cached statement and put it back.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) {
      auto rows = conn_->Query(bg_, kSelect, {""});
      if (!rows) {
        ADD_FAILURE() << rows.error().message();
        return;
      }
      for (auto n = rows->Next(); n && *n; n = rows->Next()) {
      }
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto tx = conn_->Begin(bg_);
    if (!tx) {
      ADD_FAILURE() << tx.error().message();
      break;
    }
    auto rows = tx->Query(bg_, kSelect, {""});
    if (!rows || !rows->Next()) {
      ADD_FAILURE() << "query in transaction";
      break;
    }
    EXPECT_TRUE(tx->Rollback());
    // rows closes here, after the transaction has let the connection go.
  }
  stop = true;
  other.join();
  EXPECT_EQ(Count(), 4);
}

TEST_F(ConnTest, CancelledContextStopsAStatement) {
  auto [ctx, cancel] = kit::WithCancel(bg_);
  cancel();
  auto r = conn_->Exec(ctx, "INSERT INTO t (k) VALUES (?)", {"a"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), kit::ErrCanceled));

  // A long query is interrupted from another thread's cancel.
  auto [ctx2, cancel2] = kit::WithCancel(bg_);
  std::thread t([c = cancel2] {
    // A head start, so that the cancel most likely finds the query stepping;
    // a cancel before the first step ends it the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto rows = conn_->Query(ctx2,
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                           "SELECT max(x) FROM c");
  ASSERT_TRUE(rows);
  auto next = rows->Next();
  t.join();
  ASSERT_FALSE(next);
  EXPECT_TRUE(kit::Is(next.error(), kit::ErrCanceled));
  rows->Close();
  EXPECT_EQ(Count(), 0);  // the connection is usable afterwards
}

TEST_F(ConnTest, CloseMakesLaterCallsFail) {
  std::atomic<bool> stop{false};
  std::thread user([&] {
    while (!stop) {
      auto r = conn_->Exec(bg_, "INSERT OR REPLACE INTO t (k) VALUES (?)", {"a"});
      if (!r) {
        EXPECT_TRUE(kit::Is(r.error(), ErrClosed)) << r.error().message();
        return;
      }
    }
  });
  // A head start, so that Close most likely meets inserts in flight; the
  // user's checks hold whenever Close comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(conn_->Close());
  stop = true;
  user.join();
  EXPECT_TRUE(conn_->Closed());
  EXPECT_TRUE(conn_->Close());  // again: nothing to do
  auto r = conn_->Query(bg_, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is closed");
  EXPECT_FALSE(conn_->Begin(bg_));
}

TEST(ConnOpen, RefusesAFileThatIsNotADatabase) {
  fs::path p = fs::temp_directory_path() / ("not_a_db_" + std::to_string(::getpid()));
  {
    FILE* f = fopen(p.c_str(), "w");
    fputs("this is certainly not an sqlite database file, just some plain text\n", f);
    fclose(f);
  }
  auto conn = Conn::Open(p.string());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message().rfind("ping sqlite " + p.string() + ": ", 0), 0u) << conn.error().message();
  fs::remove(p);
}

TEST(ConnOpen, LabelNamesTheDatabaseInErrors) {
  fs::path dir = fs::temp_directory_path() / ("sqlite_label_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "file.db");  // a folder: cannot be opened as a database
  OpenOptions options;
  options.label = "appstore";
  auto conn = Conn::Open((dir / "file.db").string(), options);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().message().starts_with("open appstore sqlite " + (dir / "file.db").string() + ": "))
      << conn.error().message();
  fs::remove_all(dir);
}

using ConnDeathTest = ConnTest;

TEST_F(ConnDeathTest, StatementOnTheConnInsideItsOwnTxAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto tx = conn_->Begin(bg_);
        (void)conn_->Exec(bg_, "INSERT INTO t (k) VALUES ('x')");
      },
      "would wait for itself");
  // Another thread still waits for the transaction as before.
  auto tx = conn_->Begin(bg_);
  ASSERT_TRUE(tx);
  std::thread other([&] { EXPECT_TRUE(conn_->Exec(bg_, "INSERT INTO t (k) VALUES ('y')")); });
  ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t (k) VALUES ('z')"));
  ASSERT_TRUE(tx->Commit());
  other.join();
  EXPECT_EQ(Count(), 2);
}

}  // namespace
}  // namespace internal::sqlite
