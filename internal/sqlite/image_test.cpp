/*
 * Checks images on real files in a temporary folder, from making one to opening a database that
 * starts as it. The tests share a fixture that builds a source database with rows and turns it
 * into an image, then pass the bytes to Conn::Open or straight to WriteImageIfMissing. They look
 * at the outcome through SQL and through the files on disk. The start-up test depends on its
 * order: what it expects of a connection changes between BeginStartupWrites and EndStartupWrites.
 */
#include "internal/sqlite/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/sqlite/conn.h"
#include "testing/fixtures/tempdir.h"

namespace internal::sqlite {
namespace {

namespace fs = std::filesystem;

class ImageTest : public ::testing::Test {
 protected:
  // A database with two tables, an index and rows, made into an image.
  std::string Image() {
    // The source file stays in dir_ after the call; the start-up test opens it again as its
    // already existing database.
    std::string path = dir_.Path("source.db");
    auto conn = Conn::Open(path);
    EXPECT_TRUE(conn) << conn.error().message();
    auto st = (*conn)->ExecScript(bg_, R"sql(
      CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL UNIQUE);
      CREATE INDEX notes_title ON notes(title);
      CREATE TABLE "odd ""name""" (v TEXT);
      INSERT INTO notes (title) VALUES ('a'), ('b');
      INSERT INTO "odd ""name""" VALUES ('x');)sql");
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE((*conn)->Close());
    auto image = MakeImage(path);
    EXPECT_TRUE(image) << image.error().message();
    return image ? *image : std::string();
  }

  // The span only points into s, so the string has to outlive each use of it.
  static std::span<const unsigned char> Bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  }

  int64_t Count(Conn& conn, std::string_view sql) {
    // Stays -1 when the query gives no row, a value that no count can have.
    int64_t n = -1;
    auto st = conn.QueryRow(bg_, sql, {}, [&](const Row& r) -> kit::Status {
      n = r.Int64(0);
      return {};
    });
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }

  testing::fixtures::TempDir dir_{"sqlite-image"};
  kit::Context bg_ = kit::Context::Background();
};

TEST_F(ImageTest, AMissingDatabaseStartsAsTheEmptyImage) {
  std::string image = Image();
  std::string path = dir_.Path("new.db");
  auto conn = Conn::Open(path, {.empty_image = Bytes(image)});
  ASSERT_TRUE(conn) << conn.error().message();
  // Here odd "name" is an SQL string, so its quotes stand single. As a table name two lines down
  // they are doubled.
  EXPECT_EQ(Count(**conn, "SELECT count(*) FROM sqlite_master WHERE name IN ('notes', 'notes_title', 'odd \"name\"')"), 3);
  EXPECT_EQ(Count(**conn, "SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(Count(**conn, "SELECT count(*) FROM \"odd \"\"name\"\"\""), 0);
  // The ids start over: the image keeps no sequence.
  ASSERT_TRUE((*conn)->Exec(bg_, "INSERT INTO notes (title) VALUES ('c')"));
  // The source had used ids 1 and 2. Had its sequence been left in the image, this row would get
  // 3.
  EXPECT_EQ(Count(**conn, "SELECT max(id) FROM notes"), 1);
  std::string mode;
  ASSERT_TRUE((*conn)->QueryRow(bg_, "PRAGMA journal_mode", {}, [&](const Row& r) -> kit::Status {
    mode = r.Text(0);
    return {};
  }));
  EXPECT_EQ(mode, "wal");
  EXPECT_TRUE((*conn)->Close());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file made from the image is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(dir_.Path(""))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(ImageTest, OnlyDatabasesMadeFromTheirImageDuringStartUpSkipTheCommitSync) {
  std::string image = Image();
  auto sync_mode = [&](Conn& conn) { return Count(conn, "PRAGMA synchronous"); };
  auto checkpoint_pages = [&](Conn& conn) { return Count(conn, "PRAGMA wal_autocheckpoint"); };
  // SQLite's own numbers for the synchronous setting: 0 is OFF, 2 is FULL.
  constexpr int64_t kOff = 0, kFull = 2;

  BeginStartupWrites();
  // Three opens in the same phase: one starts from the image, one finds the file that Image()
  // left, one is given no image. Only the first may run without syncs, as it alone has no earlier
  // data to lose.
  auto made = Conn::Open(dir_.Path("made.db"), {.empty_image = Bytes(image)});
  auto existing = Conn::Open(dir_.Path("source.db"), {.empty_image = Bytes(image)});
  auto without = Conn::Open(dir_.Path("without.db"));
  ASSERT_TRUE(made && existing && without);
  EXPECT_EQ(sync_mode(**made), kOff);
  // 0 turns automatic checkpoints off, so commits stay in the log during start-up; 1000 pages is
  // SQLite's default.
  EXPECT_EQ(checkpoint_pages(**made), 0);
  EXPECT_EQ(sync_mode(**existing), kFull);
  EXPECT_EQ(checkpoint_pages(**existing), 1000);
  EXPECT_EQ(sync_mode(**without), kFull);
  // A connection closed before the end is skipped there; its close leaves
  // the file as the image and what it wrote in the log.
  auto closed = Conn::Open(dir_.Path("closed.db"), {.empty_image = Bytes(image)});
  ASSERT_TRUE(closed);
  ASSERT_TRUE((*made)->Exec(bg_, "INSERT INTO notes (title) VALUES ('during')"));
  ASSERT_TRUE((*closed)->Exec(bg_, "INSERT INTO notes (title) VALUES ('closed')"));
  EXPECT_TRUE((*closed)->Close());
  // Drops the test's own hold on the connection too, so that EndStartupWrites runs after it is
  // gone.
  closed->reset();
  // An unchanged size together with a log that isn't empty shows that the close ran no checkpoint:
  // the inserted row is in the log alone.
  EXPECT_EQ(std::filesystem::file_size(dir_.Path("closed.db")), image.size());
  EXPECT_GT(std::filesystem::file_size(dir_.Path("closed.db-wal")), 0u);

  // The folder of the databases made meanwhile waits for one sync at the
  // end; the existing one and the one without an image add nothing.
  EXPECT_EQ(StartupFoldersToSync(), std::vector<std::string>{dir_.Path("")});

  EndStartupWrites();
  // The connection is still open and gets its normal settings back in place, without being opened
  // again.
  EXPECT_EQ(sync_mode(**made), kFull);
  EXPECT_EQ(checkpoint_pages(**made), 1000);
  EXPECT_TRUE(StartupFoldersToSync().empty());
  auto after = Conn::Open(dir_.Path("after.db"), {.empty_image = Bytes(image)});
  ASSERT_TRUE(after);
  // Once the phase has ended, a database made from an image syncs fully from its first commit and
  // leaves no folder waiting.
  EXPECT_EQ(sync_mode(**after), kFull);
  EXPECT_TRUE(StartupFoldersToSync().empty());

  // What was written meanwhile is there for the next reader.
  EXPECT_TRUE((*made)->Close());
  // Both files are opened afresh, so the rows have to come from disk. For closed.db that means
  // from the log its close left behind.
  auto again = Conn::Open(dir_.Path("made.db"));
  ASSERT_TRUE(again);
  EXPECT_EQ(Count(**again, "SELECT count(*) FROM notes WHERE title = 'during'"), 1);
  auto closed_again = Conn::Open(dir_.Path("closed.db"));
  ASSERT_TRUE(closed_again);
  EXPECT_EQ(Count(**closed_again, "SELECT count(*) FROM notes WHERE title = 'closed'"), 1);
}

TEST_F(ImageTest, AnExistingDatabaseOrLeftoverLogIsNeverReplaced) {
  std::string image = Image();
  struct Case {
    const char* name;
    const char* leftover;  // file made before, beside the database name
  };
  // The first case puts the text in file.db itself. The second puts it in wal.db-wal with no
  // wal.db, which must also stop the image: a leftover log belongs to some other database content.
  for (const Case& c : {Case{"file", ""}, Case{"wal", "-wal"}}) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Path(std::string(c.name) + ".db");
    std::ofstream(path + c.leftover) << "mine";
    EXPECT_FALSE(WriteImageIfMissing(path, Bytes(image)));
    std::ifstream in(path + c.leftover);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
    // Only the log case can check this, as in the other one the database file is the leftover.
    if (*c.leftover) {
      EXPECT_FALSE(fs::exists(path));
    }
  }
  // An empty image does nothing.
  EXPECT_FALSE(WriteImageIfMissing(dir_.Path("none.db"), {}));
  EXPECT_FALSE(fs::exists(dir_.Path("none.db")));
}

TEST_F(ImageTest, WhereTheImageCannotBeWrittenTheDatabaseIsMadeAsUsual) {
  std::string image = Image();
  // The folder gone does not exist, and no parent is made for an image. Both names count as
  // missing, so it is the creation of the file that fails.
  EXPECT_FALSE(WriteImageIfMissing(dir_.Path("gone/app.db"), Bytes(image)));
  // A folder that cannot be written: the open fails as it always did.
  std::string locked = dir_.Path("locked");
  fs::create_directory(locked);
  // Without the write bit names in the folder can still be looked up, so the check for a missing
  // file passes and the write is what fails.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  bool root = ::geteuid() == 0;
  // Root is not held back by permission bits, so for root the image is written, and the failing
  // open below is tried for other users only.
  EXPECT_EQ(WriteImageIfMissing(locked + "/app.db", Bytes(image)), root);
  if (!root) {
    auto conn = Conn::Open(locked + "/app.db", {.empty_image = Bytes(image)});
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("open sqlite " + locked + "/app.db: "), std::string::npos)
        << conn.error().message();
  }
  // Gives the owner the write bit back, without which entries in the folder could not be removed.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(ImageTest, AVirtualTableIsEmptiedThroughItsModule) {
  std::string path = dir_.Path("fts.db");
  {
    auto conn = Conn::Open(path);
    ASSERT_TRUE(conn);
    // FTS5 keeps its index in further tables of its own. Deleting rows from those directly would
    // damage the index, so this table shows whether MakeImage leaves them alone.
    ASSERT_TRUE((*conn)->ExecScript(bg_, "CREATE VIRTUAL TABLE docs USING fts5(body);"
                                         "INSERT INTO docs (body) VALUES ('hello world'), ('other words')"));
    ASSERT_TRUE((*conn)->Close());
  }
  auto image = MakeImage(path);
  ASSERT_TRUE(image) << image.error().message();
  std::string copy = dir_.Path("copy.db");
  auto conn = Conn::Open(copy, {.empty_image = Bytes(*image)});
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(Count(**conn, "SELECT count(*) FROM docs"), 0);
  ASSERT_TRUE((*conn)->Exec(bg_, "INSERT INTO docs (body) VALUES ('hello again')"));
  // MATCH asks the index, not the stored text. A count of 1 shows that the new row was indexed and
  // that the deleted 'hello world' left no entry.
  EXPECT_EQ(Count(**conn, "SELECT count(*) FROM docs WHERE docs MATCH 'hello'"), 1);
  // Writing to the column named after the table is how FTS5 takes commands; this one fails when
  // the index is inconsistent.
  auto integrity = (*conn)->Exec(bg_, "INSERT INTO docs (docs) VALUES ('integrity-check')");
  EXPECT_TRUE(integrity) << integrity.error().message();
  EXPECT_TRUE((*conn)->Close());
}

}  // namespace
}  // namespace internal::sqlite
