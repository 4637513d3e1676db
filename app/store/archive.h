// The storage of the file library in app.db: the workspace row, one entry per
// file and folder under the library folder (stable ids, summaries, colours,
// access times), tags and their links, and trash records. The disk is the
// truth for names, kinds, sizes and modification times; the snapshots bring
// the stored copy in line with it. Repositories hold only the shared
// connection and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/filetree/repository.h"
#include "internal/sqlite/conn.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

using ArchiveTag = filetree::Tag;

struct ArchiveEntry {
  std::string ID;
  std::string RelPath;     // "/"-separated below the root, never empty
  std::string ParentPath;  // "" at the top
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  kit::Time ModTime;
  std::string Summary;
  bool HasDirChild = false;  // computed on every read: a direct sub-folder exists
  std::vector<ArchiveTag> Tags;
  std::string Color;
  kit::Time AccessedAt;  // zero: never opened
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct ArchiveWorkspace {
  std::string RootPath;
  kit::Time LastScannedAt;    // zero: never
  std::string LastScanError;  // "": the last scan succeeded
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct ArchiveSearch {
  std::string Query;
  std::string NamePattern;
  std::string TagID;
  std::string TagName;  // not consulted by the store
};

struct ArchiveTrash {
  std::string ID;
  std::string WorkspaceRoot;
  std::string TrashPath;
  std::string OriginalRel;
  std::string Payload;  // opaque JSON of the file library
  kit::Time DeletedAt;
};

// The workspace row: the chosen folder and the last scan's result.
class ArchiveWorkspaceRepository {
 public:
  virtual ~ArchiveWorkspaceRepository() = default;
  virtual kit::Result<ArchiveWorkspace> GetWorkspace(const kit::Context& ctx) = 0;
  virtual kit::Status UpsertWorkspace(const kit::Context& ctx, const ArchiveWorkspace& ws) = 0;
  virtual kit::Status SetScanResult(const kit::Context& ctx, const kit::Time& at, std::string_view error_text) = 0;
};

// The entries, read and written one by one.
class ArchiveEntryRepository {
 public:
  virtual ~ArchiveEntryRepository() = default;

  // Reads.
  virtual kit::Result<int64_t> CountEntries(const kit::Context& ctx) = 0;
  virtual kit::Result<int64_t> SumFileSizes(const kit::Context& ctx) = 0;
  virtual kit::Result<ArchiveEntry> GetEntry(const kit::Context& ctx, std::string_view id) = 0;
  // The entries of those ids that exist, in no set order.
  virtual kit::Result<std::vector<ArchiveEntry>> GetEntries(const kit::Context& ctx,
                                                            const std::vector<std::string>& ids) = 0;
  virtual kit::Result<ArchiveEntry> GetEntryByRelPath(const kit::Context& ctx, std::string_view rel_path) = 0;
  virtual kit::Result<std::vector<ArchiveEntry>> ListEntries(const kit::Context& ctx, std::string_view parent,
                                                             bool folders_only) = 0;
  virtual kit::Result<std::vector<ArchiveEntry>> ListEntriesUnder(const kit::Context& ctx,
                                                                  std::string_view rel_path) = 0;
  virtual kit::Result<std::vector<ArchiveEntry>> ListFileEntries(const kit::Context& ctx) = 0;
  virtual kit::Result<std::vector<ArchiveEntry>> ListFileEntriesUnder(const kit::Context& ctx,
                                                                      std::string_view rel_path) = 0;
  virtual kit::Result<std::vector<ArchiveEntry>> ListRecentAccessed(const kit::Context& ctx, int limit) = 0;
  virtual kit::Result<std::vector<ArchiveEntry>> SearchEntries(const kit::Context& ctx,
                                                               const ArchiveSearch& search) = 0;

  // Writes of one entry.
  virtual kit::Status CreateEntry(const kit::Context& ctx, const ArchiveEntry& entry) = 0;
  virtual kit::Status UpdateEntryMeta(const kit::Context& ctx, const ArchiveEntry& entry) = 0;
  virtual kit::Status TouchEntry(const kit::Context& ctx, std::string_view id, const kit::Time& at) = 0;
  virtual kit::Status SetColor(const kit::Context& ctx, std::string_view id, std::string_view color,
                               const kit::Time& now) = 0;
};

// Snapshots, renames and deletes, each one transaction.
class ArchiveSnapshotRepository {
 public:
  virtual ~ArchiveSnapshotRepository() = default;
  virtual kit::Status ReplaceSnapshot(const kit::Context& ctx, const std::vector<ArchiveEntry>& entries) = 0;
  virtual kit::Status ReplaceDirSnapshot(const kit::Context& ctx, std::string_view parent,
                                         const std::vector<ArchiveEntry>& entries) = 0;
  virtual kit::Status RenamePath(const kit::Context& ctx, std::string_view id, std::string_view old_rel,
                                 std::string_view new_rel, std::string_view new_name, const kit::Time& mod_time,
                                 const kit::Time& now) = 0;
  virtual kit::Result<std::vector<std::string>> DeleteTree(const kit::Context& ctx, std::string_view rel_path) = 0;
  virtual kit::Status DeleteEntry(const kit::Context& ctx, std::string_view id) = 0;
};

// The tags and their links to entries.
class ArchiveTagRepository : public filetree::TagRepository {
 public:
  // Beyond listing, finding by name and creating.
  virtual kit::Result<ArchiveTag> GetTag(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status UpdateTag(const kit::Context& ctx, const ArchiveTag& tag) = 0;
  virtual kit::Status DeleteTag(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status ReplaceEntryTags(const kit::Context& ctx, std::string_view entry_id,
                                       const std::vector<std::string>& tag_ids) = 0;
  // Entries without tags have no key.
  virtual kit::Result<std::map<std::string, std::vector<ArchiveTag>>> TagsByEntryIDs(
      const kit::Context& ctx, const std::vector<std::string>& entry_ids) = 0;
};

using ArchiveTrashRepository = filetree::TrashRepository<ArchiveTrash>;

// The whole library's store, every part over one connection: for the file
// library, which uses them all. The parts are virtual bases, so that one
// implementation of each part serves this interface as well.
class ArchiveRepository : public virtual ArchiveWorkspaceRepository,
                          public virtual ArchiveEntryRepository,
                          public virtual ArchiveSnapshotRepository,
                          public virtual ArchiveTagRepository,
                          public virtual ArchiveTrashRepository {};

std::shared_ptr<ArchiveRepository> NewSQLiteArchive(std::shared_ptr<internal::sqlite::Conn> db,
                                                     std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

}  // namespace app::store
