// sqliteDouyinDownloads (the queue, its settings row, the history and the
// copies of works) and sqliteDouyinHotCache.
#include <fmt/format.h>

#include "app/store/content_support.h"
#include "app/store/douyin_downloads.h"
#include "app/store/search.h"
#include "app/store/social_support.h"

namespace app::store {

// The repositories below hand these back when a lookup finds no row or when an update or delete
// matches none. They go out without passing through Logged, so a missing record leaves no log line
// from here, while a failing statement does.
const kit::Error ErrDouyinDownloadNotFound(kit::ErrorKind::kNotFound, "douyin download not found");
const kit::Error ErrDouyinDownloadHistoryNotFound(kit::ErrorKind::kNotFound, "douyin download history not found");
const kit::Error ErrDouyinCopyNotFound(kit::ErrorKind::kNotFound, "douyin copy not found");
const kit::Error ErrDouyinHotCacheNotFound(kit::ErrorKind::kNotFound, "douyin hot cache not found");

namespace {

// runSchema executes the entries one by one from the top, so a table has to stand before its
// index. The CHECK on id limits the settings table to a single row. IF NOT EXISTS leaves an
// existing table as it is, so a column added to this text does not reach a database that already
// has the table. The index has the filter and the order of NextPending, which lets SQLite read
// pending rows already sorted.
constexpr const char* kDouyinDownloadSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS douyin_download_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  concurrency INTEGER NOT NULL,
  dir TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS douyin_downloads (
  id TEXT PRIMARY KEY,
  aweme_id TEXT NOT NULL,
  title TEXT NOT NULL,
  play_url TEXT NOT NULL DEFAULT '',
  cover_url TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'video',
  images_json TEXT NOT NULL DEFAULT '[]',
  file_path TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  bytes_total INTEGER NOT NULL DEFAULT 0,
  bytes_written INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS douyin_downloads_status_sort ON douyin_downloads (status, sort_order, id)",
};

// The index matches the ORDER BY of ListHistoryRecent. The unique index on download_id, which
// CreateHistory relies on, is made separately in migrateDouyinDownloadHistory.
constexpr const char* kDouyinHistorySchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS douyin_download_history (
  id TEXT PRIMARY KEY,
  download_id TEXT NOT NULL DEFAULT '',
  aweme_id TEXT NOT NULL,
  title TEXT NOT NULL,
  cover_url TEXT NOT NULL DEFAULT '',
  file_path TEXT NOT NULL,
  downloaded_at TEXT NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS douyin_download_history_downloaded_at ON douyin_download_history (downloaded_at "
    "DESC, id DESC)",
};

// The order here is a contract: scanDouyinDownload reads these columns by position and Create
// binds its values in the same sequence. A new column needs a place in the schema, this list, the
// scan, the fifteen placeholders of Create and the separate SET list of Update.
constexpr const char* kDownloadColumns =
    "id, aweme_id, title, play_url, cover_url, kind, images_json, file_path, status, error, bytes_total, "
    "bytes_written, sort_order, created_at, updated_at";
// Position matters here too: scanDouyinDownloadHistory reads indexes 0 to 6, and CreateHistory
// binds seven values in this order.
constexpr const char* kHistoryColumns = "id, download_id, aweme_id, title, cover_url, file_path, downloaded_at";
// Shared by scanDouyinCopy, both copy queries and the six placeholders of UpsertCopy, so they have
// to change together.
constexpr const char* kCopyColumns = "aweme_id, title, file_path, text, created_at, updated_at";

// Turns a row selected with kDownloadColumns into a record. A timestamp that does not parse fails
// the whole row, and through readRows the whole listing with it.
kit::Result<DouyinDownload> scanDouyinDownload(const Row& r) {
  DouyinDownload d;
  d.ID = r.Text(0);
  d.AwemeID = r.Text(1);
  d.Title = r.Text(2);
  d.PlayURL = r.Text(3);
  d.CoverURL = r.Text(4);
  d.Kind = r.Text(5);
  d.ImagesJSON = r.Text(6);
  d.FilePath = r.Text(7);
  d.Status = r.Text(8);
  d.Error = r.Text(9);
  d.BytesTotal = r.Int64(10);
  d.BytesWritten = r.Int64(11);
  d.SortOrder = r.Int64(12);
  auto c = parseRequiredTime(r.Text(13), "douyin download created_at");
  if (!c) return kit::Fail(c.error());
  auto u = parseRequiredTime(r.Text(14), "douyin download updated_at");
  if (!u) return kit::Fail(u.error());
  d.CreatedAt = *c;
  d.UpdatedAt = *u;
  // The column defaults apply only when an insert leaves the column out. Create binds both fields
  // even when they are empty, so blank values can be stored, and they are replaced here on
  // reading.
  if (d.Kind.empty()) d.Kind = "video";
  if (d.ImagesJSON.empty()) d.ImagesJSON = "[]";
  return d;
}

// Expects the columns of kHistoryColumns. As with downloads, a bad timestamp makes the row an
// error instead of giving a record without a time.
kit::Result<DouyinDownloadHistory> scanDouyinDownloadHistory(const Row& r) {
  DouyinDownloadHistory h;
  h.ID = r.Text(0);
  h.DownloadID = r.Text(1);
  h.AwemeID = r.Text(2);
  h.Title = r.Text(3);
  h.CoverURL = r.Text(4);
  h.FilePath = r.Text(5);
  auto t = parseRequiredTime(r.Text(6), "douyin download history downloaded_at");
  if (!t) return kit::Fail(t.error());
  h.DownloadedAt = *t;
  return h;
}

kit::Result<DouyinCopy> scanDouyinCopy(const Row& r) {
  DouyinCopy c;
  c.AwemeID = r.Text(0);
  c.Title = r.Text(1);
  c.FilePath = r.Text(2);
  c.Text = r.Text(3);
  auto cr = parseRequiredTime(r.Text(4), "created_at");
  if (!cr) return kit::Fail(cr.error());
  auto up = parseRequiredTime(r.Text(5), "updated_at");
  if (!up) return kit::Fail(up.error());
  c.CreatedAt = *cr;
  c.UpdatedAt = *up;
  return c;
}

// Reads one row with scan. ErrNoRows passes through unlogged; a failing
// query is logged and returned as "<words>: <cause>"; a failing reader
// returns its own error.
template <typename T, typename Scan>
kit::Result<T> readRow(Conn& db, const kit::Context& ctx, std::string_view sql, const Args& args, Scan&& scan,
                       std::string_view words) {
  // Tells a row that was found but could not be converted from a query that failed. Without it the
  // reader's error would be logged and prefixed like a database error.
  bool scan_failed = false;
  auto v = queryContentRow<T>(db, ctx, sql, args, scan, &scan_failed);
  if (v || scan_failed || v.error() == ErrNoRows) return v;
  return kit::Fail(Logged(v.error(), "{}", words));
}

// Every row of a listing; a row that does not read ends it with its
// reader's error.
template <typename T, typename Scan>
kit::Result<std::vector<T>> readRows(Conn& db, const kit::Context& ctx, std::string_view sql, const Args& args,
                                     Scan&& scan, std::string_view list_words, std::string_view iterate_words) {
  // A query that cannot start is reported with list_words, while iterate_words go along for
  // failures met when stepping through the rows. The cursor is moved into collectContentRows, so
  // rows must not be used afterwards.
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return kit::Fail(Logged(rows.error(), "{}", list_words));
  return collectContentRows<T>(std::move(*rows), scan, iterate_words);
}

// Each method runs at most one statement and opens no transaction, so a sequence such as
// NextSortOrder followed by Create is not atomic by itself. The connection is the only state, and
// the tables must have been created by the migrate functions below.
class sqliteDouyinDownloads final : public DouyinDownloadRepository {
 public:
  explicit sqliteDouyinDownloads(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  // ---- queue

  kit::Status Create(const kit::Context& ctx, const DouyinDownload& d) override {
    // A plain INSERT: an id that already exists breaks the primary key and comes back as a logged
    // error, unlike CreateHistory, which ignores duplicates. Only the constant column list is
    // formatted into the SQL; the values are bound.
    auto res = db_->Exec(
        ctx,
        fmt::format("INSERT INTO douyin_downloads ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    kDownloadColumns),
        {d.ID, d.AwemeID, d.Title, d.PlayURL, d.CoverURL, d.Kind, d.ImagesJSON, d.FilePath, d.Status, d.Error,
         d.BytesTotal, d.BytesWritten, d.SortOrder, formatTime(d.CreatedAt), formatTime(d.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "create douyin download"));
    return {};
  }

  kit::Result<DouyinDownload> Get(const kit::Context& ctx, std::string_view id) override {
    auto d = readRow<DouyinDownload>(*db_, ctx, fmt::format("SELECT {} FROM douyin_downloads WHERE id = ?", kDownloadColumns),
                                     {id}, scanDouyinDownload, "scan douyin download");
    // readRow lets ErrNoRows through unchanged so that it can be translated here into the error
    // for this table.
    if (!d && d.error() == ErrNoRows) return kit::Fail(ErrDouyinDownloadNotFound);
    return d;
  }

  // Several rows may have the same sort_order, so id breaks ties and keeps the order stable.
  // NextPending sorts the same way, so pending rows appear here in the order they are picked.
  kit::Result<std::vector<DouyinDownload>> List(const kit::Context& ctx) override {
    return readRows<DouyinDownload>(
        *db_, ctx, fmt::format("SELECT {} FROM douyin_downloads ORDER BY sort_order ASC, id ASC", kDownloadColumns),
        {}, scanDouyinDownload, "list douyin downloads", "iterate douyin downloads");
  }

  kit::Status Update(const kit::Context& ctx, const DouyinDownload& d) override {
    // Overwrites every column except id and created_at, so the caller has to pass a complete
    // record: a field left blank blanks the stored one. The id is bound last because its
    // placeholder stands in the WHERE clause.
    auto res = db_->Exec(ctx,
                         "UPDATE douyin_downloads SET aweme_id = ?, title = ?, play_url = ?, cover_url = ?, kind = ?, "
                         "images_json = ?, file_path = ?, status = ?, error = ?, bytes_total = ?, bytes_written = ?, "
                         "sort_order = ?, updated_at = ? WHERE id = ?",
                         {d.AwemeID, d.Title, d.PlayURL, d.CoverURL, d.Kind, d.ImagesJSON, d.FilePath, d.Status,
                          d.Error, d.BytesTotal, d.BytesWritten, d.SortOrder, formatTime(d.UpdatedAt), d.ID});
    if (!res) return kit::Fail(Logged(res.error(), "update douyin download"));
    // SQLite counts matched rows as changed even when the new values equal the old ones, so zero
    // means that no row has this id.
    if (res->changes == 0) return kit::Fail(ErrDouyinDownloadNotFound);
    return {};
  }

  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    // Touches the queue table only. History rows refer to a download by plain text without a
    // foreign key, so they outlive it.
    auto res = db_->Exec(ctx, "DELETE FROM douyin_downloads WHERE id = ?", {id});
    if (!res) return kit::Fail(Logged(res.error(), "delete douyin download"));
    if (res->changes == 0) return kit::Fail(ErrDouyinDownloadNotFound);
    return {};
  }

  // Only reads: a returned row stays pending, and the next call returns it again unless its status
  // has been updated or its id is in skip.
  kit::Result<std::vector<DouyinDownload>> NextPending(const kit::Context& ctx, int64_t limit,
                                                       const std::vector<std::string>& skip) override {
    // SQLite reads a negative LIMIT as none at all.
    if (limit <= 0) return std::vector<DouyinDownload>{};
    // One bound parameter per skipped id.
    std::string not_in;
    // Arguments are bound by position, so the skipped ids have to come first and the limit last.
    // For skip {a, b} and limit 3, not_in becomes "?, ?", the clause reads AND id NOT IN (?, ?),
    // and the arguments are a, b, 3. With an empty skip the clause is left out and only the limit
    // is bound.
    Args args;
    for (const auto& id : skip) {
      not_in += not_in.empty() ? "?" : ", ?";
      args.emplace_back(id);
    }
    args.emplace_back(limit);
    return readRows<DouyinDownload>(*db_, ctx,
                                    fmt::format("SELECT {} FROM douyin_downloads WHERE status = 'pending'{} "
                                                "ORDER BY sort_order ASC, id ASC LIMIT ?",
                                                kDownloadColumns,
                                                not_in.empty() ? "" : fmt::format(" AND id NOT IN ({})", not_in)),
                                    args, scanDouyinDownload, "next pending douyin downloads",
                                    "iterate pending douyin downloads");
  }

  // Gives the position behind the last queued row: with a highest sort_order of 7 it returns 8. On
  // an empty table MAX yields NULL, COALESCE makes it 0 and the result is 1. Nothing is reserved,
  // so two calls without a Create between them return the same number.
  kit::Result<int64_t> NextSortOrder(const kit::Context& ctx) override {
    int64_t next = 1;
    auto st = db_->QueryRow(ctx, "SELECT COALESCE(MAX(sort_order), 0) + 1 FROM douyin_downloads", {},
                            [&](const Row& r) -> kit::Status {
                              next = r.Int64(0);
                              return {};
                            });
    if (!st) return kit::Fail(Logged(st.error(), "next douyin download sort order"));
    return next;
  }

  // ---- settings

  kit::Result<DouyinDownloadSettings> Settings(const kit::Context& ctx) override {
    DouyinDownloadSettings s;
    // The text is carried out of the callback and parsed after the query, so a bad timestamp
    // returns its own error and is not logged as a failed query.
    std::string updated;
    auto st = db_->QueryRow(ctx, "SELECT concurrency, dir, updated_at FROM douyin_download_settings WHERE id = 1", {},
                            [&](const Row& r) -> kit::Status {
                              s.Concurrency = r.Int64(0);
                              s.Dir = r.Text(1);
                              updated = r.Text(2);
                              return {};
                            });
    // A missing row gets no not-found error of its own, since migrateDouyinDownloads seeds it; its
    // absence is logged like any other failure.
    if (!st) return kit::Fail(Logged(st.error(), "get douyin download settings"));
    auto t = parseRequiredTime(updated, "douyin download settings updated_at");
    if (!t) return kit::Fail(t.error());
    s.UpdatedAt = *t;
    return s;
  }

  // Updates the seeded row and never inserts one, so migrateDouyinDownloads has to run first. The
  // values are stored as given, with no range check on the concurrency.
  kit::Status SaveSettings(const kit::Context& ctx, const DouyinDownloadSettings& s) override {
    auto res = db_->Exec(ctx, "UPDATE douyin_download_settings SET concurrency = ?, dir = ?, updated_at = ? WHERE id = 1",
                         {s.Concurrency, s.Dir, formatTime(s.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "save douyin download settings"));
    // The row is seeded at every start; one deleted since would swallow
    // the change without a word.
    if (res->changes != 1) {
      return kit::Fail(Logged(kit::Error("settings row missing"), "save douyin download settings"));
    }
    return {};
  }

  // ---- history

  kit::Status CreateHistory(const kit::Context& ctx, const DouyinDownloadHistory& h) override {
    // OR IGNORE makes recording repeatable: a second row with the same id, or with the same
    // download_id under the unique index, is dropped, the first one stays, and the call still
    // succeeds. Success therefore does not prove that this very row was written.
    auto res = db_->Exec(
        ctx, fmt::format("INSERT OR IGNORE INTO douyin_download_history ({}) VALUES (?, ?, ?, ?, ?, ?, ?)", kHistoryColumns),
        {h.ID, h.DownloadID, h.AwemeID, h.Title, h.CoverURL, h.FilePath, formatTime(h.DownloadedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "create douyin download history"));
    return {};
  }

  kit::Result<std::vector<DouyinDownloadHistory>> ListHistoryRecent(const kit::Context& ctx, int64_t limit) override {
    // The same guard as in NextPending: a negative LIMIT would return the entire history.
    if (limit <= 0) return std::vector<DouyinDownloadHistory>{};
    // downloaded_at is compared as text, so newest first holds only as long as formatTime writes
    // times that sort alphabetically in time order. Equal times fall back to id, descending.
    return readRows<DouyinDownloadHistory>(
        *db_, ctx,
        fmt::format("SELECT {} FROM douyin_download_history ORDER BY downloaded_at DESC, id DESC LIMIT ?",
                    kHistoryColumns),
        {limit}, scanDouyinDownloadHistory, "list douyin download history", "iterate douyin download history");
  }

  kit::Result<DouyinDownloadHistory> GetHistory(const kit::Context& ctx, std::string_view id) override {
    auto h = readRow<DouyinDownloadHistory>(
        *db_, ctx, fmt::format("SELECT {} FROM douyin_download_history WHERE id = ?", kHistoryColumns), {id},
        scanDouyinDownloadHistory, "scan douyin download history");
    if (!h && h.error() == ErrNoRows) return kit::Fail(ErrDouyinDownloadHistoryNotFound);
    return h;
  }

  // Removes the record alone; the file named by file_path is not touched here.
  kit::Status DeleteHistory(const kit::Context& ctx, std::string_view id) override {
    auto res = db_->Exec(ctx, "DELETE FROM douyin_download_history WHERE id = ?", {id});
    if (!res) return kit::Fail(Logged(res.error(), "delete douyin download history"));
    if (res->changes == 0) return kit::Fail(ErrDouyinDownloadHistoryNotFound);
    return {};
  }

  // ---- copies

  kit::Result<DouyinCopy> GetCopy(const kit::Context& ctx, std::string_view aweme_id) override {
    // Unlike the other lookups this does not go through readRow: a row that cannot be converted is
    // logged too, together with the aweme_id.
    bool scan_failed = false;
    auto c = queryContentRow<DouyinCopy>(*db_, ctx, fmt::format("SELECT {} FROM douyin_copies WHERE aweme_id = ?", kCopyColumns),
                                         {aweme_id}, scanDouyinCopy, &scan_failed);
    if (c) return c;
    // The flag is checked as well, so an error from the reader is never taken for a missing copy.
    if (!scan_failed && c.error() == ErrNoRows) return kit::Fail(ErrDouyinCopyNotFound);
    return kit::Fail(Logged(c.error(), "get douyin copy {}", aweme_id));
  }

  kit::Result<std::vector<DouyinCopy>> ListCopies(const kit::Context& ctx) override {
    return readRows<DouyinCopy>(
        *db_, ctx, fmt::format("SELECT {} FROM douyin_copies ORDER BY updated_at DESC, aweme_id ASC", kCopyColumns), {},
        [](const Row& r) -> kit::Result<DouyinCopy> {
          // Wraps the reader to log which step failed, because readRows passes a reader's error on
          // without logging it.
          auto c = scanDouyinCopy(r);
          if (!c) return kit::Fail(Logged(c.error(), "scan douyin copy"));
          return c;
        },
        "list douyin copies", "iterate douyin copies");
  }

  // Keeps one copy per aweme_id. On a conflict, excluded stands for the row that the insert tried
  // to write, and created_at is left out of the update on purpose of keeping the first one: a copy
  // saved on Monday and again on Tuesday has Monday as created_at and Tuesday as updated_at.
  kit::Status UpsertCopy(const kit::Context& ctx, const DouyinCopy& c) override {
    auto res = db_->Exec(ctx,
                         fmt::format("INSERT INTO douyin_copies ({}) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(aweme_id) "
                                     "DO UPDATE SET title = excluded.title, file_path = excluded.file_path, "
                                     "text = excluded.text, updated_at = excluded.updated_at",
                                     kCopyColumns),
                         {c.AwemeID, c.Title, c.FilePath, c.Text, formatTime(c.CreatedAt), formatTime(c.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "upsert douyin copy {}", c.AwemeID));
    return {};
  }

 private:
  std::shared_ptr<Conn> db_;
};

// Keeps the latest response for each key along with its HTTP status. Nothing expires here: Get
// returns a row whatever its age, and FetchedAt is what a caller has to judge it by.
class sqliteDouyinHotCache final : public DouyinHotCacheRepository {
 public:
  explicit sqliteDouyinHotCache(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<DouyinHotCache> Get(const kit::Context& ctx, std::string_view key) override {
    DouyinHotCache c;
    std::string fetched;
    auto st = db_->QueryRow(
        ctx, "SELECT cache_key, response_json, http_status, fetched_at FROM douyin_hot_cache WHERE cache_key = ?", {key},
        [&](const Row& r) -> kit::Status {
          c.CacheKey = r.Text(0);
          c.ResponseJSON = r.Text(1);
          c.HTTPStatus = r.Int64(2);
          fetched = r.Text(3);
          return {};
        });
    if (!st) {
      if (st.error() == ErrNoRows) return kit::Fail(ErrDouyinHotCacheNotFound);
      return kit::Fail(Logged(st.error(), "get douyin hot cache {}", key));
    }
    // Parsed outside the callback, as in Settings, so a bad timestamp is returned without the
    // query's log words.
    auto t = parseRequiredTime(fetched, "fetched_at");
    if (!t) return kit::Fail(t.error());
    c.FetchedAt = *t;
    return c;
  }

  // Replaces body, status and time in one statement, so a reader cannot meet a new body with an
  // old status. The time is converted to UTC before it is formatted, which keeps the stored texts
  // in one zone for the index on fetched_at.
  kit::Status Upsert(const kit::Context& ctx, const DouyinHotCache& c) override {
    auto res = db_->Exec(ctx,
                         "INSERT INTO douyin_hot_cache (cache_key, response_json, http_status, fetched_at) "
                         "VALUES (?, ?, ?, ?) ON CONFLICT(cache_key) DO UPDATE SET response_json = "
                         "excluded.response_json, http_status = excluded.http_status, fetched_at = excluded.fetched_at",
                         {c.CacheKey, c.ResponseJSON, c.HTTPStatus, formatTime(c.FetchedAt.UTC())});
    if (!res) return kit::Fail(Logged(res.error(), "upsert douyin hot cache {}", c.CacheKey));
    return {};
  }

 private:
  std::shared_ptr<Conn> db_;
};

// Runs the statements from begin up to but not including end and stops at the first failure. No
// transaction is opened here, so earlier statements stay applied; a rerun passes over them because
// they use IF NOT EXISTS. The background context means that no caller's cancellation interrupts a
// migration.
kit::Status runSchema(const std::shared_ptr<Conn>& db, const char* const* begin, const char* const* end,
                      std::string_view words) {
  for (auto it = begin; it != end; ++it) {
    if (auto st = db->ExecScript(kit::Context::Background(), *it); !st) {
      return kit::Fail(Logged(st.error(), "{}", words));
    }
  }
  return {};
}

}  // namespace

kit::Status migrateDouyinDownloads(const std::shared_ptr<Conn>& db, const kit::Time& at) {
  if (auto st = runSchema(db, std::begin(kDouyinDownloadSchema), std::end(kDouyinDownloadSchema),
                          "migrate douyin downloads");
      !st) {
    return st;
  }
  // Runs after the schema because it needs the table. On the first start it writes row 1 with a
  // concurrency of 2, an empty dir from the column default, and the given time. Later the row
  // exists and is ignored, so saved settings survive a restart.
  auto res = db->Exec(kit::Context::Background(),
                      "INSERT OR IGNORE INTO douyin_download_settings (id, concurrency, updated_at) VALUES (1, 2, ?)",
                      {formatTime(at)});
  if (!res) return kit::Fail(Logged(res.error(), "seed douyin download settings"));
  return {};
}

kit::Status migrateDouyinDownloadHistory(const std::shared_ptr<Conn>& db) {
  if (auto st = runSchema(db, std::begin(kDouyinHistorySchema), std::end(kDouyinHistorySchema),
                          "migrate douyin download history");
      !st) {
    return st;
  }
  // Backs the duplicate check of CreateHistory by allowing one history row per download_id. SQLite
  // refuses to build it over a table that already holds duplicates, in which case the migration
  // fails under its own log words.
  if (auto st = db->ExecScript(kit::Context::Background(),
                               "CREATE UNIQUE INDEX IF NOT EXISTS douyin_download_history_download_id ON "
                               "douyin_download_history (download_id)");
      !st) {
    return kit::Fail(Logged(st.error(), "migrate douyin download history unique download_id"));
  }
  return {};
}

// The primary key on cache_key is what ON CONFLICT(cache_key) in Upsert needs; SQLite rejects that
// clause on a column without a unique constraint.
kit::Status migrateDouyinHotCache(const std::shared_ptr<Conn>& db) {
  static constexpr const char* kSchema[] = {
      R"sql(CREATE TABLE IF NOT EXISTS douyin_hot_cache (
  cache_key TEXT PRIMARY KEY,
  response_json TEXT NOT NULL,
  http_status INTEGER NOT NULL,
  fetched_at TEXT NOT NULL
))sql",
      "CREATE INDEX IF NOT EXISTS douyin_hot_cache_fetched ON douyin_hot_cache (fetched_at DESC)",
  };
  return runSchema(db, std::begin(kSchema), std::end(kSchema), "migrate douyin hot cache");
}

// Here too the primary key carries the upsert: UpsertCopy names aweme_id as its conflict target.
kit::Status migrateDouyinCopies(const std::shared_ptr<Conn>& db) {
  static constexpr const char* kSchema[] = {
      R"sql(CREATE TABLE IF NOT EXISTS douyin_copies (
  aweme_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  file_path TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
  };
  return runSchema(db, std::begin(kSchema), std::end(kSchema), "migrate douyin copies");
}

// Creates no tables. The repository covers the queue, settings, history and copies, so the three
// migrations for them have to have run on this database before its methods are used.
std::shared_ptr<DouyinDownloadRepository> NewSQLiteDouyinDownloads(std::shared_ptr<Conn> db) {
  return std::make_shared<sqliteDouyinDownloads>(std::move(db));
}

// Needs migrateDouyinHotCache to have run first. The connection is shared, so the same one can
// serve both repositories.
std::shared_ptr<DouyinHotCacheRepository> NewSQLiteDouyinHotCache(std::shared_ptr<Conn> db) {
  return std::make_shared<sqliteDouyinHotCache>(std::move(db));
}

}  // namespace app::store
