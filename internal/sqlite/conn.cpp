#include "internal/sqlite/conn.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "internal/platform/newfile.h"
#include "internal/platform/syserror.h"
#include "internal/sqlite/image.h"
#include "kit/log.h"
#include "kit/text.h"

namespace internal::sqlite {

const kit::Error ErrClosed(kit::ErrorKind::kInternal, "database is closed");
const kit::Error ErrNoRows("sql: no rows in result set");
const kit::Error ErrUnique("UNIQUE constraint failed");
const kit::Error ErrStoreGone(kit::ErrorKind::kStoreGone, "database file was removed or replaced");

namespace {

// Statements kept for reuse at most; the texts are the stores' own, so this
// only bounds the variants of IN lists.
constexpr size_t kMaxCached = 128;
// Virtual machine steps between two looks at the caller's context.
constexpr int kProgressSteps = 4096;
// A Tx, or a cursor of one, used after its Commit or Rollback.
constexpr char kTxDone[] = "transaction has already been committed or rolled back";

// The connections started from an image while start-up writes are on, and
// the folders whose new names wait for their sync.
struct StartupWrites {
  kit::Mutex mu;  // guards all below
  bool on GUARDED_BY(mu) = false;
  std::vector<std::weak_ptr<Conn>> conns GUARDED_BY(mu);
  std::set<std::string> folders GUARDED_BY(mu);
};

StartupWrites& startupWrites() {
  static StartupWrites w;
  return w;
}

// Whether a failed call of the library says the disk is full: SQLITE_FULL,
// or an I/O error whose system call found no space (a log index that
// cannot grow, a write of the database file).
// The library waited for another connection's lock until its busy timeout.
bool Busy(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

bool DiskFull(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_FULL) return true;
  return (rc & 0xff) == SQLITE_IOERR && db != nullptr &&
         internal::platform::DiskFullErrno(sqlite3_system_errno(db));
}

}  // namespace

void BeginStartupWrites() {
  StartupWrites& w = startupWrites();
  kit::MutexLock lock(w.mu);
  w.on = true;
}

std::vector<std::string> StartupFoldersToSync() {
  StartupWrites& w = startupWrites();
  kit::MutexLock lock(w.mu);
  return {w.folders.begin(), w.folders.end()};
}

void EndStartupWrites() {
  StartupWrites& w = startupWrites();
  std::vector<std::weak_ptr<Conn>> conns;
  std::set<std::string> folders;
  {
    kit::MutexLock lock(w.mu);
    w.on = false;
    conns.swap(w.conns);
    folders.swap(w.folders);
  }
  // One sync of each folder for all the databases made in it.
  for (const auto& dir : folders) internal::platform::SyncFolder(dir);
  for (const auto& weak : conns) {
    // A closed connection has nothing left to sync.
    if (auto conn = weak.lock()) (void)conn->SetStartupWrites(false);
  }
}

// ---- Row

int Row::Columns() const { return sqlite3_column_count(stmt_); }
bool Row::IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int64_t Row::Int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Row::Double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Row::Text(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Row::NullableText(int i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

// ---- Rows

Rows::Rows(Conn* conn, kit::HandedLock lock, sqlite3_stmt* stmt, std::string sql, kit::Context ctx,
           std::shared_ptr<const bool> tx_open)
    : conn_(conn),
      lock_(std::move(lock)),
      tx_open_(std::move(tx_open)),
      stmt_(stmt),
      sql_(std::move(sql)),
      ctx_(std::move(ctx)) {
  row_.stmt_ = stmt_;
}

Rows::Rows(Rows&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      lock_(std::move(other.lock_)),
      tx_open_(std::move(other.tx_open_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)),
      ctx_(std::move(other.ctx_)) {
  row_.stmt_ = stmt_;
  other.row_.stmt_ = nullptr;
}

Rows::~Rows() { Close(); }

void Rows::Close() {
  if (stmt_ != nullptr) {
    if (held() || conn_->HeldByCaller()) {
      conn_->mu_.AssertHeld();  // by lock_, the cursor's Tx, or this thread's next one
      conn_->Release(stmt_, sql_);
    } else {
      // The Tx has ended and let the connection go, which another thread
      // may be using by now.
      kit::MutexLock lock(conn_->mu_);
      conn_->Release(stmt_, sql_);
    }
    stmt_ = nullptr;
    row_.stmt_ = nullptr;
  }
  if (lock_.Held()) {
    conn_->ClearHolder();
    lock_.Unlock();
  }
}

kit::Result<bool> Rows::Next() {
  if (stmt_ == nullptr) return false;
  if (!held()) return kit::Fail(kTxDone);
  if (auto err = ctx_.Err()) return kit::Fail(*err);
  conn_->mu_.AssertHeld();  // by lock_ or by the cursor's Tx
  conn_->ctx_ = &ctx_;
  int rc = sqlite3_step(stmt_);
  conn_->ctx_ = nullptr;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (rc == SQLITE_INTERRUPT && ctx_.Err()) return kit::Fail(*ctx_.Err());
  return kit::Fail(conn_->LastError(rc));
}

// ---- Tx

Tx::Tx(Tx&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      lock_(std::move(other.lock_)),
      open_(std::move(other.open_)),
      done_(other.done_) {
  other.done_ = true;
}

Tx::~Tx() {
  if (!done_ && conn_ != nullptr) (void)Rollback();
}

kit::Result<ExecResult> Tx::Exec(const kit::Context& ctx, std::string_view sql, const Args& args) {
  if (done_) return kit::Fail(kTxDone);
  conn_->mu_.AssertHeld();  // by lock_ until the end
  if (auto st = conn_->CheckUsable(ctx); !st) return kit::Fail(st.error());
  return conn_->ExecLocked(ctx, sql, args);
}

kit::Result<Rows> Tx::Query(const kit::Context& ctx, std::string_view sql, const Args& args) {
  if (done_) return kit::Fail(kTxDone);
  conn_->mu_.AssertHeld();  // by lock_ until the end
  if (auto st = conn_->CheckUsable(ctx); !st) return kit::Fail(st.error());
  auto stmt = conn_->Prepare(sql, args, true);
  if (!stmt) return kit::Fail(stmt.error());
  return Rows(conn_, kit::HandedLock(), *stmt, std::string(sql), ctx, open_);
}

kit::Status Tx::Commit() {
  if (done_) return kit::Fail(kTxDone);
  done_ = true;
  conn_->mu_.AssertHeld();  // by lock_ until the end
  kit::Status st;
  if (conn_->db_ == nullptr) {
    st = kit::Fail(ErrClosed);
  } else {
    st = conn_->ExecScriptLocked(kit::Context(), "COMMIT");
    // A failed commit leaves the transaction open; end it so that the
    // connection is clean for the next caller.
    if (!st && !sqlite3_get_autocommit(conn_->db_)) (void)conn_->ExecScriptLocked(kit::Context(), "ROLLBACK");
  }
  end();
  return st;
}

kit::Status Tx::Rollback() {
  if (done_) return {};
  done_ = true;
  conn_->mu_.AssertHeld();  // by lock_ until the end
  kit::Status st;
  if (conn_->db_ == nullptr) {
    st = kit::Fail(ErrClosed);
  } else if (!sqlite3_get_autocommit(conn_->db_)) {
    st = conn_->ExecScriptLocked(kit::Context(), "ROLLBACK");
  }
  end();
  return st;
}

void Tx::end() {
  *open_ = false;
  conn_->ClearHolder();
  lock_.Unlock();
}

// ---- Conn

kit::Result<std::shared_ptr<Conn>> Conn::Open(const std::string& path, const OpenOptions& options) {
  const std::string label = options.label.empty() ? "" : options.label + " ";
  // Nothing reads SQLite's memory statistics, and keeping them takes one
  // process-wide lock on every allocation, which the stores opening side by
  // side at start and the background tasks would queue on. A connection's
  // page cache takes its pages one at a time as it reads them, rather than
  // setting up twenty at its first read, most of which a small database
  // never fills. Set once, before the library initializes with the first
  // open.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
  // During the start, the folder of a database made from its image is
  // synced once at the end for all of them rather than once for each.
  StartupWrites& startup = startupWrites();
  bool during_start = false;
  {
    kit::MutexLock lock(startup.mu);
    during_start = startup.on;
  }
  const bool from_image =
      WriteImageIfMissing(path, options.empty_image,
                          during_start ? internal::platform::FolderSync::kByCaller : internal::platform::FolderSync::kNow);
  if (from_image && during_start) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    kit::MutexLock lock(startup.mu);
    if (startup.on) {
      startup.folders.insert(std::move(dir));
    } else {
      // The start ended meanwhile.
      lock.Unlock();
      internal::platform::SyncFolder(dir);
    }
  }
  auto opened = OpenHandle(path, label, false);
  // On a full disk the -shm file of a database in WAL mode cannot be made
  // or grown, and even a read fails with an I/O error. The database opens
  // with its index in memory instead, which needs no space, so that the
  // server starts and serves reads; writes fail as a full disk until space
  // comes back. The next start is an ordinary one again.
  bool in_memory_index = false;
  if (!opened && opened.error().HasKind(kit::ErrorKind::kDiskFull)) {
    kit::Log("{}sqlite {}: the disk is full; opened with its WAL index in memory ({})", label, path,
             opened.error().message());
    in_memory_index = true;
    opened = OpenHandle(path, label, true);
  }
  if (!opened) return kit::Fail(opened.error());
  std::shared_ptr<Conn> conn = std::move(*opened);
  conn->WatchFile(path);

  auto fail = [&](kit::Error err) -> kit::Result<std::shared_ptr<Conn>> {
    (void)conn->Close();
    return kit::Fail(std::move(err));
  };
  kit::Context bg = kit::Context::Background();
  // The same settings on the writer and on the reader.
  auto configure = [&](Conn& c) -> kit::Status {
    if (auto st = c.ExecScript(bg, fmt::format("PRAGMA busy_timeout = {}", options.busy_timeout_ms)); !st) {
      return kit::Fail(kit::Wrap(st.error(), "{}pragma busy_timeout", label));
    }
    if (options.wal) {
      if (auto st = c.ExecScript(bg, "PRAGMA journal_mode = WAL"); !st) {
        return kit::Fail(kit::Wrap(st.error(), "{}pragma journal_mode", label));
      }
    }
    return {};
  };
  if (auto st = configure(*conn); !st) return fail(st.error());
  // A second connection reads beside the writer only where WAL lets readers
  // go on while a writer waits, and where it opens the same database: not
  // ":memory:" (a database of its own), a URI, or a database whose WAL
  // index lives in the writer's memory (held by that connection alone).
  const bool own_file = !path.empty() && path != ":memory:" && !path.starts_with("file:");
  if (options.wal && own_file && !in_memory_index) {
    auto reader = OpenHandle(path, label, false);
    if (!reader) return fail(kit::Wrap(reader.error(), "{}sqlite reader", label));
    std::shared_ptr<Conn> r = std::move(*reader);
    auto st = configure(*r);
    // The reader is for reads alone, and query_only makes the library
    // refuse anything else on it.
    if (st) st = r->ExecScript(bg, "PRAGMA query_only = ON");
    if (!st) {
      (void)r->Close();
      return fail(kit::Wrap(st.error(), "{}sqlite reader", label));
    }
    conn->reader_ = std::move(r);
  }
  if (from_image) {
    kit::MutexLock lock(startup.mu);
    if (startup.on) {
      if (auto st = conn->SetStartupWrites(true); !st) {
        return fail(kit::Wrap(st.error(), "{}pragma synchronous", label));
      }
      startup.conns.push_back(conn);
    }
  }
  return conn;
}

// Opens the file and reads its schema, which makes SQLite look at it: a file
// that is not a database fails here rather than at the first repository
// call. With in_memory_index, the connection keeps its WAL index in its own
// memory instead of the -shm file, and so holds the database for this
// process alone.
kit::Result<std::shared_ptr<Conn>> Conn::OpenHandle(const std::string& path, const std::string& label,
                                                    bool in_memory_index) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const bool full = DiskFull(db, rc);
    sqlite3_close_v2(db);
    return kit::Fail(kit::Error(full ? kit::ErrorKind::kDiskFull : kit::ErrorKind::kUnspecified,
                                fmt::format("open {}sqlite {}: {}", label, path, msg)));
  }
  // A file the library could open for reading only (a read-only file or
  // file system) would fail at the first write, or at once in WAL mode
  // with "unable to open database file"; this says why.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close_v2(db);
    return kit::Failf("open {}sqlite {}: the database file or its file system is read-only", label, path);
  }
  sqlite3_extended_result_codes(db, 1);
  std::shared_ptr<Conn> conn(new Conn(db));
  sqlite3_progress_handler(db, kProgressSteps, &Conn::OnProgress, conn.get());
  kit::Context bg = kit::Context::Background();
  std::optional<kit::Error> ping;
  if (in_memory_index) {
    if (auto st = conn->ExecScript(bg, "PRAGMA locking_mode = EXCLUSIVE"); !st) ping = st.error();
  }
  if (!ping) {
    if (auto r = conn->Query(bg, "SELECT count(*) FROM sqlite_master"); !r) {
      ping = r.error();
    } else if (auto n = r->Next(); !n) {
      ping = n.error();
    }
  }
  if (ping) {
    (void)conn->Close();
    return kit::Fail(kit::Wrap(*ping, "ping {}sqlite {}", label, path));
  }
  return conn;
}

kit::Status Conn::SetStartupWrites(bool on) {
  // 1000 pages is the library's own checkpoint size, which no store
  // changes.
  if (auto st = ExecScript(kit::Context::Background(),
                           on ? "PRAGMA synchronous = OFF; PRAGMA wal_autocheckpoint = 0"
                              : "PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 1000");
      !st) {
    return st;
  }
  kit::MutexLock lock(mu_);
  if (db_ != nullptr) (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 1 : 0, nullptr);
  return {};
}

Conn::~Conn() { (void)Close(); }

void Conn::WatchFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  kit::MutexLock lock(mu_);
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

kit::Status Conn::CheckFileLocked() {
  if (path_.empty()) return {};
  if (!gone_) {
    // One stat per write: far less than the commit it guards.
    struct stat st {};
    const int rc = ::stat(path_.c_str(), &st);
    if (rc == 0 && st.st_dev == dev_ && st.st_ino == ino_) return {};
    if (rc != 0 && errno != ENOENT && errno != ENOTDIR) return {};  // unknown: go on
    gone_ = true;
    kit::Log("sqlite {}: the database file was removed or replaced while open; its writes are refused", path_);
  }
  return kit::Fail(kit::Error(kit::ErrorKind::kStoreGone, fmt::format("{}: {}", ErrStoreGone.message(), path_),
                              {ErrStoreGone}));
}

void Conn::CheckNotHeldByCaller(std::string_view sql) {
#ifdef HALVORA_SQLITE_SELF_WAIT_ABORT
  if (HeldByCaller()) {
    std::fprintf(stderr,
                 "sqlite: a statement on the connection from the thread that holds its transaction or cursor "
                 "would wait for itself: %.*s\n",
                 static_cast<int>(sql.size()), sql.data());
    std::abort();
  }
#else
  (void)sql;
#endif
}

kit::Status Conn::Close() {
  CheckNotHeldByCaller("close");
  // The reader goes first: a read after Close then finds it closed too, and
  // the writer, last to let the file go, does what a last connection does
  // to it (or, during start-up writes, leaves the file as it is).
  if (reader_ != nullptr) (void)reader_->Close();
  kit::MutexLock lock(mu_);
  if (db_ == nullptr) return {};
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    kit::Error err(sqlite3_errmsg(db_));
    // Statements still open elsewhere cannot exist (they hold the lock);
    // close_v2 frees the handle once anything left is finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return kit::Fail(err);
  }
  db_ = nullptr;
  return {};
}

bool Conn::Closed() {
  kit::MutexLock lock(mu_);
  return db_ == nullptr;
}

kit::Status Conn::CheckUsable(const kit::Context& ctx) {
  if (db_ == nullptr) return kit::Fail(ErrClosed);
  if (auto err = ctx.Err()) return kit::Fail(*err);
  return {};
}

kit::Error Conn::LastError(int rc) {
  const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : nullptr;
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  // A full disk and another program's lock are states of the machine; any
  // other failing statement is our own fault to the caller, whatever the
  // operation was: routes answer it as an internal error.
  const kit::ErrorKind kind = DiskFull(db_, rc)  ? kit::ErrorKind::kDiskFull
                              : Busy(rc)         ? kit::ErrorKind::kStoreBusy
                                                 : kit::ErrorKind::kInternal;
  const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
  if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return kit::Error(kind, msg, {ErrUnique});
  }
  return kit::Error(kind, msg);
}

int Conn::OnProgress(void* self) {
  auto* conn = static_cast<Conn*>(self);
  // Runs inside sqlite3_step, so mu_ is held by the stepping thread.
  conn->mu_.AssertHeld();
  return conn->ctx_ != nullptr && conn->ctx_->Done() ? 1 : 0;
}

kit::Result<sqlite3_stmt*> Conn::Prepare(std::string_view sql, const Args& args, bool keep_texts) {
  sqlite3_stmt* stmt = nullptr;
  if (auto it = cache_.find(sql); it != cache_.end()) {
    stmt = it->second;
    cache_.erase(it);
  } else {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return kit::Fail(LastError(rc));
    }
    if (stmt == nullptr) return kit::Fail("empty statement");
  }
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    Release(stmt, std::string(sql));
    return kit::Failf("sql: expected {} arguments, got {}", want, args.size());
  }
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const auto& v = args[i].value();
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      // Exec steps while the caller's arguments are alive; a cursor may
      // outlive them, so it keeps copies.
      rc = sqlite3_bind_text64(stmt, idx, s.data(), s.size(), keep_texts ? SQLITE_TRANSIENT : SQLITE_STATIC,
                               SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) {
      kit::Error err = LastError(rc);
      Release(stmt, std::string(sql));
      return kit::Fail(err);
    }
  }
  return stmt;
}

void Conn::Release(sqlite3_stmt* stmt, const std::string& sql) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (db_ == nullptr || cache_.size() >= kMaxCached) {
    sqlite3_finalize(stmt);
    return;
  }
  cache_.emplace(sql, stmt);
}

kit::Result<ExecResult> Conn::ExecLocked(const kit::Context& ctx, std::string_view sql, const Args& args) {
  auto stmt = Prepare(sql, args, false);
  if (!stmt) return kit::Fail(stmt.error());
  ctx_ = &ctx;
  int rc;
  do {
    rc = sqlite3_step(*stmt);
  } while (rc == SQLITE_ROW);
  ctx_ = nullptr;
  NoteTransaction();
  kit::Result<ExecResult> out;
  if (rc == SQLITE_DONE) {
    out = ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  } else if (rc == SQLITE_INTERRUPT && ctx.Err()) {
    out = kit::Fail(*ctx.Err());
  } else {
    out = kit::Fail(LastError(rc));
  }
  Release(*stmt, std::string(sql));
  return out;
}

kit::Status Conn::ExecScriptLocked(const kit::Context& ctx, std::string_view sql) {
  std::string text(sql);
  ctx_ = &ctx;
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  ctx_ = nullptr;
  NoteTransaction();
  if (rc == SQLITE_OK) return {};
  std::string m = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  if (rc == SQLITE_INTERRUPT && ctx.Err()) return kit::Fail(*ctx.Err());
  if (DiskFull(db_, rc)) return kit::Fail(kit::Error::DiskFull(std::move(m)));
  if (Busy(rc)) return kit::Fail(kit::Error(kit::ErrorKind::kStoreBusy, std::move(m)));
  return kit::Fail(std::move(m));
}

kit::Result<ExecResult> Conn::Exec(const kit::Context& ctx, std::string_view sql, const Args& args) {
  CheckNotHeldByCaller(sql);
  kit::MutexLock lock(mu_);
  if (auto st = CheckUsable(ctx); !st) return kit::Fail(st.error());
  if (auto st = CheckFileLocked(); !st) return kit::Fail(st.error());
  return ExecLocked(ctx, sql, args);
}

kit::Status Conn::ExecScript(const kit::Context& ctx, std::string_view sql) {
  CheckNotHeldByCaller(sql);
  kit::MutexLock lock(mu_);
  if (auto st = CheckUsable(ctx); !st) return st;
  if (auto st = CheckFileLocked(); !st) return st;
  return ExecScriptLocked(ctx, sql);
}

void Conn::NoteTransaction() { in_transaction_.store(db_ != nullptr && sqlite3_get_autocommit(db_) == 0); }

namespace {

// Whether a statement's text starts as a read does: SELECT, WITH or VALUES.
// BEGIN, ATTACH and the pragmas, which the library also calls read-only,
// stay on the writer, whose state they are about.
bool StartsAsRead(std::string_view sql) {
  const std::string_view text = kit::TrimSpace(sql);
  auto starts = [&](std::string_view word) {
    return text.size() >= word.size() && kit::AsciiEqualFold(text.substr(0, word.size()), word);
  };
  return starts("SELECT") || starts("WITH") || starts("VALUES");
}

}  // namespace

kit::Result<Rows> Conn::Query(const kit::Context& ctx, std::string_view sql, const Args& args) {
  CheckNotHeldByCaller(sql);
  // A read outside a transaction needs no lock of the writer's, which a
  // write may hold while it waits for another program's lock.
  if (reader_ != nullptr && !in_transaction_.load() && StartsAsRead(sql)) {
    auto rows = reader_->QueryHere(ctx, sql, args, true);
    if (!rows) return kit::Fail(rows.error());
    if (*rows) return std::move(**rows);
  }
  auto rows = QueryHere(ctx, sql, args, false);
  if (!rows) return kit::Fail(rows.error());
  return std::move(**rows);
}

kit::Result<std::optional<Rows>> Conn::QueryHere(const kit::Context& ctx, std::string_view sql, const Args& args,
                                                 bool read_only) {
  CheckNotHeldByCaller(sql);
  kit::MutexLock lock(mu_);
  if (auto st = CheckUsable(ctx); !st) return kit::Fail(st.error());
  auto stmt = Prepare(sql, args, true);
  if (!stmt) return kit::Fail(stmt.error());
  if (read_only && sqlite3_stmt_readonly(*stmt) == 0) {
    Release(*stmt, std::string(sql));
    return std::optional<Rows>();
  }
  SetHolder();
  return std::optional<Rows>(Rows(this, lock.Hand(), *stmt, std::string(sql), ctx));
}

kit::Result<Tx> Conn::Begin(const kit::Context& ctx) {
  CheckNotHeldByCaller("BEGIN");
  kit::MutexLock lock(mu_);
  if (auto st = CheckUsable(ctx); !st) return kit::Fail(st.error());
  if (auto st = CheckFileLocked(); !st) return kit::Fail(st.error());
  if (auto st = ExecScriptLocked(ctx, "BEGIN"); !st) return kit::Fail(st.error());
  SetHolder();
  return Tx(this, lock.Hand());
}

}  // namespace internal::sqlite
