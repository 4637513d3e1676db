// sqliteArchive: the operations that change many entries at once, each in
// one transaction, so that a failure leaves the stored tree as it was. Ids,
// summaries, colours, access times, creation times and tag links of the rows
// that stay are kept; a removed row takes its tag links with it.
#include <set>

#include <fmt/format.h>

#include "app/store/errors.h"
#include "app/store/search.h"
#include "app/store/sqlite_archive.h"
#include "kit/id.h"
#include "kit/text.h"

namespace app::store {

namespace {

// The conflict is on rel_path, so an existing row keeps its id whatever id the entry brings.
// Columns missing from the SET list, such as summary and created_at, keep their stored values. If
// docs/a.txt is stored with size 10 and scanned with size 12, only the disk's columns and
// updated_at change.
constexpr const char* kArchiveUpsertSQL =
    "INSERT INTO archive_entries (id, rel_path, parent_path, name, is_dir, size, mod_time, title, summary, "
    "category_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, '', ?, '', ?, ?) "
    "ON CONFLICT(rel_path) DO UPDATE SET parent_path = excluded.parent_path, name = excluded.name, "
    "is_dir = excluded.is_dir, size = excluded.size, mod_time = excluded.mod_time, updated_at = excluded.updated_at";

// Inserts the entry, or refreshes what the disk knows of the row stored
// under its rel_path.
kit::Status ArchiveUpsert(Tx& tx, const kit::Context& ctx, const ArchiveEntry& e, const std::string& now) {
  // A new id takes effect only on insert; when the path is already stored, it is dropped.
  std::string id = e.ID.empty() ? kit::NewID() : e.ID;
  auto res = tx.Exec(ctx, kArchiveUpsertSQL,
                     {id, e.RelPath, e.ParentPath, e.Name, e.IsDir ? 1 : 0, e.Size, formatTime(e.ModTime), e.Summary,
                      now, now});
  if (!res) return kit::Fail(res.error());
  return {};
}

// The links must go first, because they are found through the entry's row; once that row is gone
// the subselect would match nothing and the links would stay. A path that is not stored is no
// error.
kit::Status deleteArchiveByRel(const kit::Context& ctx, Tx& tx, const std::string& path) {
  if (auto res = tx.Exec(ctx,
                         "DELETE FROM archive_entry_tags WHERE entry_id IN "
                         "(SELECT id FROM archive_entries WHERE rel_path = ?)",
                         {path});
      !res) {
    return kit::Fail(Logged(res.error(), "delete archive tags {}", path));
  }
  if (auto res = tx.Exec(ctx, "DELETE FROM archive_entries WHERE rel_path = ?", {path}); !res) {
    return kit::Fail(Logged(res.error(), "delete archive entry {}", path));
  }
  return {};
}

// The rows below path (byte for byte: Docs/x is not below docs); the row of
// path itself stays.
kit::Status deleteArchiveDescendants(const kit::Context& ctx, Tx& tx, const std::string& path) {
  // Both statements use the same condition, so they hit the same rows, links before entries for
  // the reason given in deleteArchiveByRel.
  if (auto res = tx.Exec(ctx,
                         fmt::format("DELETE FROM archive_entry_tags WHERE entry_id IN "
                                     "(SELECT id FROM archive_entries WHERE {})",
                                     kBelowCondition),
                         {path});
      !res) {
    return kit::Fail(Logged(res.error(), "delete archive descendant tags {}", path));
  }
  if (auto res = tx.Exec(ctx, fmt::format("DELETE FROM archive_entries WHERE {}", kBelowCondition), {path}); !res) {
    return kit::Fail(Logged(res.error(), "delete archive descendants {}", path));
  }
  return {};
}

// Removes the whole subtree with its top row. It opens no transaction of its own and leaves the
// rollback to the caller.
kit::Status deleteArchiveByRelPrefix(const kit::Context& ctx, Tx& tx, const std::string& path) {
  if (auto st = deleteArchiveDescendants(ctx, tx, path); !st) return st;
  return deleteArchiveByRel(ctx, tx, path);
}

// oldRel becomes newRel, oldRel/rest becomes newRel/rest, anything else stays.
std::string ArchiveRewritePath(const std::string& path, std::string_view old_rel, std::string_view new_rel) {
  if (path == old_rel) return std::string(new_rel);
  // The slash test keeps siblings with a common prefix apart. With docs renamed to papers, docs/a
  // becomes papers/a, while docs2/a stays because its character at index 4 is '2'.
  if (path.size() > old_rel.size() && kit::HasPrefix(path, old_rel) && path[old_rel.size()] == '/') {
    return std::string(new_rel) + path.substr(old_rel.size());
  }
  return path;
}

// "a/b/c.txt" gives "a/b"; a name without a slash gives "", the top level.
std::string ArchiveParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Upserts each entry, marks its path in a temporary table, then deletes the rows without a mark.
// An empty list therefore empties the stored tree. Paths must be distinct: a repeated one breaks
// the primary key of the mark table, and the whole snapshot is rolled back.
kit::Status sqliteArchiveSnapshots::ReplaceSnapshot(const kit::Context& ctx, const std::vector<ArchiveEntry>& entries) {
  std::string now = kit::FormatStored(clock_->Now());
  auto tx = db_->Begin(ctx);
  if (!tx) return kit::Fail(Logged(tx.error(), "begin archive snapshot"));
  // Error returns between Begin and Commit go through this, so that no half-written snapshot stays
  // open on the connection.
  auto fail = [&](kit::Error err) -> kit::Status {
    RollbackLogged(*tx, "rollback archive snapshot");
    return kit::Fail(std::move(err));
  };
  // A temporary table belongs to the connection and outlasts the commit, so a later snapshot may
  // find it already there.
  if (auto res = tx->Exec(ctx, "CREATE TEMP TABLE IF NOT EXISTS archive_scan_seen (rel_path TEXT PRIMARY KEY)"); !res) {
    return fail(Logged(res.error(), "create archive scan seen"));
  }
  // Marks from an earlier snapshot would make files deleted since then count as seen, and their
  // rows would stay.
  if (auto res = tx->Exec(ctx, "DELETE FROM archive_scan_seen"); !res) {
    return fail(Logged(res.error(), "clear archive scan seen"));
  }
  for (const auto& e : entries) {
    if (auto st = ArchiveUpsert(*tx, ctx, e, now); !st) {
      return fail(Logged(st.error(), "upsert archive entry {}", e.RelPath));
    }
    if (auto res = tx->Exec(ctx, "INSERT INTO archive_scan_seen (rel_path) VALUES (?)", {e.RelPath}); !res) {
      return fail(Logged(res.error(), "mark archive scan seen {}", e.RelPath));
    }
  }
  // Must run before the entries are deleted, since it looks up the ids of the unmarked rows in
  // archive_entries.
  if (auto res = tx->Exec(ctx,
                          "DELETE FROM archive_entry_tags WHERE entry_id IN (SELECT id FROM archive_entries "
                          "WHERE rel_path NOT IN (SELECT rel_path FROM archive_scan_seen))");
      !res) {
    return fail(Logged(res.error(), "delete missing archive entry tags"));
  }
  if (auto res = tx->Exec(ctx,
                          "DELETE FROM archive_entries WHERE rel_path NOT IN (SELECT rel_path FROM archive_scan_seen)");
      !res) {
    return fail(Logged(res.error(), "delete missing archive entries"));
  }
  if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit archive snapshot"));
  return {};
}

// Brings the direct children of one folder in line with the disk; "" means the top level. Deeper
// rows are left alone unless the child above them has vanished or is a file. An empty list removes
// everything below the parent.
kit::Status sqliteArchiveSnapshots::ReplaceDirSnapshot(const kit::Context& ctx, std::string_view parent_in,
                                                       const std::vector<ArchiveEntry>& entries) {
  std::string parent(parent_in);
  std::set<std::string> present;
  // The list is checked in full before Begin, so a bad entry costs no transaction. A repeated path
  // does no harm here: it is upserted twice and held once in the set.
  for (const auto& e : entries) {
    if (e.ParentPath != parent) {
      return kit::Failf("archive dir snapshot parent mismatch: entry {} parent {}, want {}", e.RelPath, e.ParentPath,
                        parent);
    }
    if (e.RelPath.empty()) return kit::Fail("archive dir snapshot rel_path is required");
    present.insert(e.RelPath);
  }
  std::string now = kit::FormatStored(clock_->Now());
  auto tx = db_->Begin(ctx);
  if (!tx) return kit::Fail(Logged(tx.error(), "begin archive dir snapshot parent={}", parent));
  auto fail = [&](kit::Error err) -> kit::Status {
    RollbackLogged(*tx, "rollback archive dir snapshot parent={}", parent);
    return kit::Fail(std::move(err));
  };
  for (const auto& e : entries) {
    if (auto st = ArchiveUpsert(*tx, ctx, e, now); !st) {
      return fail(Logged(st.error(), "upsert archive dir entry {}", e.RelPath));
    }
    // A folder that became a file loses the rows that were below it.
    if (!e.IsDir) {
      // The pass over the stored children below would miss these rows: if docs is now a file,
      // docs/x/a has parent_path docs/x, not the parent of this snapshot.
      if (auto st = deleteArchiveDescendants(ctx, *tx, e.RelPath); !st) return fail(st.error());
    }
  }
  struct StoredChild {
    std::string rel;
    bool is_dir;
  };
  // The children are collected first and the query's scope closed, so the deletes below do not
  // change a table that is still being read. The query runs after the upserts, so it also returns
  // the entries just written; the set filters those out.
  std::vector<StoredChild> stored;
  {
    auto rows = tx->Query(ctx, "SELECT rel_path, is_dir FROM archive_entries WHERE parent_path = ?", {parent});
    if (!rows) return fail(Logged(rows.error(), "list archive dir snapshot parent={}", parent));
    while (true) {
      auto next = rows->Next();
      if (!next) return fail(Logged(next.error(), "iterate archive dir snapshot parent={}", parent));
      if (!*next) break;
      stored.push_back({rows->row().Text(0), rows->row().Int64(1) != 0});
    }
  }
  for (const auto& child : stored) {
    if (present.contains(child.rel)) continue;
    // The kind comes from the stored row, as the child is no longer in the list. A vanished folder
    // takes its whole subtree, a vanished file just its own row.
    auto st = child.is_dir ? deleteArchiveByRelPrefix(ctx, *tx, child.rel) : deleteArchiveByRel(ctx, *tx, child.rel);
    if (!st) return fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit archive dir snapshot parent={}", parent));
  return {};
}

// Renames or moves the entry and rewrites the paths of everything below it. The id must belong to
// a row at old_rel or below it, and the caller supplies both the new path and the new name; they
// are not checked against each other.
kit::Status sqliteArchiveSnapshots::RenamePath(const kit::Context& ctx, std::string_view id_in, std::string_view old_in,
                                       std::string_view new_in, std::string_view name_in, const kit::Time& mod_time,
                                               const kit::Time& now_in) {
  std::string id(kit::TrimSpace(id_in));
  std::string old_rel(kit::TrimSpace(old_in));
  std::string new_rel(kit::TrimSpace(new_in));
  std::string new_name(kit::TrimSpace(name_in));
  if (id.empty()) return kit::Fail("archive entry id is required");
  if (old_rel.empty() || new_rel.empty()) return kit::Fail("archive path is required");
  if (new_name.empty()) return kit::Fail("archive entry name is required");
  std::string now = kit::FormatStored(now_in);
  auto tx = db_->Begin(ctx);
  if (!tx) return kit::Fail(Logged(tx.error(), "begin rename archive {}", id));
  auto fail = [&](kit::Error err) -> kit::Status {
    RollbackLogged(*tx, "rollback rename archive {}", id);
    return kit::Fail(std::move(err));
  };
  struct pathRow {
    std::string id, rel, parent, name;
  };
  // Read in full before the first update, because the updates change the very rel_path the query
  // selects by.
  std::vector<pathRow> targets;
  {
    auto rows = tx->Query(
        ctx, fmt::format("SELECT id, rel_path, parent_path, name FROM archive_entries WHERE {}", kSubtreeCondition),
        {old_rel});
    if (!rows) return fail(Logged(rows.error(), "list archive rename targets {}", old_rel));
    while (true) {
      auto next = rows->Next();
      if (!next) return fail(Logged(next.error(), "iterate archive rename targets {}", old_rel));
      if (!*next) break;
      const Row& r = rows->row();
      targets.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
    }
  }
  bool found = false;
  for (const auto& t : targets) {
    std::string rel = ArchiveRewritePath(t.rel, old_rel, new_rel);
    if (t.id == id) {
      found = true;
      // The renamed row takes its parent from the new path, since its old parent lies outside
      // old_rel: moving docs/a to papers/a would leave "docs" unrewritten. As rel_path is unique,
      // a target path held by another row makes the update fail, and the whole rename is undone.
      auto res = tx->Exec(ctx,
                          "UPDATE archive_entries SET rel_path = ?, parent_path = ?, name = ?, mod_time = ?, "
                          "updated_at = ? WHERE id = ?",
                          {rel, ArchiveParentOf(rel), new_name, formatTime(mod_time), now, t.id});
      if (!res) return fail(Logged(res.error(), "rename archive entry {}", t.id));
    } else {
      // A descendant keeps its name and modification time. Its parent is old_rel or lies below it,
      // so the rewrite always applies: with docs renamed to papers, docs/x/f gets the parent
      // papers/x.
      auto res = tx->Exec(ctx, "UPDATE archive_entries SET rel_path = ?, parent_path = ?, updated_at = ? WHERE id = ?",
                          {rel, ArchiveRewritePath(t.parent, old_rel, new_rel), now, t.id});
      if (!res) return fail(Logged(res.error(), "rename archive descendant {}", t.id));
    }
  }
  // Rows below old_rel may already have been updated by now; the rollback restores them when the
  // id was not among them.
  if (!found) return fail(ErrArchiveEntryNotFound);
  if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit rename archive {}", id));
  return {};
}

// Removes one row and its links only. Rows below a folder stay, so use DeleteTree for a whole
// folder.
kit::Status sqliteArchiveSnapshots::DeleteEntry(const kit::Context& ctx, std::string_view id) {
  auto tx = db_->Begin(ctx);
  if (!tx) return kit::Fail(Logged(tx.error(), "begin delete archive entry {}", id));
  auto fail = [&](kit::Error err) -> kit::Status {
    RollbackLogged(*tx, "rollback delete archive entry {}", id);
    return kit::Fail(std::move(err));
  };
  if (auto res = tx->Exec(ctx, "DELETE FROM archive_entry_tags WHERE entry_id = ?", {id}); !res) {
    return fail(Logged(res.error(), "delete archive entry tags {}", id));
  }
  auto res = tx->Exec(ctx, "DELETE FROM archive_entries WHERE id = ?", {id});
  if (!res) return fail(Logged(res.error(), "delete archive entry {}", id));
  // No row changed means the id is unknown, which is reported as not found instead of as a
  // success.
  if (res->changes == 0) return fail(ErrArchiveEntryNotFound);
  if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit delete archive entry {}", id));
  return {};
}

// Deletes the entry and everything below it, and returns the ids of the removed rows.
kit::Result<std::vector<std::string>> sqliteArchiveSnapshots::DeleteTree(const kit::Context& ctx,
                                                                         std::string_view path_in) {
  std::string path(kit::TrimSpace(path_in));
  if (path.empty()) return kit::Fail("archive path is required");
  auto tx = db_->Begin(ctx);
  if (!tx) return kit::Fail(Logged(tx.error(), "begin delete archive tree {}", path));
  auto fail = [&](kit::Error err) -> kit::Result<std::vector<std::string>> {
    RollbackLogged(*tx, "rollback delete archive tree {}", path);
    return kit::Fail(std::move(err));
  };
  // The ids have to be gathered before the delete, inside the same transaction, so that the list
  // matches the rows removed.
  std::vector<std::string> ids;
  {
    auto rows = tx->Query(ctx, fmt::format("SELECT id FROM archive_entries WHERE {}", kSubtreeCondition), {path});
    if (!rows) return fail(Logged(rows.error(), "list archive tree ids {}", path));
    while (true) {
      auto next = rows->Next();
      if (!next) return fail(Logged(next.error(), "iterate archive tree ids {}", path));
      if (!*next) break;
      ids.push_back(rows->row().Text(0));
    }
  }
  // An unknown path is an error, so a successful result holds at least one id.
  if (ids.empty()) return fail(ErrArchiveEntryNotFound);
  if (auto st = deleteArchiveByRelPrefix(ctx, *tx, path); !st) return fail(st.error());
  if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit delete archive tree {}", path));
  return ids;
}

}  // namespace app::store
