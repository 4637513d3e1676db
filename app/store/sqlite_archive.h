// Private to app/store: the SQLite implementation of ArchiveRepository, one
// class per part and sqliteArchive over them all. Their operations are
// defined in three files: entries and the workspace row
// (sqlite_archive.cpp), snapshots, renames and deletes (archive_snapshot.cpp),
// tags and trash (archive_tags.cpp).
#pragma once

#include "app/store/archive.h"
#include "app/store/search.h"
#include "app/store/sqlite_support.h"
#include "kit/clock.h"

namespace app::store {

// The thirteen columns of every entry read, over archive_entries e.
extern const char* const kArchiveEntryColumns;

// Works on rows selected with kArchiveEntryColumns, so a query that feeds it must bring in
// archive_entries under the alias e. The Result lets a row that cannot be parsed come back as an
// error.
kit::Result<ArchiveEntry> scanEntry(const Row& row);
// Reads every row of the cursor and closes it; with a name filter, only the
// rows whose name it accepts (the others are not parsed).
kit::Result<std::vector<ArchiveEntry>> collectEntries(Rows rows, const ArchiveNamePattern* names = nullptr);

// The virtual base keeps a single ArchiveWorkspaceRepository inside sqliteArchive however many
// virtual paths lead to it, so these overrides also answer calls made through another such path.
// The other parts inherit virtually for the same reason.
class sqliteArchiveWorkspace : public virtual ArchiveWorkspaceRepository {
 public:
  // Takes its pointers by value and moves them in, so the part owns its own share of the
  // connection and the clock.
  sqliteArchiveWorkspace(std::shared_ptr<Conn> db, std::shared_ptr<const kit::WallClock> clock)
      : db_(std::move(db)), clock_(std::move(clock)) {}

  // Takes no id, because the store keeps a single workspace row.
  kit::Result<ArchiveWorkspace> GetWorkspace(const kit::Context& ctx) override;
  kit::Status UpsertWorkspace(const kit::Context& ctx, const ArchiveWorkspace& ws) override;
  // The scan time comes from the caller as at, apart from the time that clock_ gives.
  kit::Status SetScanResult(const kit::Context& ctx, const kit::Time& at, std::string_view error_text) override;

 private:
  // Shared with the other parts; the connection lives at least as long as the last part that holds
  // it.
  std::shared_ptr<Conn> db_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the rows
};

// Holds no clock, unlike the workspace and snapshot parts: TouchEntry and SetColor receive their
// time as an argument, and CreateEntry and UpdateEntryMeta receive a whole entry.
class sqliteArchiveEntries : public virtual ArchiveEntryRepository {
 public:
  explicit sqliteArchiveEntries(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<int64_t> CountEntries(const kit::Context& ctx) override;
  kit::Result<int64_t> SumFileSizes(const kit::Context& ctx) override;
  kit::Result<ArchiveEntry> GetEntry(const kit::Context& ctx, std::string_view id) override;
  kit::Result<std::vector<ArchiveEntry>> GetEntries(const kit::Context& ctx,
                                                    const std::vector<std::string>& ids) override;
  kit::Result<ArchiveEntry> GetEntryByRelPath(const kit::Context& ctx, std::string_view rel_path) override;
  kit::Result<std::vector<ArchiveEntry>> ListEntries(const kit::Context& ctx, std::string_view parent,
                                                     bool folders_only) override;
  kit::Result<std::vector<ArchiveEntry>> ListEntriesUnder(const kit::Context& ctx, std::string_view rel_path) override;
  kit::Result<std::vector<ArchiveEntry>> ListFileEntries(const kit::Context& ctx) override;
  kit::Result<std::vector<ArchiveEntry>> ListFileEntriesUnder(const kit::Context& ctx,
                                                              std::string_view rel_path) override;
  kit::Result<std::vector<ArchiveEntry>> ListRecentAccessed(const kit::Context& ctx, int limit) override;
  kit::Result<std::vector<ArchiveEntry>> SearchEntries(const kit::Context& ctx, const ArchiveSearch& search) override;

  kit::Status CreateEntry(const kit::Context& ctx, const ArchiveEntry& entry) override;
  kit::Status UpdateEntryMeta(const kit::Context& ctx, const ArchiveEntry& entry) override;
  kit::Status TouchEntry(const kit::Context& ctx, std::string_view id, const kit::Time& at) override;
  kit::Status SetColor(const kit::Context& ctx, std::string_view id, std::string_view color,
                       const kit::Time& now) override;

 private:
  // Fills every entry's Tags with one query per id batch.
  kit::Status attachTags(const kit::Context& ctx, std::vector<ArchiveEntry>& entries);
  // Returns a single entry, unlike the list reads, which go by parent, path or search and return
  // vectors.
  kit::Result<ArchiveEntry> getEntryWhere(const kit::Context& ctx, const char* where, std::string_view key,
                                          bool by_path);

  std::shared_ptr<Conn> db_;
};

// Holds the writes that can touch many entries at once, next to the single delete by id.
class sqliteArchiveSnapshots : public virtual ArchiveSnapshotRepository {
 public:
  sqliteArchiveSnapshots(std::shared_ptr<Conn> db, std::shared_ptr<const kit::WallClock> clock)
      : db_(std::move(db)), clock_(std::move(clock)) {}

  kit::Status ReplaceSnapshot(const kit::Context& ctx, const std::vector<ArchiveEntry>& entries) override;
  kit::Status ReplaceDirSnapshot(const kit::Context& ctx, std::string_view parent,
                                 const std::vector<ArchiveEntry>& entries) override;
  // Takes the entry's id together with its old and new path, and two separate times: mod_time and
  // now. Both come from the caller, although this class has a clock of its own.
  kit::Status RenamePath(const kit::Context& ctx, std::string_view id, std::string_view old_rel,
                         std::string_view new_rel, std::string_view new_name, const kit::Time& mod_time,
                         const kit::Time& now) override;
  // Picks its target by path, where DeleteEntry takes an id, and hands a list of strings back to
  // the caller instead of a bare status.
  kit::Result<std::vector<std::string>> DeleteTree(const kit::Context& ctx, std::string_view rel_path) override;
  kit::Status DeleteEntry(const kit::Context& ctx, std::string_view id) override;

 private:
  std::shared_ptr<Conn> db_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the rows
};

// Implements two interfaces over one connection. Both are virtual bases, so each stays a single
// subobject in sqliteArchive.
class sqliteArchiveTags : public virtual ArchiveTagRepository, public virtual ArchiveTrashRepository {
 public:
  explicit sqliteArchiveTags(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<std::vector<ArchiveTag>> ListTags(const kit::Context& ctx) override;
  kit::Result<ArchiveTag> GetTag(const kit::Context& ctx, std::string_view id) override;
  kit::Result<ArchiveTag> GetTagByName(const kit::Context& ctx, std::string_view name) override;
  kit::Status CreateTag(const kit::Context& ctx, const ArchiveTag& tag) override;
  kit::Status UpdateTag(const kit::Context& ctx, const ArchiveTag& tag) override;
  kit::Status DeleteTag(const kit::Context& ctx, std::string_view id) override;
  kit::Status ReplaceEntryTags(const kit::Context& ctx, std::string_view entry_id,
                               const std::vector<std::string>& tag_ids) override;
  // Answers for many entries in one call, keyed by entry id. sqliteArchiveEntries has its own
  // attachTags for the entries it reads, so look at both when the way tags are read changes.
  kit::Result<std::map<std::string, std::vector<ArchiveTag>>> TagsByEntryIDs(
      const kit::Context& ctx, const std::vector<std::string>& entry_ids) override;

  kit::Status InsertTrash(const kit::Context& ctx, const ArchiveTrash& trash) override;
  kit::Result<ArchiveTrash> GetTrash(const kit::Context& ctx, std::string_view id) override;
  kit::Status DeleteTrash(const kit::Context& ctx, std::string_view id) override;

 private:
  std::shared_ptr<Conn> db_;
};

// Every part over the one connection.
class sqliteArchive final : public ArchiveRepository,
                             public sqliteArchiveWorkspace,
                             public sqliteArchiveEntries,
                             public sqliteArchiveSnapshots,
                             public sqliteArchiveTags {
 public:
  // Copies the same two pointers into the parts, so all four work on one connection. The virtual
  // interface bases are not named here, so they must be default constructible. Each part has its
  // own private db_, so a method added to this class could not use that name directly and would
  // have to keep a pointer of its own.
  sqliteArchive(const std::shared_ptr<Conn>& db, const std::shared_ptr<const kit::WallClock>& clock)
      : sqliteArchiveWorkspace(db, clock),
        sqliteArchiveEntries(db),
        sqliteArchiveSnapshots(db, clock),
        sqliteArchiveTags(db) {}
};

}  // namespace app::store
