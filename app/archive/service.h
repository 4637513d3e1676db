// The file library: the folder that the user chose (the workspace folder)
// mirrored into app.db. The disk decides which files and folders exist; the
// database adds ids, summaries, tags, colours and access times. Every change
// is made on disk first and in the database second. Scans run one at a time
// on their own task; every other operation runs on its caller's task and may
// overlap with a scan and with other operations.
//
// The service holds the workspace folder, the scans, the listings and the
// live feed; its facets hold the rest over the same core:
//
//   Changes  creating, folders, copies, moves, renames, trash and restore
//   Imports  imports from the pickers and uploads
//   Catalog  search, metadata, colours and tags
//   Opener   opening and revealing entries on the desktop
//   Tools    the agent tools' port over the service and its facets
//
// The service and its facets are safe to use from any thread once
// SetContentIndex (and the test seams) were called.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/archive/core.h"
#include "app/port/archive.h"
#include "app/port/graph.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/thread_annotations.h"

namespace app::archive {

// Also the relation graph's reader of library entries.
class Service : public port::ArchiveReader {
 public:
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<store::ArchiveRepository> repo,
                                                   std::shared_ptr<DirectoryPicker> picker,
                                                   std::shared_ptr<FilePicker> files,
                                                   std::chrono::nanoseconds interval,
                                                   std::shared_ptr<const internal::platform::Disk> disk,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  // Set once, before any request or background task reaches the service.
  void SetContentIndex(std::shared_ptr<ContentIndex> index) { core_->index = std::move(index); }
  // Seams for tests, set before use like the content index.
  void SetOpeners(PathFunc open, PathFunc reveal) {
    core_->open_path = std::move(open);
    core_->reveal_path = std::move(reveal);
  }
  // The journal of the copies' stages, swept by the caller before.
  void SetStageJournal(std::shared_ptr<internal::platform::StageJournal> j) { core_->stages = std::move(j); }
  // Called by a scan after its walk, before it looks at the paths changed
  // meanwhile and replaces the snapshot.
  void SetScanHook(std::function<void()> hook) { scanHook_ = std::move(hook); }

  // Workspace folder and scans.
  kit::Status Run(const kit::Context& ctx);
  kit::Result<WorkspaceState> Workspace(const kit::Context& ctx);
  // The workspace's root folder alone, "" while none is set: without the
  // entry count and size totals of Workspace, which read every entry.
  kit::Result<std::string> RootPath(const kit::Context& ctx);
  kit::Result<PickResult> PickDirectory();
  kit::Result<WorkspaceState> SetWorkspace(const kit::Context& ctx, std::string_view root);
  kit::Status Scan(const kit::Context& ctx);

  // Listings and lookups.
  // The folder level brought up to date from the disk first.
  kit::Result<std::vector<ArchiveEntry>> List(const kit::Context& ctx, std::string_view folder, bool folders_only);
  // The folder level as the library holds it.
  kit::Result<std::vector<ArchiveEntry>> ListStored(const kit::Context& ctx, std::string_view folder,
                                                    bool folders_only);
  kit::Result<ArchiveEntry> Get(const kit::Context& ctx, std::string_view id) override;
  kit::Result<ArchiveEntry> GetByPath(const kit::Context& ctx, std::string_view path);
  // The absolute path of a file and its MIME type.
  kit::Result<std::pair<std::string, std::string>> FilePath(const kit::Context& ctx, std::string_view id);
  std::pair<std::shared_ptr<kit::ChangeQueue>, kit::ChangeHub::Cancel> Subscribe() { return core_->live.Subscribe(); }
  // The current root ("" when none is stored), for other services.
  std::string CurrentRoot(const kit::Context& ctx) { return core_->currentRoot(ctx); }

 private:
  friend class Facet;

  explicit Service(std::shared_ptr<Core> core) : core_(std::move(core)), repo_(core_->repo) {}
  kit::Status scanLocked(const kit::Context& ctx);
  kit::Result<std::vector<scannedEntry>> walkSnapshot(const kit::Context& ctx, const std::string& root,
                                                      std::vector<kit::Refusal>& skipped);
  kit::Status keepSkipped(const kit::Context& ctx, const std::vector<kit::Refusal>& skipped,
                          std::vector<scannedEntry>& list);
  // What the walks of changed folders could not read goes to unread.
  void correctTouched(const std::string& root, std::vector<scannedEntry>& list, std::vector<kit::Refusal>& unread)
      REQUIRES(core_->ops_mu);
  kit::Result<std::vector<scannedEntry>> listDirSnapshot(const std::string& root, const std::string& rel);
  kit::Status syncDir(const kit::Context& ctx, const std::string& root, const std::string& rel);
  kit::Status saveScanError(const kit::Context& ctx, const kit::Error& err);

  const std::shared_ptr<Core> core_;
  const std::shared_ptr<store::ArchiveRepository> repo_;  // the core's
  std::chrono::nanoseconds interval_{};
  std::function<void()> scanHook_;
};

// What every facet of the service holds: the service's core and, for short,
// the core's repository.
class Facet {
 protected:
  explicit Facet(const std::shared_ptr<Service>& service) : core_(service->core_), repo_(core_->repo) {}

  std::shared_ptr<Core> core_;
  std::shared_ptr<store::ArchiveRepository> repo_;
};

}  // namespace app::archive
