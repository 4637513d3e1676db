// The file library: the folder that the user chose (the workspace folder)
// mirrored into app.db. The disk decides which files and folders exist; the
// database adds ids, summaries, tags, colours and access times. Every change
// is made on disk first and in the database second. Scans run one at a time
// on their own task; every other operation runs on its caller's task and may
// overlap with a scan and with other operations. The service is safe to use
// from any thread once SetContentIndex (and the test seams) were called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/archive/hub.h"
#include "app/filetree/content.h"
#include "app/filetree/meta.h"
#include "app/port/archive.h"
#include "app/store/archive.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace app::archive {

using store::ArchiveEntry;
using store::ArchiveSearch;
using store::ArchiveTag;
using store::ArchiveWorkspace;

// Wrapped by every failure of the content index as searches see it. Its
// kind is kUnavailable: the index is missing or failing, not the request.
extern const kit::Error ErrContentIndex;  // "archive content index"

// The content feed: the record, the hits and the index port of every tree.
using filetree::ContentFile;
using filetree::ContentHit;
using filetree::ContentIndex;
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

using WorkspaceView = port::ArchiveWorkspaceView;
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
// The names in a folder (in any order), or the reason it cannot be read.
using DirReader = std::function<kit::Result<std::vector<std::string>>(const std::string& abs_dir)>;

// The files among entries that the content index should read; a file
// too large for it is logged.
std::vector<ContentFile> toContentFiles(const std::vector<ArchiveEntry>& entries);

// The MIME type of a file name by its lower-cased extension, from
// /etc/mime.types and a small built-in table; "application/octet-stream"
// when neither knows it.
std::string MimeByName(std::string_view name);

// Also the relation graph's reader of library entries and the agent tools'
// file library.
class Service : public port::Archive {
 public:
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<store::ArchiveRepository> repo,
                                                   std::shared_ptr<DirectoryPicker> picker,
                                                   std::shared_ptr<FilePicker> files,
                                                   std::chrono::nanoseconds interval);

  // Set once, before any request or background task reaches the service.
  void SetContentIndex(std::shared_ptr<ContentIndex> index) { index_ = std::move(index); }
  // Seams for tests, set before use like the content index.
  void SetOpeners(PathFunc open, PathFunc reveal) {
    openPath_ = std::move(open);
    revealPath_ = std::move(reveal);
  }
  void SetDirReader(DirReader reader) { readDir_ = std::move(reader); }
  // Called by a scan after its walk, before it looks at the paths changed
  // meanwhile and replaces the snapshot.
  void SetScanHook(std::function<void()> hook) { scanHook_ = std::move(hook); }

  // Workspace folder and scans.
  kit::Status Run(const kit::Context& ctx);
  kit::Result<WorkspaceView> Workspace(const kit::Context& ctx) override;
  // The workspace's root folder alone, "" while none is set: without the
  // entry count and size totals of Workspace, which read every entry.
  kit::Result<std::string> RootPath(const kit::Context& ctx);
  kit::Result<PickResult> PickDirectory();
  kit::Result<WorkspaceView> SetWorkspace(const kit::Context& ctx, std::string_view root);
  kit::Status Scan(const kit::Context& ctx) override;
  kit::Result<std::vector<ArchiveEntry>> List(const kit::Context& ctx, std::string_view folder, bool folders_only) override;
  kit::Result<std::vector<ArchiveEntry>> ListStored(const kit::Context& ctx, std::string_view folder,
                                                    bool folders_only) override;
  kit::Result<ArchiveEntry> Get(const kit::Context& ctx, std::string_view id) override;
  std::pair<std::shared_ptr<ChangeQueue>, Hub::Cancel> Subscribe() { return live_.Subscribe(); }
  // The current root ("" when none is stored), for other services.
  std::string CurrentRoot(const kit::Context& ctx);

  // Creating, folders and copies.
  kit::Result<ArchiveEntry> Create(const kit::Context& ctx, std::string_view path, std::string_view content,
                                   const MetaInput& meta) override;
  kit::Result<ArchiveEntry> Mkdir(const kit::Context& ctx, std::string_view dest_dir, std::string_view name);
  kit::Result<ArchiveEntry> Copy(const kit::Context& ctx, std::string_view id, std::string_view dest_dir);

  // Moving and renaming.
  kit::Result<ArchiveEntry> Move(const kit::Context& ctx, std::string_view id, std::string_view dest_dir);
  kit::Result<ArchiveEntry> Rename(const kit::Context& ctx, std::string_view id, std::string_view name);

  // Import (sources from the pickers only) and upload.
  kit::Result<ImportResult> PickAndImportFiles(const kit::Context& ctx, std::string_view dest_dir);
  kit::Result<ImportResult> PickAndImportFolder(const kit::Context& ctx, std::string_view dest_dir);
  kit::Result<std::vector<ArchiveEntry>> IngestFiles(const kit::Context& ctx, std::string_view dest_dir,
                                                     const std::vector<Upload>& uploads);

  // Delete, trash and restore.
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override;
  kit::Result<std::string> Remove(const kit::Context& ctx, std::string_view id);
  kit::Result<ArchiveEntry> Restore(const kit::Context& ctx, std::string_view trash_id);

  // Search, metadata, tags and opening.
  kit::Result<std::vector<ArchiveEntry>> Search(const kit::Context& ctx, const ArchiveSearch& filter) override;
  kit::Result<std::vector<SearchHit>> SearchWithContent(const kit::Context& ctx, const ArchiveSearch& filter,
                                                        std::string_view scope);
  kit::Result<std::vector<SearchHit>> SearchContent(const kit::Context& ctx, std::string_view query, int limit) override;
  kit::Result<std::vector<ArchiveEntry>> ListRecent(const kit::Context& ctx, int limit);
  kit::Result<ArchiveEntry> GetByPath(const kit::Context& ctx, std::string_view path) override;
  kit::Result<ArchiveEntry> UpdateMeta(const kit::Context& ctx, std::string_view id, const MetaInput& meta) override;
  kit::Result<ArchiveEntry> SetColor(const kit::Context& ctx, std::string_view id, std::string_view color);
  kit::Result<std::vector<ArchiveTag>> ListTags(const kit::Context& ctx) override;
  kit::Result<ArchiveTag> CreateTag(const kit::Context& ctx, std::string_view name) override;
  kit::Result<ArchiveTag> UpdateTag(const kit::Context& ctx, std::string_view id, std::string_view name) override;
  kit::Status DeleteTag(const kit::Context& ctx, std::string_view id) override;
  // The absolute path of a file and its MIME type.
  kit::Result<std::pair<std::string, std::string>> FilePath(const kit::Context& ctx, std::string_view id);
  kit::Result<ArchiveEntry> Open(const kit::Context& ctx, std::string_view id);
  kit::Result<ArchiveEntry> Reveal(const kit::Context& ctx, std::string_view id);

  // Imports from paths that the pickers chose. Never reached with a path
  // from a request body or an agent tool.
  kit::Result<std::vector<ArchiveEntry>> ImportFiles(const kit::Context& ctx, std::string_view dest_dir,
                                                     const std::vector<std::string>& paths);
  kit::Result<std::vector<ArchiveEntry>> ImportFolder(const kit::Context& ctx, std::string_view dest_dir,
                                                      std::string_view path);

 private:
  // How a scan looks again at a path that an operation changed meanwhile.
  enum class Touch { kSelf, kChildren, kTree };
  struct Touched {
    std::string rel;
    Touch how;
  };
  // Notes a path that an operation changed on disk, while a scan runs.
  void touch(std::string rel, Touch how);

  Service() = default;
  kit::Result<ArchiveWorkspace> requireWorkspace(const kit::Context& ctx);
  bool beginScan();
  void endScan();
  kit::Status scanLocked(const kit::Context& ctx);
  kit::Result<std::vector<scannedEntry>> walkSnapshot(const kit::Context& ctx, const std::string& root);
  kit::Status walkDir(const kit::Context& ctx, const std::string& root, const std::string& abs, const std::string& rel,
                      std::vector<scannedEntry>& out);
  void correctTouched(const std::string& root, std::vector<scannedEntry>& list) REQUIRES(ops_mu_);
  kit::Result<std::vector<scannedEntry>> listDirSnapshot(const std::string& root, const std::string& rel);
  kit::Status syncDir(const kit::Context& ctx, const std::string& root, const std::string& rel);
  kit::Status saveScanError(const kit::Context& ctx, const kit::Error& err);

  void enqueueFullIndex(const kit::Context& ctx, const std::string& root);
  void enqueueDirIndex(const std::string& root, const std::string& rel, const std::vector<ArchiveEntry>& entries);
  void enqueueUpsert(const std::string& root, const std::vector<ArchiveEntry>& entries);
  void publish(std::string_view type, std::string_view id) { live_.Publish(type, id); }

  // Shared helpers.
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
  kit::Result<ArchiveEntry> copyDirectory(const kit::Context& ctx, const std::string& root,
                                          const std::string& real_root, const std::string& copy_rel,
                                          const ArchiveEntry& src, const std::string& copy_abs);
  // Renames the library path src_rel to dst_rel beneath real_root; root
  // names the paths in messages.
  kit::Status moveArchivePath(const std::string& root, const std::string& real_root, const std::string& src_rel,
                              const std::string& dst_rel);
  kit::Result<ArchiveEntry> relocate(const kit::Context& ctx, const ArchiveWorkspace& ws, const ArchiveEntry& entry,
                                     const std::string& new_rel);
  kit::Result<ArchiveEntry> registerImportedFile(const kit::Context& ctx, const std::string& root,
                                                 const std::string& rel);
  kit::Result<ArchiveEntry> registerImportedDir(const kit::Context& ctx, const std::string& root,
                                                const std::string& rel);
  kit::Status restoreEntries(const kit::Context& ctx, const std::vector<ArchiveEntry>& entries);
  kit::Result<std::pair<std::string, ArchiveEntry>> resolveLocalPath(const kit::Context& ctx, std::string_view id,
                                                                      bool follow);
  kit::Result<ArchiveEntry> launchAndTouch(const kit::Context& ctx, std::string_view id, const PathFunc& fn,
                                           std::string_view action);
  // The entries of content hits; hits of entries gone are removed from the
  // index.
  kit::Result<std::vector<std::pair<ArchiveEntry, ContentHit>>> liveEntries(const kit::Context& ctx,
                                                                          const std::vector<ContentHit>& hits);
  kit::Result<ArchiveSearch> prepareArchiveSearch(const kit::Context& ctx, const ArchiveSearch& filter);

  std::shared_ptr<store::ArchiveRepository> repo_;
  std::shared_ptr<DirectoryPicker> picker_;
  std::shared_ptr<FilePicker> files_;
  std::chrono::nanoseconds interval_{};
  PathFunc openPath_;
  PathFunc revealPath_;
  Hub live_;
  kit::Mutex mu_;  // guards scanning_ and touched_
  bool scanning_ GUARDED_BY(mu_) = false;
  std::vector<Touched> touched_ GUARDED_BY(mu_);  // paths changed while the running scan walks
  std::shared_ptr<ContentIndex> index_;
  DirReader readDir_;
  std::function<void()> scanHook_;
  // Held shared by every operation that changes rows; a scan takes it alone
  // for its correction and snapshot replacement only.
  kit::SharedMutex ops_mu_;
};

}  // namespace app::archive
