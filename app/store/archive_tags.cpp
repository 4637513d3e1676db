// sqliteArchives: tags, their links to entries, and trash records.
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/store/errors.h"
#include "app/store/search.h"
#include "app/store/sqlite_archive.h"
#include "kit/text.h"

namespace app::store {

namespace {

constexpr const char* kArchiveTagColumns = "id, name, created_at, updated_at";

}  // namespace

kit::Result<std::vector<ArchiveTag>> sqliteArchives::ListTags(const kit::Context& ctx) {
  auto rows =
      db_->Query(ctx, fmt::format("SELECT {} FROM archive_tags ORDER BY name COLLATE NOCASE ASC", kArchiveTagColumns));
  if (!rows) return kit::Fail(Logged(rows.error(), "list archive tags"));
  std::vector<ArchiveTag> out;
  while (true) {
    auto next = rows->Next();
    if (!next) return kit::Fail(Logged(next.error(), "iterate archive tags"));
    if (!*next) break;
    auto t = scanArchiveTag(rows->row());
    if (!t) return kit::Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

namespace {

// The tag whose column equals value; a failed query is logged as
// "<what> <value>: <cause>".
kit::Result<ArchiveTag> queryArchiveTag(Conn& db, const kit::Context& ctx, std::string_view column,
                                        std::string_view value, std::string_view what) {
  ArchiveTag tag;
  std::optional<kit::Error> read_err;  // a row that cannot be read, returned as it is
  auto st = db.QueryRow(ctx, fmt::format("SELECT {} FROM archive_tags WHERE {} = ?", kArchiveTagColumns, column),
                        {value}, [&](const Row& row) -> kit::Status {
                          auto t = scanArchiveTag(row);
                          if (!t) return kit::Fail(*(read_err = t.error()));
                          tag = std::move(*t);
                          return {};
                        });
  if (!st) {
    if (read_err) return kit::Fail(*read_err);
    if (st.error() == ErrNoRows) return kit::Fail(ErrArchiveTagNotFound);
    return kit::Fail(Logged(st.error(), "{} {}", what, value));
  }
  return tag;
}

}  // namespace

kit::Result<ArchiveTag> sqliteArchives::GetTag(const kit::Context& ctx, std::string_view id) {
  return queryArchiveTag(*db_, ctx, "id", id, "get archive tag");
}

kit::Result<ArchiveTag> sqliteArchives::GetTagByName(const kit::Context& ctx, std::string_view name) {
  return queryArchiveTag(*db_, ctx, "name", name, "get archive tag by name");
}

kit::Status sqliteArchives::CreateTag(const kit::Context& ctx, const ArchiveTag& t) {
  auto res = db_->Exec(ctx, "INSERT INTO archive_tags (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)",
                       {t.ID, t.Name, kit::FormatStored(t.CreatedAt), kit::FormatStored(t.UpdatedAt)});
  if (!res) return kit::Fail(Logged(res.error(), "create archive tag"));
  return {};
}

kit::Status sqliteArchives::UpdateTag(const kit::Context& ctx, const ArchiveTag& t) {
  auto res = db_->Exec(ctx, "UPDATE archive_tags SET name = ?, updated_at = ? WHERE id = ?",
                       {t.Name, kit::FormatStored(t.UpdatedAt), t.ID});
  if (!res) return kit::Fail(Logged(res.error(), "update archive tag {}", t.ID));
  if (res->changes == 0) return kit::Fail(ErrArchiveTagNotFound);
  return {};
}

kit::Status sqliteArchives::DeleteTag(const kit::Context& ctx, std::string_view id) {
  auto tx = db_->Begin(ctx);
  if (!tx) return kit::Fail(Logged(tx.error(), "begin delete archive tag {}", id));
  auto fail = [&](kit::Error err) -> kit::Status {
    RollbackLogged(*tx, "rollback delete archive tag {}", id);
    return kit::Fail(std::move(err));
  };
  if (auto res = tx->Exec(ctx, "DELETE FROM archive_entry_tags WHERE tag_id = ?", {id}); !res) {
    return fail(Logged(res.error(), "delete archive tag bindings {}", id));
  }
  auto res = tx->Exec(ctx, "DELETE FROM archive_tags WHERE id = ?", {id});
  if (!res) return fail(Logged(res.error(), "delete archive tag {}", id));
  if (res->changes == 0) return fail(ErrArchiveTagNotFound);
  if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit delete archive tag {}", id));
  return {};
}

kit::Status sqliteArchives::ReplaceEntryTags(const kit::Context& ctx, std::string_view entry_id,
                                             const std::vector<std::string>& tag_ids) {
  auto tx = db_->Begin(ctx);
  if (!tx) return kit::Fail(Logged(tx.error(), "begin replace archive entry tags"));
  auto fail = [&](kit::Error err) -> kit::Status {
    RollbackLogged(*tx, "rollback replace archive entry tags");
    return kit::Fail(std::move(err));
  };
  if (auto res = tx->Exec(ctx, "DELETE FROM archive_entry_tags WHERE entry_id = ?", {entry_id}); !res) {
    return fail(Logged(res.error(), "clear archive entry tags {}", entry_id));
  }
  for (const auto& tag_id : tag_ids) {
    if (auto res = tx->Exec(ctx, "INSERT INTO archive_entry_tags (entry_id, tag_id) VALUES (?, ?)", {entry_id, tag_id});
        !res) {
      return fail(Logged(res.error(), "insert archive entry tag {} {}", entry_id, tag_id));
    }
  }
  if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit replace archive entry tags"));
  return {};
}

kit::Result<std::map<std::string, std::vector<ArchiveTag>>> sqliteArchives::TagsByEntryIDs(
    const kit::Context& ctx, const std::vector<std::string>& entry_ids) {
  std::map<std::string, std::vector<ArchiveTag>> out;
  auto st = QueryByIDBatches(
      ctx, *db_, entry_ids,
      "SELECT et.entry_id, t.id, t.name, t.created_at, t.updated_at "
      "FROM archive_entry_tags et JOIN archive_tags t ON t.id = et.tag_id "
      "WHERE et.entry_id IN ({}) ORDER BY t.name COLLATE NOCASE ASC",
      "archive tags by entries", [&](const Row& row) -> kit::Status {
        // scanTaggedEntry: the entry id, then the tag's four columns.
        ArchiveTag t;
        t.ID = row.Text(1);
        t.Name = row.Text(2);
        auto c = parseRequiredTime(row.Text(3), "archive tag created_at");
        if (!c) return kit::Fail(c.error());
        auto u = parseRequiredTime(row.Text(4), "archive tag updated_at");
        if (!u) return kit::Fail(u.error());
        t.CreatedAt = *c;
        t.UpdatedAt = *u;
        out[row.Text(0)].push_back(std::move(t));
        return {};
      });
  if (!st) return kit::Fail(st.error());
  return out;
}

kit::Status sqliteArchives::attachTags(const kit::Context& ctx, std::vector<ArchiveEntry>& entries) {
  if (entries.empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.ID);
  auto tags = TagsByEntryIDs(ctx, ids);
  if (!tags) return kit::Fail(tags.error());
  for (auto& e : entries) {
    if (auto it = tags->find(e.ID); it != tags->end()) {
      e.Tags = it->second;
    } else {
      e.Tags.clear();
    }
  }
  return {};
}

// ---- trash records

kit::Status sqliteArchives::InsertTrash(const kit::Context& ctx, const ArchiveTrash& t) {
  std::string_view id = kit::TrimSpace(t.ID);
  if (id.empty()) return kit::Fail("archive trash id is required");
  if (kit::TrimSpace(t.WorkspaceRoot).empty()) return kit::Fail("archive trash workspace is required");
  if (kit::TrimSpace(t.TrashPath).empty()) return kit::Fail("archive trash path is required");
  if (kit::TrimSpace(t.OriginalRel).empty()) return kit::Fail("archive trash original path is required");
  if (kit::TrimSpace(t.Payload).empty()) return kit::Fail("archive trash payload is required");
  if (t.DeletedAt.IsZero()) return kit::Fail("archive trash deleted_at is required");
  auto res = db_->Exec(ctx,
                       "INSERT INTO archive_trash (id, workspace_root, trash_path, original_rel, payload, deleted_at) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       {id, t.WorkspaceRoot, t.TrashPath, t.OriginalRel, t.Payload, formatTime(t.DeletedAt)});
  if (!res) return kit::Fail(Logged(res.error(), "insert archive trash {}", id));
  return {};
}

kit::Result<ArchiveTrash> sqliteArchives::GetTrash(const kit::Context& ctx, std::string_view id_in) {
  std::string_view id = kit::TrimSpace(id_in);
  if (id.empty()) return kit::Fail("archive trash id is required");
  ArchiveTrash out;
  std::optional<kit::Error> read_err;  // a row that cannot be read, returned as it is
  auto st = db_->QueryRow(
      ctx, "SELECT id, workspace_root, trash_path, original_rel, payload, deleted_at FROM archive_trash WHERE id = ?",
      {id}, [&](const Row& row) -> kit::Status {
        out.ID = row.Text(0);
        out.WorkspaceRoot = row.Text(1);
        out.TrashPath = row.Text(2);
        out.OriginalRel = row.Text(3);
        out.Payload = row.Text(4);
        auto d = parseRequiredTime(row.Text(5), "archive trash deleted_at");
        if (!d) return kit::Fail(*(read_err = d.error()));
        out.DeletedAt = *d;
        return {};
      });
  if (!st) {
    if (read_err) return kit::Fail(*read_err);
    if (st.error() == ErrNoRows) return kit::Fail(ErrArchiveTrashNotFound);
    return kit::Fail(Logged(st.error(), "get archive trash {}", id));
  }
  return out;
}

kit::Status sqliteArchives::DeleteTrash(const kit::Context& ctx, std::string_view id_in) {
  std::string_view id = kit::TrimSpace(id_in);
  if (id.empty()) return kit::Fail("archive trash id is required");
  auto res = db_->Exec(ctx, "DELETE FROM archive_trash WHERE id = ?", {id});
  if (!res) return kit::Fail(Logged(res.error(), "delete archive trash {}", id));
  if (res->changes == 0) return kit::Fail(ErrArchiveTrashNotFound);
  return {};
}

}  // namespace app::store
