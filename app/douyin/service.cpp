/*
 * Decides which folder downloads go to, makes sure it exists, stores the user's choice of it and
 * writes files into it under a temporary name. A non-blank stored setting wins; otherwise the
 * workspace root's downloads folder is used, and without a workspace root the fallback folder
 * given at construction. Whichever is picked passes through prepareDir, and only then does its
 * path replace the cached one under mu_. A PartFile is created against a DownloadDir first and
 * takes its final name when committed.
 */
#include "app/douyin/service.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/douyin/detail.h"
#include "internal/platform/writefile.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::douyin {

namespace {

// Makes the folder (its root as named, sub beneath it without a link) and
// gives it back with an absolute root.
kit::Result<DownloadDir> prepareDir(DownloadDir dir) {
  auto abs = absPath(dir.root);
  if (!abs) {
    kit::Log("abs downloads dir {}: {}", dir.root, abs.error());
    return kit::Fail(kit::Wrap(abs.error(), "abs downloads dir {}", dir.root));
  }
  dir.root = std::move(*abs);
  const std::string path = dir.path();
  kit::Status made = internal::platform::MakeFolders(dir.root, dir.folderMode());
  // sub is opened separately from root, so that a link in its place is refused instead of
  // followed.
  if (made && !dir.sub.empty()) {
    if (auto opened = internal::platform::OpenFolderBeneath(dir.root, dir.sub, true, dir.folderMode()); !opened) {
      made = kit::Fail(opened.error());
    }
  }
  if (!made) {
    // This has to come before the stat below, which follows links and would judge the folder a
    // link points to.
    if (made.error().Is(internal::platform::ErrEscapesRoot)) {
      kit::Log("mkdir downloads {}: {}", path, made.error());
      return kit::Fail(kit::Wrap(made.error(), "mkdir downloads {}", path));
    }
    // A file in the way reports itself below as "not a directory".
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      return kit::Fail(kit::Wrap(made.error(), "mkdir downloads {}", path));
    }
    return kit::Failf("mkdir downloads {}: {}", path, std::strerror(ENOTDIR));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // The text is taken before logging, since the log call may overwrite errno.
    std::string cause = std::strerror(errno);
    kit::Log("stat downloads dir {}: {}", path, cause);
    return kit::Failf("stat downloads dir {}: {}", path, cause);
  }
  if (!S_ISDIR(st.st_mode)) return kit::Failf("download dir is not a directory: {}", path);
  return dir;
}

}  // namespace

std::string DownloadDir::path() const { return sub.empty() ? root : kit::JoinPath(root, sub); }
mode_t DownloadDir::fileMode() const { return users ? internal::platform::UserMode(0644) : 0600; }
mode_t DownloadDir::folderMode() const { return users ? internal::platform::UserMode(0755) : 0700; }
// With sub "downloads", rel "a.mp4" gives "downloads/a.mp4"; without a sub, rel comes back
// unchanged.
std::string DownloadDir::below(std::string_view rel) const {
  return sub.empty() ? std::string(rel) : kit::JoinPath(sub, rel);
}

// An absolute path is only cleaned, a relative one is joined to the working directory first. An
// empty path therefore gives the working directory itself, so callers that mean "unset" by a blank
// must test for it beforehand.
kit::Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return kit::CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return kit::Failf("getwd: {}", std::strerror(errno));
  return kit::CleanPath(kit::JoinPath(buf, path));
}

kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<DouyinDownloadRepository> repo,
                                                   std::shared_ptr<DouyinAnalysisRepository> analyses,
                                                   std::shared_ptr<DouyinHotCacheRepository> hot_cache,
                                                   std::shared_ptr<NodeGateway> gateway, OpenPathFunc open_path,
                                                   std::string fallback_dir, WorkspaceRootFunc workspace_root,
                                                   internal::httpclient::MediaOptions media) {
  if (!repo) return kit::Fail("douyin download repository is required");
  if (!analyses) return kit::Fail("douyin analysis repository is required");
  if (!hot_cache) return kit::Fail("douyin hot cache repository is required");
  std::string_view trimmed = kit::TrimSpace(fallback_dir);
  if (trimmed.empty()) return kit::Fail("downloads dir is required");
  if (!open_path) return kit::Fail("open path is required");
  auto abs = absPath(fallback_dir);
  if (!abs) {
    kit::Log("abs downloads dir {}: {}", fallback_dir, abs.error());
    return kit::Fail(kit::Wrap(abs.error(), "abs downloads dir {}", fallback_dir));
  }
  std::shared_ptr<Service> s(new Service());
  s->repo_ = std::move(repo);
  s->analyses_ = std::move(analyses);
  s->hot_cache_ = std::move(hot_cache);
  s->gateway_ = std::move(gateway);
  s->fallback_dir_ = std::move(*abs);
  s->workspace_root_ = std::move(workspace_root);
  s->open_path_ = std::move(open_path);
  s->http_ = std::make_shared<const internal::httpclient::MediaClient>(std::move(media));
  // A failure here is only logged: the service still starts with an empty dir_, and a later
  // refresh can fill it. repo_, workspace_root_ and fallback_dir_ must be set by now, because the
  // refresh reads them.
  if (auto dir = s->refreshDir(kit::Context::Background()); !dir) {
    kit::Log("refresh douyin download dir: {}", dir.error());
  }
  return s;
}

std::string Service::Dir() const {
  std::lock_guard lk(mu_);
  return dir_;
}

// An error from the workspace lookup is passed on and does not lead to the fallback; only a
// missing function or a blank root does. Root "/w" gives "/w/downloads" with the user's modes, the
// fallback keeps private ones.
kit::Result<DownloadDir> Service::defaultDir(const kit::Context& ctx) {
  if (workspace_root_) {
    auto root = workspace_root_(ctx);
    if (!root) return kit::Fail(root.error());
    std::string_view r = kit::TrimSpace(*root);
    if (!r.empty()) return DownloadDir{std::string(r), "downloads", true};
  }
  return DownloadDir{fallback_dir_, "", false};
}

// Creates the default folder but leaves dir_ alone, as the default need not be the folder in use.
kit::Result<std::string> Service::prepareDefault(const kit::Context& ctx) {
  auto dir = defaultDir(ctx);
  if (!dir) return kit::Fail(dir.error());
  auto prepared = prepareDir(std::move(*dir));
  if (!prepared) return kit::Fail(prepared.error());
  return prepared->path();
}

kit::Result<DownloadDir> Service::refreshFolder(const kit::Context& ctx) {
  auto settings = repo_->Settings(ctx);
  if (!settings) return kit::Fail(settings.error());
  std::string chosen(kit::TrimSpace(settings->Dir));
  kit::Result<DownloadDir> candidate = chosen.empty() ? defaultDir(ctx) : DownloadDir{chosen, "", true};
  if (!candidate) return candidate;
  auto prepared = prepareDir(std::move(*candidate));
  if (!prepared) return prepared;
  // Taken only after the storage and disk work; any earlier failure leaves the previous dir_ in
  // place.
  std::lock_guard lk(mu_);
  dir_ = prepared->path();
  return prepared;
}

kit::Result<std::string> Service::refreshDir(const kit::Context& ctx) {
  auto dir = refreshFolder(ctx);
  if (!dir) return kit::Fail(dir.error());
  return dir->path();
}

kit::Result<DownloadSettings> Service::Settings(const kit::Context& ctx) {
  auto row = repo_->Settings(ctx);
  if (!row) return kit::Fail(row.error());
  auto def = prepareDefault(ctx);
  if (!def) return kit::Fail(def.error());
  auto dir = refreshDir(ctx);
  if (!dir) return kit::Fail(dir.error());
  return DownloadSettings{row->Concurrency, std::move(*dir), std::move(*def), row->UpdatedAt};
}

// The folder is prepared before the row is written, so an unusable one leaves the stored settings
// as they were. A blank dir is stored blank, which keeps following the default. An error from the
// closing Settings call comes after the row is already saved.
kit::Result<DownloadSettings> Service::SaveSettings(const kit::Context& ctx, int64_t concurrency,
                                                    std::string_view dir) {
  if (concurrency < kMinConcurrency || concurrency > kMaxConcurrency) {
    return kit::Failf(kit::ErrorKind::kInvalid, "concurrency must be {}-{}", kMinConcurrency, kMaxConcurrency);
  }
  std::string stored(kit::TrimSpace(dir));
  if (!stored.empty()) {
    auto prepared = prepareDir(DownloadDir{stored, "", true});
    if (!prepared) return kit::Fail(prepared.error());
    stored = prepared->path();
  }
  store::DouyinDownloadSettings row{concurrency, stored, kit::Now().UTC()};
  if (auto st = repo_->SaveSettings(ctx, row); !st) return kit::Fail(st.error());
  bump();
  return Settings(ctx);
}

// wake_ remembers the signal, since a notify with nobody waiting would be lost. Calls made while
// it is still set return at once, so several merge into one wake.
void Service::bump() {
  {
    std::lock_guard lk(wake_mu_);
    if (wake_) return;
    wake_ = true;
  }
  wake_cv_.notify_one();
}

kit::Status Service::openAbs(const std::string& path) {
  auto abs = absPath(path);
  if (!abs) {
    kit::Log("abs download path {}: {}", path, abs.error());
    return kit::Fail(kit::Wrap(abs.error(), "abs download path {}", path));
  }
  return open_path_(*abs);
}

}  // namespace app::douyin

namespace app::douyin {

// final_ and part_ are full paths, while the file itself is made relative to dir.root. For root
// "/w", sub "downloads" and rel "p/1.jpg", part_ is "/w/downloads/p/1.jpg.part" and the temporary
// name "1.jpg.part". The result of CreateFD tests true on failure, and file_ is replaced only on
// success.
kit::Status PartFile::Create(const DownloadDir& dir, std::string_view rel) {
  final_ = kit::JoinPath(dir.path(), rel);
  part_ = final_ + ".part";
  internal::platform::WriteOptions opts;
  opts.mode = dir.fileMode();
  opts.temp_name = kit::BaseName(rel) + ".part";
  internal::platform::PendingFile made;
  if (auto f = internal::platform::PendingFile::CreateFD(dir.root, dir.below(rel), opts, made)) {
    return kit::Fail(internal::platform::WriteError(f, part_));
  }
  file_ = std::move(made);
  return {};
}

// As in Create, a result that tests false means success. The failed step picks the message:
// placing the file names both paths, writing it reports a close error. Everything else, including
// a placement that failed with EXDEV, goes through WriteError.
kit::Status PartFile::Commit(std::string_view what) {
  auto f = file_.CommitFD();
  if (!f) return {};
  if (f.step == internal::platform::WriteFailure::kPlace && f.err != EXDEV) {
    return kit::Failf("rename {}: rename {} {}: {}", what, part_, final_, std::strerror(f.err));
  }
  if (f.step == internal::platform::WriteFailure::kWrite) {
    return kit::Failf("close {}: close {}: {}", what, part_, std::strerror(f.err));
  }
  return kit::Fail(kit::Wrap(internal::platform::WriteError(f, part_), "rename {}", what));
}

}  // namespace app::douyin
