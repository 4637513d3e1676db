// The state that every piece of the file library shares, and the helpers
// the pieces have in common: the repository and the pickers, the hub, the
// feed of the content index, the operations lock and the list of paths
// that operations touched while a scan walks. Service::New makes the one
// core; the service and every facet of it (Changes, Imports, Catalog,
// Opener) hold it.
//
// Thread safety: every method may be called from any thread at once. The
// fields below the scan state are set before any request or background
// task reaches the library, and only read after.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/filetree/content.h"
#include "app/port/content_index.h"
#include "app/filetree/meta.h"
#include "app/port/archive.h"
#include "app/store/archive.h"
#include "kit/changehub.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/listing.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace internal::platform {
class Disk;
class StageJournal;
}  // namespace internal::platform

namespace app::archive {

using store::ArchiveEntry;
using store::ArchiveSearch;
using store::ArchiveTag;
using store::ArchiveWorkspace;

// Wrapped by every failure of the content index as searches see it. Its
// kind is kUnavailable: the index is missing or failing, not the request.
extern const kit::Error ErrContentIndex;  // "archive content index"

// The content feed: the record, the hits and the index port of every tree.
using port::ContentFile;
using port::ContentHit;
using port::ContentIndex;
using filetree::ShouldPreRead;
using filetree::Upload;

struct PickResult {
  std::string Path;
  bool Cancelled = false;
};
struct FilePickResult {
  std::vector<std::string> Paths;
  bool Cancelled = false;
};
class DirectoryPicker {
 public:
  virtual ~DirectoryPicker() = default;
  virtual kit::Result<PickResult> Pick() = 0;
};
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  virtual kit::Result<FilePickResult> Pick() = 0;
};
// Pickers around plain functions; Pick calls the function once.
class FuncPicker : public DirectoryPicker {
 public:
  explicit FuncPicker(std::function<kit::Result<PickResult>()> fn) : fn_(std::move(fn)) {}
  kit::Result<PickResult> Pick() override { return fn_(); }

 private:
  std::function<kit::Result<PickResult>()> fn_;
};
class FuncFilePicker : public FilePicker {
 public:
  explicit FuncFilePicker(std::function<kit::Result<FilePickResult>()> fn) : fn_(std::move(fn)) {}
  kit::Result<FilePickResult> Pick() override { return fn_(); }

 private:
  std::function<kit::Result<FilePickResult>()> fn_;
};

using WorkspaceState = port::ArchiveWorkspaceState;
using MetaInput = port::ArchiveMetaInput;
using SearchHit = port::ArchiveHit;

struct ImportResult {
  bool Cancelled = false;
  std::vector<ArchiveEntry> Entries;
};

// What the disk walkers record of one item.
struct scannedEntry {
  std::string RelPath;
  std::string ParentPath;
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  kit::Time ModTime;
};

using PathFunc = std::function<kit::Status(const std::string& abs_path)>;

// The files among entries that the content index should read; a file
// too large for it is logged.
std::vector<ContentFile> toContentFiles(const std::vector<ArchiveEntry>& entries);

// The MIME type of a file name by its lower-cased extension, from
// /etc/mime.types and a small built-in table; "application/octet-stream"
// when neither knows it.
std::string MimeByName(std::string_view name);

// Refuses a destination that lstat finds on disk at abs with
// ErrArchiveEntryExists and rel. A failing lstat other than ENOENT (or
// ENOTDIR, when file_on_the_way_is_free: a file among its folders then
// counts as free) is logged and given as "<what> <abs>: <cause>".
kit::Status requireFreeDest(const std::string& abs, std::string_view rel, std::string_view what,
                            bool file_on_the_way_is_free = false);

class Core {
 public:
  // How a scan looks again at a path that an operation changed meanwhile.
  enum class Touch { kSelf, kChildren, kTree };
  struct Touched {
    std::string rel;
    Touch how;
  };

  Core(std::shared_ptr<store::ArchiveRepository> repository, std::shared_ptr<DirectoryPicker> directories,
       std::shared_ptr<FilePicker> file_picker, std::shared_ptr<const kit::WallClock> wall_clock,
       std::shared_ptr<const internal::platform::Disk> folders);

  // Notes a path that an operation changed on disk, while a scan runs.
  void touch(std::string rel, Touch how);
  // Marks a scan running; false while another one runs.
  bool beginScan();
  void endScan();
  bool scanning();
  // What the last scan that got to the disk could not read.
  void setSkipped(std::vector<kit::Refusal> skipped);
  std::vector<kit::Refusal> skipped();
  // The paths touched since the scan began; the list starts again empty.
  std::vector<Touched> takeTouched();

  // A new row for the item at the library path rel that st describes: a
  // fresh id, the size of a file (0 for a folder), its modification time,
  // and now as both stamps. The summary and the tags are the caller's.
  ArchiveEntry newEntry(const std::string& rel, const std::string& parent, const std::string& name, bool is_dir,
                        const struct stat& st) const;

  kit::Result<ArchiveWorkspace> requireWorkspace(const kit::Context& ctx);
  // The current root ("" when none is stored).
  std::string currentRoot(const kit::Context& ctx);
  void publish(std::string_view type, std::string_view id) { live.Publish(type, id); }

  void enqueueFullIndex(const kit::Context& ctx, const std::string& root);
  void enqueueDirIndex(const std::string& root, const std::string& rel, const std::vector<ArchiveEntry>& entries);
  void enqueueUpsert(const std::string& root, const std::vector<ArchiveEntry>& entries);

  kit::Result<std::string> resolveImportDest(const kit::Context& ctx, const std::string& root,
                                             std::string_view dest);
  kit::Result<std::string> availableChildRel(const kit::Context& ctx, const std::string& root,
                                             const std::string& dest, std::string_view name);
  kit::Result<std::string> availableFolderRel(const kit::Context& ctx, const std::string& root,
                                              const std::string& dest, const std::string& name);
  kit::Status ensureParentDirs(const kit::Context& ctx, const std::string& root, const std::string& folder);
  kit::Result<ArchiveEntry> cloneEntry(const kit::Context& ctx, const std::string& rel, const std::string& parent,
                                       const std::string& name, const ArchiveEntry& src, bool is_dir,
                                       const std::string& abs);
  // The summary and tags of an entry replaced by meta's.
  kit::Result<ArchiveEntry> updateMeta(const kit::Context& ctx, std::string_view id, const MetaInput& meta);
  // The absolute path of an entry beneath the root, and the entry; follow
  // lets the last segment be a link.
  kit::Result<std::pair<std::string, ArchiveEntry>> resolveLocalPath(const kit::Context& ctx, std::string_view id,
                                                                      bool follow);

  const std::shared_ptr<store::ArchiveRepository> repo;
  const std::shared_ptr<DirectoryPicker> picker;
  const std::shared_ptr<FilePicker> files;
  const std::shared_ptr<const kit::WallClock> clock;  // stamps the rows
  // What the walks of the library and of imported folders read the disk
  // through.
  const std::shared_ptr<const internal::platform::Disk> disk;
  kit::ChangeHub live{"archive", {"entry_id"}};
  std::shared_ptr<ContentIndex> index;
  PathFunc open_path;
  PathFunc reveal_path;
  // Notes the stages of folder copies, so that a start removes what a kill
  // left of one; none in tests that do not kill.
  std::shared_ptr<internal::platform::StageJournal> stages;
  // Held shared by every operation that changes rows; a scan takes it alone
  // for its correction and snapshot replacement only.
  kit::SharedMutex ops_mu;

 private:
  kit::Mutex mu_;  // guards scanning_, touched_ and skipped_
  bool scanning_ GUARDED_BY(mu_) = false;
  std::vector<kit::Refusal> skipped_ GUARDED_BY(mu_);
  std::vector<Touched> touched_ GUARDED_BY(mu_);  // paths changed while the running scan walks
};

}  // namespace app::archive
