// sqliteArchive: the file library's schema, the workspace row, entry reads
// and searches, and the writes of one entry.
#include "app/store/sqlite_archive.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/store/errors.h"
#include "app/store/search.h"
#include "app/store/sqlite_filetree.h"
#include "kit/text.h"

namespace app::store {

namespace {

// Run from top to bottom on every migration, so a table must come before its indexes. IF NOT
// EXISTS leaves an existing table as it is: a column added to a statement here reaches new
// databases only, and older ones need a step of their own. Times are stored as text, with '' for
// none. No foreign keys are declared, so deleting an entry does not by itself delete its rows in
// archive_entry_tags.
constexpr const char* kArchiveSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS archive_workspace (
  id TEXT PRIMARY KEY,
  root_path TEXT NOT NULL,
  last_scanned_at TEXT NOT NULL DEFAULT '',
  last_scan_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS archive_categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  sort_order INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS archive_tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS archive_entries (
  id TEXT PRIMARY KEY,
  rel_path TEXT NOT NULL UNIQUE,
  parent_path TEXT NOT NULL,
  name TEXT NOT NULL,
  is_dir INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mod_time TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  category_id TEXT NOT NULL DEFAULT '',
  accessed_at TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS archive_entry_tags (
  entry_id TEXT NOT NULL,
  tag_id TEXT NOT NULL,
  PRIMARY KEY (entry_id, tag_id)
))sql",
    "CREATE INDEX IF NOT EXISTS archive_entries_parent ON archive_entries (parent_path, is_dir, name)",
    "CREATE INDEX IF NOT EXISTS archive_entries_category ON archive_entries (category_id)",
    "CREATE INDEX IF NOT EXISTS archive_entry_tags_tag ON archive_entry_tags (tag_id)",
    "CREATE INDEX IF NOT EXISTS archive_entries_accessed ON archive_entries (accessed_at)",
    R"sql(CREATE TABLE IF NOT EXISTS archive_trash (
  id TEXT PRIMARY KEY,
  workspace_root TEXT NOT NULL,
  trash_path TEXT NOT NULL,
  original_rel TEXT NOT NULL,
  payload TEXT NOT NULL,
  deleted_at TEXT NOT NULL
))sql",
};

// The workspace table is used as a single row under this id. The upsert relies on it to hit the
// same row each time.
constexpr const char* kArchiveWorkspaceID = "default";

// The sort key of a stored time text in time order (the text itself drops
// trailing zeros of the fraction, so "05.5Z" would sort before "05Z").
constexpr const char* kArchiveAccessedKey =
    "(substr(e.accessed_at, 1, 19) || substr(rtrim(substr(e.accessed_at, 21), 'Z') || '000000000', 1, 9))";

// Reads the columns by position, so GetWorkspace must select root_path, last_scanned_at,
// last_scan_error, created_at and updated_at in this order.
kit::Result<ArchiveWorkspace> scanWorkspace(const Row& row) {
  ArchiveWorkspace ws;
  ws.RootPath = row.Text(0);
  std::string scanned = row.Text(1);
  ws.LastScanError = row.Text(2);
  // An empty text means that no scan has been recorded, and LastScannedAt keeps its initial value.
  // It must not reach parseRequiredTime, which treats the empty text as a failure.
  if (!scanned.empty()) {
    auto t = parseRequiredTime(scanned, "archive workspace last_scanned_at");
    if (!t) return kit::Fail(t.error());
    ws.LastScannedAt = *t;
  }
  if (auto st = scanStamps(row, 3, "archive workspace", ws.CreatedAt, ws.UpdatedAt); !st) return kit::Fail(st.error());
  return ws;
}

}  // namespace

// The order is a contract: scanEntry reads these thirteen columns by position, 0 to 12, and
// collectEntries takes the name from position 3. A query using the list must call the table "e".
// The EXISTS column, position 8, tells whether a folder lies directly inside the entry; deeper
// ones do not count.
const char* const kArchiveEntryColumns =
    "e.id, e.rel_path, e.parent_path, e.name, e.is_dir, e.size, e.mod_time, e.summary, "
    "EXISTS (SELECT 1 FROM archive_entries c WHERE c.parent_path = e.rel_path AND c.is_dir = 1), "
    "e.color, e.accessed_at, e.created_at, e.updated_at";

// Reads two neighbouring columns, created_at at first and updated_at right after it. The results
// are assigned only once both have parsed, so a failure leaves the caller's values untouched.
kit::Status scanStamps(const Row& row, int first, std::string_view label, kit::Time& created, kit::Time& updated) {
  auto c = parseRequiredTime(row.Text(first), fmt::format("{} created_at", label));
  if (!c) return kit::Fail(c.error());
  auto u = parseRequiredTime(row.Text(first + 1), fmt::format("{} updated_at", label));
  if (!u) return kit::Fail(u.error());
  created = *c;
  updated = *u;
  return {};
}

// Gives the inside of an IN list: 3 makes "?,?,?" and 0 makes the empty text.
std::string StorePlaceholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// The query is a format text with one "{}" where the placeholders go, and any other brace in it
// must be doubled. Without ids no query runs and the result is success. Rows arrive batch by
// batch, not in the order of ids. The first failure ends the call, but rows already handed to
// on_row are not taken back.
kit::Status QueryByIDBatches(const kit::Context& ctx, Conn& db, const std::vector<std::string>& ids,
                             std::string_view query, std::string_view what,
                             const std::function<kit::Status(const Row&)>& on_row) {
  std::vector<std::string_view> distinct;
  distinct.reserve(ids.size());
  {
    // The set finds repeats while the vector keeps the order of first appearance. Without this, an
    // id that fell into two batches would deliver its row twice. Both hold views into ids, which
    // outlives them.
    std::set<std::string_view> seen;
    for (const auto& id : ids) {
      if (seen.insert(id).second) distinct.push_back(id);
    }
  }
  // Splitting keeps the number of bound values in one statement limited. With five ids and a batch
  // size of 2, from would be 0, 2 and 4, and n would be 2, 2 and 1.
  for (size_t from = 0; from < distinct.size(); from += kStoreIDBatch) {
    size_t n = std::min(kStoreIDBatch, distinct.size() - from);
    Args args;
    args.reserve(n);
    for (size_t i = 0; i < n; ++i) args.emplace_back(distinct[from + i]);
    // The placeholder count changes with the batch, so the text is formatted anew each time.
    // fmt::runtime is needed because the format is not known at compile time.
    auto rows = db.Query(ctx, fmt::format(fmt::runtime(query), StorePlaceholders(n)), args);
    if (!rows) return kit::Fail(Logged(rows.error(), "list {}", what));
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate {}", what));
      if (!*next) break;
      // The callback's error is passed on as it is, without a log line or words added here.
      if (auto st = on_row(rows->row()); !st) return st;
    }
  }
  return {};
}

// Stops at the first statement that fails. Running it again on a complete schema changes nothing.
kit::Status migrateArchive(const std::shared_ptr<Conn>& db) {
  for (const char* sql : kArchiveSchema) {
    if (auto st = db->ExecScript(kit::Context::Background(), sql); !st) {
      return kit::Fail(Logged(st.error(), "migrate archive"));
    }
  }
  return {};
}

// Turns one row selected with kArchiveEntryColumns into an entry. Tags are not among the columns,
// so they stay empty until the caller attaches them. A row whose mod_time, created_at or
// updated_at does not parse is an error, whereas an empty accessed_at just means that no access
// was recorded.
kit::Result<ArchiveEntry> scanEntry(const Row& row) {
  ArchiveEntry e;
  e.ID = row.Text(0);
  e.RelPath = row.Text(1);
  e.ParentPath = row.Text(2);
  e.Name = row.Text(3);
  e.IsDir = row.Int64(4) != 0;
  e.Size = row.Int64(5);
  auto mod = parseRequiredTime(row.Text(6), "archive entry mod_time");
  if (!mod) return kit::Fail(mod.error());
  e.ModTime = *mod;
  e.Summary = row.Text(7);
  e.HasDirChild = row.Int64(8) != 0;
  e.Color = row.Text(9);
  std::string accessed = row.Text(10);
  if (!accessed.empty()) {
    auto a = parseRequiredTime(accessed, "archive entry accessed_at");
    if (!a) return kit::Fail(a.error());
    e.AccessedAt = *a;
  }
  if (auto st = scanStamps(row, 11, "archive entry", e.CreatedAt, e.UpdatedAt); !st) return kit::Fail(st.error());
  return e;
}

// Reads the rows to the end and keeps their order. With names set, only entries whose name matches
// are kept; nullptr keeps all. One unreadable row fails the whole list, so a caller never gets a
// partial result.
kit::Result<std::vector<ArchiveEntry>> collectEntries(Rows rows, const ArchiveNamePattern* names) {
  std::vector<ArchiveEntry> out;
  while (true) {
    auto next = rows.Next();
    if (!next) return kit::Fail(Logged(next.error(), "iterate archive entries"));
    if (!*next) break;
    // Checked before scanEntry, so a refused row costs no time parsing and cannot fail the list
    // with a bad time.
    if (names != nullptr && !names->Match(rows.row().Text(3))) continue;
    auto e = scanEntry(rows.row());
    if (!e) return kit::Fail(e.error());
    out.push_back(std::move(*e));
  }
  rows.Close();
  return out;
}

// A null clock is replaced by the real one, because SetScanResult calls it without a check.
std::shared_ptr<ArchiveRepository> NewSQLiteArchive(std::shared_ptr<Conn> db,
                                                     std::shared_ptr<const kit::WallClock> clock) {
  return std::make_shared<sqliteArchive>(db, clock ? clock : kit::RealClock());
}

// ---- workspace row

kit::Result<ArchiveWorkspace> sqliteArchiveWorkspace::GetWorkspace(const kit::Context& ctx) {
  return queryRecord<ArchiveWorkspace>(
      *db_, ctx,
      "SELECT root_path, last_scanned_at, last_scan_error, created_at, updated_at FROM archive_workspace WHERE id = ?",
      {kArchiveWorkspaceID}, scanWorkspace, ErrArchiveWorkspaceNotSet, "get archive workspace");
}

// The scan columns and created_at of ws count only when the row is first inserted. On a conflict
// just root_path and updated_at are replaced, so changing the folder keeps the last scan's time
// and error until SetScanResult writes new ones.
kit::Status sqliteArchiveWorkspace::UpsertWorkspace(const kit::Context& ctx, const ArchiveWorkspace& ws) {
  auto res = db_->Exec(ctx,
                       "INSERT INTO archive_workspace (id, root_path, last_scanned_at, last_scan_error, created_at, "
                       "updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                       "root_path = excluded.root_path, updated_at = excluded.updated_at",
                       {kArchiveWorkspaceID, ws.RootPath, formatTime(ws.LastScannedAt), ws.LastScanError,
                        kit::FormatStored(ws.CreatedAt), kit::FormatStored(ws.UpdatedAt)});
  if (!res) return kit::Fail(Logged(res.error(), "upsert archive workspace"));
  return {};
}

// Both scan columns are replaced together, so an empty error_text clears the error of an earlier
// scan. The scan time comes from the caller, updated_at from the repository's clock.
kit::Status sqliteArchiveWorkspace::SetScanResult(const kit::Context& ctx, const kit::Time& at,
                                                  std::string_view error_text) {
  auto res = db_->Exec(
      ctx, "UPDATE archive_workspace SET last_scanned_at = ?, last_scan_error = ?, updated_at = ? WHERE id = ?",
      {formatTime(at), error_text, kit::FormatStored(clock_->Now()), kArchiveWorkspaceID});
  if (!res) return kit::Fail(Logged(res.error(), "set archive scan result"));
  // SQLite counts a matched row as changed even when its values stay the same, so 0 can only mean
  // that the workspace row does not exist.
  if (res->changes == 0) return kit::Fail(ErrArchiveWorkspaceNotSet);
  return {};
}

// ---- reads

kit::Result<int64_t> sqliteArchiveEntries::CountEntries(const kit::Context& ctx) {
  // The count includes folders as well as files.
  int64_t n = 0;
  auto st = db_->QueryRow(ctx, "SELECT COUNT(*) FROM archive_entries", {}, [&](const Row& row) -> kit::Status {
    n = row.Int64(0);
    return {};
  });
  if (!st) return kit::Fail(Logged(st.error(), "count archive entries"));
  return n;
}

// SUM over no rows is NULL, which COALESCE turns into 0 for an empty library. Folders are left out
// whatever size their row holds.
kit::Result<int64_t> sqliteArchiveEntries::SumFileSizes(const kit::Context& ctx) {
  int64_t n = 0;
  auto st = db_->QueryRow(ctx, "SELECT COALESCE(SUM(size), 0) FROM archive_entries WHERE is_dir = 0", {},
                          [&](const Row& row) -> kit::Status {
                            n = row.Int64(0);
                            return {};
                          });
  if (!st) return kit::Fail(Logged(st.error(), "sum archive file sizes"));
  return n;
}

// The where text becomes part of the SQL, so it must be a fixed condition with a single "?"; the
// key is bound to it. by_path changes only the words of the error, not the lookup.
kit::Result<ArchiveEntry> sqliteArchiveEntries::getEntryWhere(const kit::Context& ctx, const char* where,
                                                              std::string_view key, bool by_path) {
  std::string sql = fmt::format("SELECT {} FROM archive_entries e WHERE {}", kArchiveEntryColumns, where);
  auto entry = by_path ? queryRecord<ArchiveEntry>(*db_, ctx, sql, {key}, scanEntry, ErrArchiveEntryNotFound,
                                                   "get archive entry path {}", key)
                       : queryRecord<ArchiveEntry>(*db_, ctx, sql, {key}, scanEntry, ErrArchiveEntryNotFound,
                                                   "get archive entry {}", key);
  if (!entry) return entry;
  auto tags = tagsByOwners(*db_, ctx, kArchiveTags, {entry->ID});
  if (!tags) return kit::Fail(tags.error());
  // An entry without tags may have no item in the map; its Tags then stay empty.
  if (auto it = tags->find(entry->ID); it != tags->end()) entry->Tags = std::move(it->second);
  return entry;
}

kit::Result<ArchiveEntry> sqliteArchiveEntries::GetEntry(const kit::Context& ctx, std::string_view id) {
  return getEntryWhere(ctx, "e.id = ?", id, false);
}

// An unknown id is simply absent from the result and a repeated one appears once. The order need
// not be that of ids, so callers should match entries by ID and not by position.
kit::Result<std::vector<ArchiveEntry>> sqliteArchiveEntries::GetEntries(const kit::Context& ctx,
                                                                        const std::vector<std::string>& ids) {
  std::vector<ArchiveEntry> out;
  // The doubled braces come out of this format as "{}", the slot that QueryByIDBatches fills with
  // placeholders.
  std::string query = fmt::format("SELECT {} FROM archive_entries e WHERE e.id IN ({{}})", kArchiveEntryColumns);
  auto st = QueryByIDBatches(ctx, *db_, ids, query, "archive entries by id", [&](const Row& row) -> kit::Status {
    auto e = scanEntry(row);
    if (!e) return kit::Fail(e.error());
    out.push_back(std::move(*e));
    return {};
  });
  if (!st) return kit::Fail(st.error());
  if (auto tagged = attachTags(ctx, out); !tagged) return kit::Fail(tagged.error());
  return out;
}

kit::Result<ArchiveEntry> sqliteArchiveEntries::GetEntryByRelPath(const kit::Context& ctx, std::string_view rel_path) {
  return getEntryWhere(ctx, "e.rel_path = ?", rel_path, true);
}

// Lists direct children only, folders before files and then by name. NOCASE ignores case for ASCII
// letters only, so "ä" and "Ä" are not sorted as equals.
kit::Result<std::vector<ArchiveEntry>> sqliteArchiveEntries::ListEntries(const kit::Context& ctx,
                                                                         std::string_view parent, bool folders_only) {
  auto rows = db_->Query(ctx,
                         fmt::format("SELECT {} FROM archive_entries e WHERE e.parent_path = ?{} "
                                     "ORDER BY e.is_dir DESC, e.name COLLATE NOCASE ASC",
                                     kArchiveEntryColumns, folders_only ? " AND e.is_dir = 1" : ""),
                         {parent});
  if (!rows) return kit::Fail(Logged(rows.error(), "list archive entries parent={}", parent));
  auto out = collectEntries(std::move(*rows));
  if (!out) return out;
  if (auto st = attachTags(ctx, *out); !st) return kit::Fail(st.error());
  return out;
}

// A path that is blank after trimming is refused before any query runs. Since is_dir sorts first,
// all folders found come before all files, whatever their depth; the path orders only within each
// group.
kit::Result<std::vector<ArchiveEntry>> sqliteArchiveEntries::ListEntriesUnder(const kit::Context& ctx,
                                                                              std::string_view rel_path) {
  std::string_view path = kit::TrimSpace(rel_path);
  if (path.empty()) return kit::Fail("archive path is required");
  auto rows = db_->Query(ctx,
                         fmt::format("SELECT {} FROM archive_entries e WHERE {} "
                                     "ORDER BY e.is_dir DESC, e.rel_path COLLATE NOCASE ASC",
                                     kArchiveEntryColumns, kSubtreeCondition),
                         {path});
  if (!rows) return kit::Fail(Logged(rows.error(), "list archive entries under {}", path));
  auto out = collectEntries(std::move(*rows));
  if (!out) return out;
  if (auto st = attachTags(ctx, *out); !st) return kit::Fail(st.error());
  return out;
}

// Tags are not attached here, so they are empty in the result even for files that have some.
kit::Result<std::vector<ArchiveEntry>> sqliteArchiveEntries::ListFileEntries(const kit::Context& ctx) {
  auto rows = db_->Query(
      ctx,
      fmt::format("SELECT {} FROM archive_entries e WHERE e.is_dir = 0 ORDER BY e.rel_path COLLATE NOCASE ASC",
                  kArchiveEntryColumns));
  if (!rows) return kit::Fail(Logged(rows.error(), "list archive files"));
  return collectEntries(std::move(*rows));
}

// Combines the subtree condition with the restriction to files. As in ListFileEntries, the entries
// come back without tags.
kit::Result<std::vector<ArchiveEntry>> sqliteArchiveEntries::ListFileEntriesUnder(const kit::Context& ctx,
                                                                                  std::string_view rel_path) {
  std::string_view path = kit::TrimSpace(rel_path);
  if (path.empty()) return kit::Fail("archive path is required");
  auto rows = db_->Query(ctx,
                         fmt::format("SELECT {} FROM archive_entries e WHERE e.is_dir = 0 AND {} "
                                     "ORDER BY e.rel_path COLLATE NOCASE ASC",
                                     kArchiveEntryColumns, kSubtreeCondition),
                         {path});
  if (!rows) return kit::Fail(Logged(rows.error(), "list archive files under {}", path));
  return collectEntries(std::move(*rows));
}

// Sorting uses the first 19 characters, up to the seconds, followed by the fraction filled up to
// nine digits. "05Z" gives the fraction "000000000" and "05.5Z" gives "500000000", so the later
// instant wins. Files with no recorded access are left out, and the id settles equal times so that
// the order is stable.
kit::Result<std::vector<ArchiveEntry>> sqliteArchiveEntries::ListRecentAccessed(const kit::Context& ctx, int limit) {
  // SQLite takes a negative LIMIT as no limit at all, so such a value must not reach the query.
  if (limit <= 0) return kit::Fail("limit must be > 0");
  // By the instant, then id: the stored texts alone do not sort in time
  // order within one second.
  auto rows = db_->Query(ctx,
                         fmt::format("SELECT {} FROM archive_entries e WHERE e.is_dir = 0 AND e.accessed_at <> '' "
                                     "ORDER BY {} DESC, e.id DESC LIMIT ?",
                                     kArchiveEntryColumns, kArchiveAccessedKey),
                         {limit});
  if (!rows) return kit::Fail(Logged(rows.error(), "list recent archive entries"));
  auto out = collectEntries(std::move(*rows));
  if (!out) return out;
  if (auto st = attachTags(ctx, *out); !st) return kit::Fail(st.error());
  return out;
}

// The search text, the tag and the name filter are combined into one statement by buildMetaSearch.
// A glob such as "*.pdf" can be checked by the database, but a regexp such as "/report/" cannot;
// for that, by_regexp makes collectEntries test each name. Tags are attached last, so only to
// entries that passed.
kit::Result<std::vector<ArchiveEntry>> sqliteArchiveEntries::SearchEntries(const kit::Context& ctx,
                                                                           const ArchiveSearch& search) {
  std::string select = fmt::format("SELECT {} FROM archive_entries e", kArchiveEntryColumns);
  metaSearchSQL columns{select.c_str(), "e.id", "e.name", "e.is_dir = 0", "e.name COLLATE NOCASE ASC", true};
  auto built = buildMetaSearch(columns, kArchiveTags, search.Query, search.TagID, search.NamePattern,
                               [](const std::string& like, Args& args) {
                                 // One value for each placeholder below: summary, name and tag
                                 // name for files, then name, summary and tag name for folders.
                                 // The tag condition is inserted twice through {0} and takes one
                                 // value each time. Searching a further column means raising this
                                 // count too, or the bound values no longer fit the statement.
                                 for (int i = 0; i < 6; ++i) args.emplace_back(like);
                                 return fmt::format(
                                     "((e.is_dir = 0 AND (e.summary LIKE ? ESCAPE '\\' OR e.name LIKE ? ESCAPE '\\' "
                                     "OR {0})) OR (e.is_dir = 1 AND (e.name LIKE ? ESCAPE '\\' OR e.summary LIKE ? "
                                     "ESCAPE '\\' OR {0})))",
                                     tagNameLike(kArchiveTags, "e.id"));
                               });
  if (!built) return kit::Fail(built.error());
  auto rows = db_->Query(ctx, built->sql, built->args);
  if (!rows) return kit::Fail(Logged(rows.error(), "search archive entries"));
  // A pattern with only an expression is applied to the names as the rows
  // are read, keeping their order.
  auto out = collectEntries(std::move(*rows), built->by_regexp ? &built->pattern : nullptr);
  if (!out) return out;
  if (auto st = attachTags(ctx, *out); !st) return kit::Fail(st.error());
  return out;
}

// ---- writes of one entry

kit::Status sqliteArchiveEntries::CreateEntry(const kit::Context& ctx, const ArchiveEntry& e) {
  // title and category_id are written as '', while color and accessed_at are not named and take
  // their default ''. Tags, Color and AccessedAt of e are therefore not saved here. An id or
  // rel_path that is already present breaks a constraint and comes back as an error; the existing
  // row is not replaced.
  auto res = db_->Exec(ctx,
                       "INSERT INTO archive_entries (id, rel_path, parent_path, name, is_dir, size, mod_time, title, "
                       "summary, category_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, '', ?, '', ?, ?)",
                       {e.ID, e.RelPath, e.ParentPath, e.Name, e.IsDir ? 1 : 0, e.Size, formatTime(e.ModTime),
                        e.Summary, kit::FormatStored(e.CreatedAt), kit::FormatStored(e.UpdatedAt)});
  if (!res) return kit::Fail(Logged(res.error(), "create archive entry {}", e.RelPath));
  return {};
}

// Saves the summary and UpdatedAt only. Changes to other fields of e, such as its name or path,
// are not written.
kit::Status sqliteArchiveEntries::UpdateEntryMeta(const kit::Context& ctx, const ArchiveEntry& e) {
  auto res = db_->Exec(ctx, "UPDATE archive_entries SET summary = ?, updated_at = ? WHERE id = ?",
                       {e.Summary, kit::FormatStored(e.UpdatedAt), e.ID});
  if (!res) return kit::Fail(Logged(res.error(), "update archive entry meta {}", e.ID));
  // No row changed means that no entry has this id.
  if (res->changes == 0) return kit::Fail(ErrArchiveEntryNotFound);
  return {};
}

// Records an access without moving updated_at, so opening a file does not make it look edited.
kit::Status sqliteArchiveEntries::TouchEntry(const kit::Context& ctx, std::string_view id, const kit::Time& at) {
  // formatTime would turn the zero time into "", which stands for no recorded access and would
  // drop the entry from ListRecentAccessed.
  if (at.IsZero()) return kit::Fail("archive entry accessed_at is required");
  auto res = db_->Exec(ctx, "UPDATE archive_entries SET accessed_at = ? WHERE id = ?", {formatTime(at), id});
  if (!res) return kit::Fail(Logged(res.error(), "touch archive entry {}", id));
  if (res->changes == 0) return kit::Fail(ErrArchiveEntryNotFound);
  return {};
}

// The color text is stored as given, and "" returns it to the column's default. Unlike TouchEntry
// this counts as a change of the entry and sets updated_at to the caller's time.
kit::Status sqliteArchiveEntries::SetColor(const kit::Context& ctx, std::string_view id, std::string_view color,
                                           const kit::Time& now) {
  auto res = db_->Exec(ctx, "UPDATE archive_entries SET color = ?, updated_at = ? WHERE id = ?",
                       {color, kit::FormatStored(now), id});
  if (!res) return kit::Fail(Logged(res.error(), "set archive color {}", id));
  if (res->changes == 0) return kit::Fail(ErrArchiveEntryNotFound);
  return {};
}

}  // namespace app::store
