// sqliteArchive: tags, their links to entries, and trash records.
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/store/errors.h"
#include "app/store/search.h"
#include "app/store/sqlite_archive.h"
#include "app/store/sqlite_filetree.h"
#include "kit/text.h"

namespace app::store {

// The tag methods hand the connection and kArchiveTags to shared helpers, so the SQL for tags and
// links is not written here.
kit::Result<std::vector<ArchiveTag>> sqliteArchiveTags::ListTags(const kit::Context& ctx) {
  return listTags(*db_, ctx, kArchiveTags);
}

// The column to search is a literal chosen here; only the value comes from the caller.
kit::Result<ArchiveTag> sqliteArchiveTags::GetTag(const kit::Context& ctx, std::string_view id) {
  return queryTag(*db_, ctx, kArchiveTags, "id", id, "get archive tag");
}

// The name is passed on untrimmed, so " work" does not find "work".
kit::Result<ArchiveTag> sqliteArchiveTags::GetTagByName(const kit::Context& ctx, std::string_view name) {
  return queryTag(*db_, ctx, kArchiveTags, "name", name, "get archive tag by name");
}

kit::Status sqliteArchiveTags::CreateTag(const kit::Context& ctx, const ArchiveTag& t) {
  return createTag(*db_, ctx, kArchiveTags, t);
}

kit::Status sqliteArchiveTags::UpdateTag(const kit::Context& ctx, const ArchiveTag& t) {
  return updateTag(*db_, ctx, kArchiveTags, t);
}

kit::Status sqliteArchiveTags::DeleteTag(const kit::Context& ctx, std::string_view id) {
  return deleteTag(*db_, ctx, kArchiveTags, id);
}

// The given ids become the entry's whole set. An empty list removes its links, and a repeated id
// fails and leaves the old links in place.
kit::Status sqliteArchiveTags::ReplaceEntryTags(const kit::Context& ctx, std::string_view entry_id,
                                                const std::vector<std::string>& tag_ids) {
  return replaceLinks(*db_, ctx, kArchiveTags, entry_id, tag_ids);
}

// Entries without tags have no key in the map.
kit::Result<std::map<std::string, std::vector<ArchiveTag>>> sqliteArchiveTags::TagsByEntryIDs(
    const kit::Context& ctx, const std::vector<std::string>& entry_ids) {
  return tagsByOwners(*db_, ctx, kArchiveTags, entry_ids);
}

// Fills Tags in place with one lookup for the whole list instead of one per entry.
kit::Status sqliteArchiveEntries::attachTags(const kit::Context& ctx, std::vector<ArchiveEntry>& entries) {
  if (entries.empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.ID);
  auto tags = tagsByOwners(*db_, ctx, kArchiveTags, ids);
  // Nothing has been written to the entries yet, so a failed lookup leaves them as they were.
  if (!tags) return kit::Fail(tags.error());
  for (auto& e : entries) {
    if (auto it = tags->find(e.ID); it != tags->end()) {
      // Copied, not moved, so an entry that occurs twice in the list gets its tags both times.
      e.Tags = it->second;
    } else {
      // Drops whatever the caller's entry held before.
      e.Tags.clear();
    }
  }
  return {};
}

// ---- trash records

kit::Status sqliteArchiveTags::InsertTrash(const kit::Context& ctx, const ArchiveTrash& t) {
  // The id is stored trimmed; the other texts are only checked trimmed and stored as given. The
  // first failed check decides the message, so a record without workspace and payload reports the
  // workspace.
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

kit::Result<ArchiveTrash> sqliteArchiveTags::GetTrash(const kit::Context& ctx, std::string_view id_in) {
  // Trimmed as on insert, so " tr1 " finds "tr1".
  std::string_view id = kit::TrimSpace(id_in);
  if (id.empty()) return kit::Fail("archive trash id is required");
  return queryRecord<ArchiveTrash>(
      *db_, ctx,
      "SELECT id, workspace_root, trash_path, original_rel, payload, deleted_at FROM archive_trash WHERE id = ?", {id},
      [](const Row& row) -> kit::Result<ArchiveTrash> {
        // Columns count from zero, so 5 is deleted_at. Text that does not parse fails the read.
        auto d = parseRequiredTime(row.Text(5), "archive trash deleted_at");
        if (!d) return kit::Fail(d.error());
        // The values follow the order of the SELECT. The first five are all text, so a changed
        // order would still compile and mix up the fields.
        return ArchiveTrash{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), *d};
      },
      ErrArchiveTrashNotFound, "get archive trash {}", id);
}

kit::Status sqliteArchiveTags::DeleteTrash(const kit::Context& ctx, std::string_view id) {
  // A record that is already gone gives ErrArchiveTrashNotFound.
  return deleteTrashRecord(*db_, ctx, "archive_trash", "archive", ErrArchiveTrashNotFound, id);
}

}  // namespace app::store
