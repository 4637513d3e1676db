#include "app/douyin/service.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/douyin/detail.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::douyin {

namespace {

kit::Result<std::string> prepareDir(std::string_view path) {
  auto abs = absPath(path);
  if (!abs) {
    kit::Log("abs downloads dir {}: {}", path, abs.error());
    return kit::Fail(kit::Wrap(abs.error(), "abs downloads dir {}", path));
  }
  std::error_code ec;
  std::filesystem::create_directories(*abs, ec);
  if (ec) {
    // A file in the way reports itself below as "not a directory".
    struct stat st{};
    if (::stat(abs->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      return kit::Failf("mkdir downloads {}: {}", *abs, ec.message());
    }
    return kit::Failf("mkdir downloads {}: {}", *abs, std::strerror(ENOTDIR));
  }
  struct stat st{};
  if (::stat(abs->c_str(), &st) != 0) {
    std::string cause = std::strerror(errno);
    kit::Log("stat downloads dir {}: {}", *abs, cause);
    return kit::Failf("stat downloads dir {}: {}", *abs, cause);
  }
  if (!S_ISDIR(st.st_mode)) return kit::Failf("download dir is not a directory: {}", *abs);
  return *abs;
}

}  // namespace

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
  if (auto dir = s->refreshDir(kit::Context::Background()); !dir) {
    kit::Log("refresh douyin download dir: {}", dir.error());
  }
  return s;
}

std::string Service::Dir() const {
  std::lock_guard lk(mu_);
  return dir_;
}

kit::Result<std::string> Service::defaultDir(const kit::Context& ctx) {
  if (workspace_root_) {
    auto root = workspace_root_(ctx);
    if (!root) return kit::Fail(root.error());
    std::string_view r = kit::TrimSpace(*root);
    if (!r.empty()) return kit::JoinPath(r, "downloads");
  }
  return fallback_dir_;
}

kit::Result<std::string> Service::prepareDefault(const kit::Context& ctx) {
  auto dir = defaultDir(ctx);
  if (!dir) return dir;
  return prepareDir(*dir);
}

kit::Result<std::string> Service::refreshDir(const kit::Context& ctx) {
  auto settings = repo_->Settings(ctx);
  if (!settings) return kit::Fail(settings.error());
  std::string candidate(kit::TrimSpace(settings->Dir));
  if (candidate.empty()) {
    auto dir = defaultDir(ctx);
    if (!dir) return dir;
    candidate = std::move(*dir);
  }
  auto prepared = prepareDir(candidate);
  if (!prepared) return prepared;
  std::lock_guard lk(mu_);
  dir_ = *prepared;
  return prepared;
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

kit::Result<DownloadSettings> Service::SaveSettings(const kit::Context& ctx, int64_t concurrency,
                                                    std::string_view dir) {
  if (concurrency < kMinConcurrency || concurrency > kMaxConcurrency) {
    return kit::Failf(kit::ErrorKind::kInvalid, "concurrency must be {}-{}", kMinConcurrency, kMaxConcurrency);
  }
  std::string stored(kit::TrimSpace(dir));
  if (!stored.empty()) {
    auto prepared = prepareDir(stored);
    if (!prepared) return kit::Fail(prepared.error());
    stored = std::move(*prepared);
  }
  store::DouyinDownloadSettings row{concurrency, stored, kit::Now().UTC()};
  if (auto st = repo_->SaveSettings(ctx, row); !st) return kit::Fail(st.error());
  bump();
  return Settings(ctx);
}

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

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!part_.empty() && !committed_) ::unlink(part_.c_str());
}

kit::Status PartFile::Create(const std::string& final_path) {
  final_ = final_path;
  part_ = final_path + ".part";
  fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    std::string cause = fmt::format("open {}: {}", part_, std::strerror(errno));
    part_.clear();
    return kit::Fail(cause);
  }
  return {};
}

kit::Status PartFile::Commit(std::string_view what) {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return kit::Failf("close {}: close {}: {}", what, part_, std::strerror(errno));
  if (::rename(part_.c_str(), final_.c_str()) != 0) {
    return kit::Failf("rename {}: rename {} {}: {}", what, part_, final_, std::strerror(errno));
  }
  committed_ = true;
  return {};
}

}  // namespace app::douyin
