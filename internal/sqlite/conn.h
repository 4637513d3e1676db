// One SQLite database behind a writer connection and, for a database file in
// WAL mode, a reader connection beside it. Each connection runs one statement
// at a time: a statement takes that connection's lock, and a Rows cursor or a
// Tx holds it until it is closed. A read outside a transaction goes to the
// reader, so that it answers from the last commit while a write waits for
// another program's lock. Conn is safe to share between threads; Rows and Tx
// belong to the thread that made them. After Close every call fails with
// ErrClosed instead of touching a freed handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace internal::sqlite {

// Every call on a closed connection.
extern const kit::Error ErrClosed;  // "database is closed"
// QueryRow when the statement gave no row.
extern const kit::Error ErrNoRows;  // "sql: no rows in result set"
// Wrapped by the error of a statement that a UNIQUE or PRIMARY KEY
// constraint refused, so that a store tells a clash with a stored row from
// other failures by identity.
extern const kit::Error ErrUnique;  // "UNIQUE constraint failed"
// Wrapped by every write once the database's file was removed or replaced
// under the open connection (kind kStoreGone): what it would write could
// not be found by the next start. Reads go on from the open file.
extern const kit::Error ErrStoreGone;  // "database file was removed or replaced"

// One bound parameter: NULL, an integer, a double or a text.
class Arg {
 public:
  Arg(std::nullptr_t) {}  // NOLINT: implicit on purpose
  Arg(int v) : v_(int64_t{v}) {}                          // NOLINT
  Arg(unsigned v) : v_(int64_t{v}) {}                     // NOLINT
  Arg(long v) : v_(int64_t{v}) {}                         // NOLINT
  Arg(long long v) : v_(int64_t{v}) {}                    // NOLINT
  Arg(unsigned long v) : v_(static_cast<int64_t>(v)) {}   // NOLINT
  Arg(double v) : v_(v) {}                                // NOLINT
  Arg(std::string v) : v_(std::move(v)) {}                // NOLINT
  Arg(std::string_view v) : v_(std::string(v)) {}         // NOLINT
  Arg(const char* v) : v_(std::string(v)) {}              // NOLINT
  Arg(std::optional<std::string> v) {                     // NOLINT
    if (v) v_ = std::move(*v);
  }

  const std::variant<std::monostate, int64_t, double, std::string>& value() const { return v_; }

 private:
  std::variant<std::monostate, int64_t, double, std::string> v_;
};
using Args = std::vector<Arg>;

struct ExecResult {
  int64_t changes = 0;         // rows changed by the statement
  int64_t last_insert_id = 0;  // rowid of the last insert
};

// The current row of a Rows cursor. Texts of NULL read as "", numbers as 0.
class Row {
 public:
  int Columns() const;
  bool IsNull(int i) const;
  int64_t Int64(int i) const;
  int Int(int i) const { return static_cast<int>(Int64(i)); }
  double Double(int i) const;
  std::string Text(int i) const;
  std::optional<std::string> NullableText(int i) const;

 private:
  friend class Rows;
  sqlite3_stmt* stmt_ = nullptr;
};

class Conn;

// A running query. It holds the connection (its lock, outside a Tx) until it
// is closed or destroyed, so read it to the end and let it go before the next
// statement. Next gives false at the end. A cursor of a Tx that has ended
// (a failure returned after the rollback, inside the cursor's scope) reads
// no further, and closing it takes the connection's lock again.
class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&&) = delete;
  ~Rows();

  kit::Result<bool> Next();
  const Row& row() const { return row_; }
  void Close();

 private:
  friend class Conn;
  friend class Tx;
  Rows(Conn* conn, kit::HandedLock lock, sqlite3_stmt* stmt, std::string sql, kit::Context ctx,
       std::shared_ptr<const bool> tx_open = nullptr);
  // Whether the connection is held for this cursor: by lock_, or by its Tx.
  bool held() const { return lock_.Held() || (tx_open_ && *tx_open_); }

  Conn* conn_ = nullptr;
  kit::HandedLock lock_;  // empty inside a Tx, which holds it
  std::shared_ptr<const bool> tx_open_;  // inside a Tx: true until it ends
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  kit::Context ctx_;
  Row row_;
};

// A transaction. It holds the connection's lock from Begin until Commit or
// Rollback; destroying an open Tx rolls it back.
class Tx {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  kit::Result<ExecResult> Exec(const kit::Context& ctx, std::string_view sql, const Args& args = {});
  kit::Result<Rows> Query(const kit::Context& ctx, std::string_view sql, const Args& args = {});
  // Runs fn on the first row; ErrNoRows when there is none.
  template <typename Fn>
  kit::Status QueryRow(const kit::Context& ctx, std::string_view sql, const Args& args, Fn&& fn);
  kit::Status Commit();
  kit::Status Rollback();

 private:
  friend class Conn;
  Tx(Conn* conn, kit::HandedLock lock)
      : conn_(conn), lock_(std::move(lock)), open_(std::make_shared<bool>(true)) {}
  // Ends the Tx: its lock goes, and its cursors see it has ended.
  void end();
  Conn* conn_ = nullptr;
  kit::HandedLock lock_;
  std::shared_ptr<bool> open_;  // shared with the cursors of the Tx
  bool done_ = false;
};

struct OpenOptions {
  int busy_timeout_ms = 5000;
  bool wal = true;  // journal_mode = WAL
  // Names the database in the error texts: with "appstore" they read
  // "open appstore sqlite <path>: ...", "appstore pragma busy_timeout: ...".
  std::string label;
  // The prepared empty database (image.h) that a missing file starts as.
  std::span<const unsigned char> empty_image;
};

// A first start writes its new databases, made from their images, without a
// sync at each commit. Nothing in them yet was ever acknowledged, and a start
// that finds a migration or a seed missing does it again, so a power loss
// can take nothing that is not made anew. From BeginStartupWrites until
// EndStartupWrites, a connection that Open starts from an image commits with
// synchronous = OFF and never checkpoints, not even when it closes: its
// commits reach the system but are not synced (a kill -9 loses nothing),
// and the file itself stays the synced image, so that a power loss leaves at
// worst a log whose frames fail their checksums and are dropped. Their
// folders are synced once, at the end, for all of them. EndStartupWrites
// syncs those folders and puts each connection back to FULL with the
// library's checkpoints, so that its next commit syncs everything before it
// too.
void BeginStartupWrites();
void EndStartupWrites();
// The folders that EndStartupWrites will sync.
std::vector<std::string> StartupFoldersToSync();

class Conn {
 public:
  // Opens (creating when missing) the database file, checks that it can be
  // read, and sets the busy timeout and the journal mode. Errors read
  // "open sqlite <path>: ...", "ping sqlite <path>: ...",
  // "pragma busy_timeout: ..." and "pragma journal_mode: ...", with the
  // options' label in front of "sqlite" and "pragma" when there is one; a
  // file that opens for reading only reads "open sqlite <path>: the
  // database file or its file system is read-only". Where the disk is too
  // full for even a read (the -shm file of WAL mode cannot be made), the
  // database opens with its WAL index in the connection's memory, held for
  // this process alone until it closes. A failure of the library that says
  // the disk is full (SQLITE_FULL, or an I/O error whose errno is ENOSPC or
  // EDQUOT) is of kind kDiskFull, from every call; one that waited in vain
  // for another program's lock (SQLITE_BUSY) is of kind kStoreBusy. Every
  // write first checks that the path still names the file that was opened
  // (ErrStoreGone). A database file in WAL mode gets a second, query-only
  // connection with the same busy timeout, which Query uses for a read-only
  // SELECT, WITH or VALUES while the writer is outside a transaction; every
  // other statement, and every read of a Tx or of a transaction begun by a
  // script, runs on the writer. Without WAL, with the WAL index in memory,
  // and for ":memory:" or a URI, there is the one connection.
  static kit::Result<std::shared_ptr<Conn>> Open(const std::string& path, const OpenOptions& options = {});

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Waits for the connections, closes them (the reader first, so that the
  // writer is the last to let the file go) and clears the handles. Closing
  // a closed connection does nothing.
  kit::Status Close() EXCLUDES(mu_);
  bool Closed() EXCLUDES(mu_);

  kit::Result<ExecResult> Exec(const kit::Context& ctx, std::string_view sql, const Args& args = {}) EXCLUDES(mu_);
  // Several statements separated by ";", without parameters (schema scripts).
  kit::Status ExecScript(const kit::Context& ctx, std::string_view sql) EXCLUDES(mu_);
  kit::Result<Rows> Query(const kit::Context& ctx, std::string_view sql, const Args& args = {}) EXCLUDES(mu_);
  template <typename Fn>
  kit::Status QueryRow(const kit::Context& ctx, std::string_view sql, const Args& args, Fn&& fn);
  kit::Result<Tx> Begin(const kit::Context& ctx) EXCLUDES(mu_);

 private:
  friend class Rows;
  friend class Tx;
  friend void EndStartupWrites();
  explicit Conn(sqlite3* db) : db_(db) {}

  // Opens one connection to path and reads its schema; see Open.
  static kit::Result<std::shared_ptr<Conn>> OpenHandle(const std::string& path, const std::string& label,
                                                       bool in_memory_index);
  // The statement of Query on this connection. With read_only, a statement
  // that could write is not run: the result is empty, and nothing changed.
  kit::Result<std::optional<Rows>> QueryHere(const kit::Context& ctx, std::string_view sql, const Args& args,
                                             bool read_only) EXCLUDES(mu_);
  // Notes whether the handle is inside a transaction now, for Query.
  void NoteTransaction() REQUIRES(mu_);

  // Start-up writes on (see BeginStartupWrites) or back off.
  kit::Status SetStartupWrites(bool on) EXCLUDES(mu_);
  // Notes which file path names now, for CheckFileLocked.
  void WatchFile(const std::string& path) EXCLUDES(mu_);
  // ErrStoreGone once path no longer names the file that was opened.
  kit::Status CheckFileLocked() REQUIRES(mu_);

  // The helpers below run with mu_ held: taken by the public call, or kept
  // by the Rows or Tx that calls them (which tell the analysis so with
  // AssertHeld, since it cannot follow a lock handed over to them).
  kit::Status CheckUsable(const kit::Context& ctx) REQUIRES(mu_);
  kit::Result<sqlite3_stmt*> Prepare(std::string_view sql, const Args& args, bool keep_texts) REQUIRES(mu_);
  void Release(sqlite3_stmt* stmt, const std::string& sql) REQUIRES(mu_);
  kit::Result<ExecResult> ExecLocked(const kit::Context& ctx, std::string_view sql, const Args& args) REQUIRES(mu_);
  kit::Status ExecScriptLocked(const kit::Context& ctx, std::string_view sql) REQUIRES(mu_);
  kit::Error LastError(int rc) REQUIRES(mu_);
  static int OnProgress(void* self);
  // A statement asked for by the thread that already holds the connection
  // (through an open Tx or Rows) would wait for itself for ever. Test builds
  // abort there with a message; other builds wait as before.
  void CheckNotHeldByCaller(std::string_view sql);
  // Whether a Tx or Rows of the calling thread holds mu_.
  bool HeldByCaller() const { return holder_.load() == std::this_thread::get_id(); }
  void SetHolder() { holder_.store(std::this_thread::get_id()); }
  void ClearHolder() { holder_.store(std::thread::id()); }

  kit::Mutex mu_;  // guards db_, cache_, ctx_ and every use of the handle
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  // Prepared statements kept for reuse, keyed by their text; a statement in
  // use is taken out of the map and put back when released.
  std::multimap<std::string, sqlite3_stmt*, std::less<>> cache_ GUARDED_BY(mu_);
  const kit::Context* ctx_ GUARDED_BY(mu_) = nullptr;  // context of the statement being stepped
  // The database file the connection opened, by path and identity; an
  // empty path for a database without a file of its own.
  std::string path_ GUARDED_BY(mu_);
  uint64_t dev_ GUARDED_BY(mu_) = 0;
  uint64_t ino_ GUARDED_BY(mu_) = 0;
  bool gone_ GUARDED_BY(mu_) = false;  // said once, and kept
  // The thread whose Tx or Rows holds mu_ beyond one call, if any.
  std::atomic<std::thread::id> holder_{};
  // Whether db_ was inside a transaction after its last statement: a read
  // then stays on the writer, which alone sees what the transaction wrote.
  // Written under mu_, read without it, so that a read need not wait for
  // the writer to learn that it may go to the reader.
  std::atomic<bool> in_transaction_{false};
  // The query-only connection beside the writer, or null. Set by Open
  // before the Conn is shared and never changed after; it has its own lock.
  std::shared_ptr<Conn> reader_;
};

template <typename Fn>
kit::Status Conn::QueryRow(const kit::Context& ctx, std::string_view sql, const Args& args, Fn&& fn) {
  auto rows = Query(ctx, sql, args);
  if (!rows) return kit::Fail(rows.error());
  auto next = rows->Next();
  if (!next) return kit::Fail(next.error());
  if (!*next) return kit::Fail(ErrNoRows);
  return fn(rows->row());
}

template <typename Fn>
kit::Status Tx::QueryRow(const kit::Context& ctx, std::string_view sql, const Args& args, Fn&& fn) {
  auto rows = Query(ctx, sql, args);
  if (!rows) return kit::Fail(rows.error());
  auto next = rows->Next();
  if (!next) return kit::Fail(next.error());
  if (!*next) return kit::Fail(ErrNoRows);
  return fn(rows->row());
}

}  // namespace internal::sqlite
