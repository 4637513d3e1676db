/*
 * Turns the downloads setting, or what stands in for it, into an absolute folder that exists on
 * disk. Control runs from Named, which picks a candidate, to prepareDir, which creates and checks
 * it, and then to Refresh, which stores the resulting path for Dir to read. PrepareDefault starts
 * from defaultDir instead and leaves the stored path alone. A DownloadDir keeps root and sub apart
 * all the way, because the two are created by different calls.
 */
#include "app/douyin/folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/douyin/detail.h"
#include "internal/platform/disk.h"
#include "internal/platform/writefile.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::douyin {

kit::Result<DownloadDir> prepareDir(DownloadDir dir) {
  auto abs = absPath(dir.root);
  if (!abs) {
    kit::Log("abs downloads dir {}: {}", dir.root, abs.error());
    return kit::Fail(kit::Wrap(abs.error(), "abs downloads dir {}", dir.root));
  }
  dir.root = std::move(*abs);
  const std::string path = dir.path();
  kit::Status made = internal::platform::MakeFolders(dir.root, dir.folderMode());
  if (made && !dir.sub.empty()) {
    // With sub empty, root alone is the folder and this step is skipped. Otherwise root has to
    // exist first, since sub is opened relative to it.
    if (auto opened = internal::platform::OpenFolderBeneath(dir.root, dir.sub, true, dir.folderMode()); !opened) {
      made = kit::Fail(opened.error());
    }
  }
  if (!made) {
    // An escape has to leave here with its own error: the check below could recast it as "not a
    // directory".
    if (made.error().Is(internal::platform::ErrEscapesRoot)) {
      kit::Log("mkdir downloads {}: {}", path, made.error());
      return kit::Fail(kit::Wrap(made.error(), "mkdir downloads {}", path));
    }
    // A file in the way reports itself below as "not a directory".
    struct stat st{};
    // The creation error stands when path can't be examined or is a folder after all. Only an
    // existing path of another kind gets the ENOTDIR text.
    if (internal::platform::Stat(path, st) != 0 || S_ISDIR(st.st_mode)) {
      return kit::Fail(kit::Wrap(made.error(), "mkdir downloads {}", path));
    }
    return kit::Failf("mkdir downloads {}: {}", path, std::strerror(ENOTDIR));
  }
  struct stat st{};
  if (internal::platform::Stat(path, st) != 0) {
    std::string cause = std::strerror(errno);
    kit::Log("stat downloads dir {}: {}", path, cause);
    return kit::Failf("stat downloads dir {}: {}", path, cause);
  }
  if (!S_ISDIR(st.st_mode)) return kit::Failf("download dir is not a directory: {}", path);
  return dir;
}

std::string DownloadDir::path() const { return sub.empty() ? root : kit::JoinPath(root, sub); }
mode_t DownloadDir::fileMode() const { return users ? internal::platform::UserMode(0644) : 0600; }
mode_t DownloadDir::folderMode() const { return users ? internal::platform::UserMode(0755) : 0700; }
// With sub "downloads", "a.mp4" becomes "downloads/a.mp4"; with sub empty it stays "a.mp4".
std::string DownloadDir::below(std::string_view rel) const {
  return sub.empty() ? std::string(rel) : kit::JoinPath(sub, rel);
}

kit::Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return kit::CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return kit::Failf("getwd: {}", std::strerror(errno));
  return kit::CleanPath(kit::JoinPath(buf, path));
}

DownloadFolder::DownloadFolder(std::shared_ptr<store::DouyinDownloadRepository> repo, std::string fallback_dir,
                               WorkspaceRootFunc workspace_root, OpenPathFunc open_path)
    : repo_(std::move(repo)),
      fallback_dir_(std::move(fallback_dir)),
      workspace_root_(std::move(workspace_root)),
      open_path_(std::move(open_path)) {}

std::string DownloadFolder::Dir() const {
  kit::MutexLock lk(mu_);
  return dir_;
}

kit::Result<DownloadDir> DownloadFolder::defaultDir(const kit::Context& ctx) {
  if (workspace_root_) {
    auto root = workspace_root_(ctx);
    // A workspace root that can't be read is an error, not a reason to fall back. Only a missing
    // function or a blank root leads to fallback_dir_.
    if (!root) return kit::Fail(root.error());
    std::string_view r = kit::TrimSpace(*root);
    if (!r.empty()) return DownloadDir{std::string(r), "downloads", true};
  }
  return DownloadDir{fallback_dir_, "", false};
}

kit::Result<std::string> DownloadFolder::PrepareDefault(const kit::Context& ctx) {
  auto dir = defaultDir(ctx);
  if (!dir) return kit::Fail(dir.error());
  auto prepared = prepareDir(std::move(*dir));
  if (!prepared) return kit::Fail(prepared.error());
  return prepared->path();
}

kit::Result<DownloadDir> DownloadFolder::Named(const kit::Context& ctx) {
  auto settings = repo_->Settings(ctx);
  if (!settings) return kit::Fail(settings.error());
  std::string chosen(kit::TrimSpace(settings->Dir));
  kit::Result<DownloadDir> candidate = chosen.empty() ? defaultDir(ctx) : DownloadDir{chosen, "", true};
  if (!candidate) return candidate;
  // A failure is passed over here and root stays as named; prepareDir makes the same call again
  // and reports it.
  if (auto abs = absPath(candidate->root); abs) candidate->root = std::move(*abs);
  return candidate;
}

kit::Result<DownloadDir> DownloadFolder::Refresh(const kit::Context& ctx) {
  auto candidate = Named(ctx);
  if (!candidate) return candidate;
  auto prepared = prepareDir(std::move(*candidate));
  if (!prepared) return prepared;
  // The lock is taken only after storage and disk work is done. A failed refresh has returned by
  // now, so Dir keeps giving the last folder that could be prepared.
  kit::MutexLock lk(mu_);
  dir_ = prepared->path();
  return prepared;
}

kit::Result<std::string> DownloadFolder::RefreshPath(const kit::Context& ctx) {
  auto dir = Refresh(ctx);
  if (!dir) return kit::Fail(dir.error());
  return dir->path();
}

kit::Status DownloadFolder::Open(const std::string& path) {
  auto abs = absPath(path);
  if (!abs) {
    kit::Log("abs download path {}: {}", path, abs.error());
    return kit::Fail(kit::Wrap(abs.error(), "abs download path {}", path));
  }
  return open_path_(*abs);
}

}  // namespace app::douyin
