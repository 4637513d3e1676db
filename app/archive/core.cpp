// The library's shared core: the scan state, the workspace lookup and the
// feed of the content index.
#include "app/archive/core.h"

#include <optional>

#include "kit/log.h"

namespace app::archive {

std::vector<ContentFile> toContentFiles(const std::vector<ArchiveEntry>& entries) {
  std::vector<ContentFile> out;
  for (const ArchiveEntry& e : entries) {
    // Folders have no text to index, and a row without an id is left out as well.
    if (e.IsDir || e.ID.empty()) continue;
    if (!ShouldPreRead(e.Name, e.Size)) {
      std::string_view ext = filetree::ExtOf(e.Name);
      // Only a file kept out by its size alone is logged; a name with no extension or one outside
      // the pre-read set is dropped in silence.
      if (e.Size > filetree::kPreReadMax && !ext.empty() && filetree::IsPreReadExt(ext)) {
        kit::Log("archive pre-read skip {}: size {} exceeds {} bytes", e.RelPath, e.Size, filetree::kPreReadMax);
      }
      continue;
    }
    out.push_back(ContentFile{e.ID, e.RelPath, e.ParentPath, e.Name, e.Size, e.ModTime});
  }
  return out;
}

// A null wall_clock falls back to the real clock, so newEntry and updateMeta can stamp rows
// without checking it.
Core::Core(std::shared_ptr<store::ArchiveRepository> repository, std::shared_ptr<DirectoryPicker> directories,
           std::shared_ptr<FilePicker> file_picker, std::shared_ptr<const kit::WallClock> wall_clock,
           std::shared_ptr<const internal::platform::Disk> folders)
    : repo(std::move(repository)),
      picker(std::move(directories)),
      files(std::move(file_picker)),
      clock(wall_clock ? std::move(wall_clock) : kit::RealClock()),
      disk(std::move(folders)) {}

void Core::setSkipped(std::vector<kit::Refusal> skipped) {
  kit::MutexLock lock(mu_);
  skipped_ = std::move(skipped);
}

std::vector<kit::Refusal> Core::skipped() {
  kit::MutexLock lock(mu_);
  return skipped_;
}

kit::Result<ArchiveWorkspace> Core::requireWorkspace(const kit::Context& ctx) { return repo->GetWorkspace(ctx); }

// A failed lookup also gives "", so a caller that needs the cause goes through requireWorkspace.
std::string Core::currentRoot(const kit::Context& ctx) {
  auto ws = repo->GetWorkspace(ctx);
  return ws ? ws->RootPath : std::string();
}

// Outside a scan the path is dropped, as no walk is under way that could have passed it before the
// change.
void Core::touch(std::string rel, Touch how) {
  kit::MutexLock lock(mu_);
  if (scanning_) touched_.push_back(Touched{std::move(rel), how});
}

// Test and set share one lock, so of two callers at once only one gets true and the other must not
// scan.
bool Core::beginScan() {
  kit::MutexLock lock(mu_);
  if (scanning_) return false;
  scanning_ = true;
  touched_.clear();
  return true;
}

void Core::endScan() {
  kit::MutexLock lock(mu_);
  scanning_ = false;
  touched_.clear();
}

bool Core::scanning() {
  kit::MutexLock lock(mu_);
  return scanning_;
}

// The swap empties touched_ under the lock that touch takes, so a path noted meanwhile lands in
// this batch or the next, not in both.
std::vector<Core::Touched> Core::takeTouched() {
  std::vector<Touched> touched;
  kit::MutexLock lock(mu_);
  touched.swap(touched_);
  return touched;
}

void Core::enqueueFullIndex(const kit::Context& ctx, const std::string& root) {
  if (!index) return;
  // A failed listing ends here, so Reconcile is not handed an empty list in its place. The nullopt
  // below sets no folder as scope, where enqueueDirIndex passes rel.
  auto files = repo->ListFileEntries(ctx);
  if (!files) {
    kit::Log("list archive files for fts: {}", files.error());
    return;
  }
  index->Reconcile(root, toContentFiles(*files), std::nullopt);
}

void Core::enqueueDirIndex(const std::string& root, const std::string& rel,
                           const std::vector<ArchiveEntry>& entries) {
  if (!index) return;
  index->Reconcile(root, toContentFiles(entries), rel);
}

void Core::enqueueUpsert(const std::string& root, const std::vector<ArchiveEntry>& entries) {
  if (!index) return;
  index->Upsert(root, toContentFiles(entries));
}

}  // namespace app::archive
