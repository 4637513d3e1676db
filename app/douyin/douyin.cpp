/*
 * Composes the Douyin services: it checks what the caller handed in, then builds the pieces in the
 * order in which they need each other. One DownloadFolder serves both downloads and copies, one
 * media client serves downloads, analyses and copies, and the Gateway is built first because
 * downloads, copies and the account take it. The account comes last, made from the finished
 * Analyses and Gateway. Shared arguments are copied until their last use and moved there, so
 * reordering the constructions could hand a null pointer to one of them.
 */
#include "app/douyin/douyin.h"

#include <filesystem>
#include <utility>

#include "app/douyin/account.h"
#include "app/douyin/analyses.h"
#include "app/douyin/copies.h"
#include "app/douyin/detail.h"
#include "app/douyin/downloads.h"
#include "app/douyin/folder.h"
#include "app/douyin/gateway.h"
#include "kit/log.h"
#include "kit/text.h"

namespace app::douyin {

kit::Result<Services> New(std::shared_ptr<store::DouyinDownloadRepository> repo,
                          std::shared_ptr<store::DouyinAnalysisRepository> analyses,
                          std::shared_ptr<store::DouyinHotCacheRepository> hot_cache,
                          std::shared_ptr<internal::shopapi::Gateway> gateway, OpenPathFunc open_path,
                          std::string fallback_dir, WorkspaceRootFunc workspace_root,
                          internal::httpclient::MediaOptions media, std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("douyin download repository is required");
  if (!analyses) return kit::Fail("douyin analysis repository is required");
  if (!hot_cache) return kit::Fail("douyin hot cache repository is required");
  std::string_view trimmed = kit::TrimSpace(fallback_dir);
  if (trimmed.empty()) return kit::Fail("downloads dir is required");
  if (!open_path) return kit::Fail("open path is required");
  if (!clock) clock = kit::RealClock();
  auto abs = absPath(fallback_dir);
  if (!abs) {
    kit::Log("abs downloads dir {}: {}", fallback_dir, abs.error());
    return kit::Fail(kit::Wrap(abs.error(), "abs downloads dir {}", fallback_dir));
  }
  // The media cache lies beside the fallback folder, in the data folder.
  std::string media_root = (std::filesystem::path(*abs).parent_path() / "douyin-media").string();
  auto http = std::make_shared<const internal::httpclient::MediaClient>(std::move(media));
  // abs is given away here, so media_root has to be derived before: /data/downloads yields
  // /data/douyin-media.
  auto folder =
      std::make_shared<DownloadFolder>(repo, std::move(*abs), std::move(workspace_root), std::move(open_path));
  Services s;
  s.gateway = std::make_shared<Gateway>(std::move(hot_cache), std::move(gateway), clock);
  s.downloads = std::make_shared<Downloads>(repo, folder, s.gateway, http, clock);
  s.analyses = std::make_shared<Analyses>(std::move(analyses), std::move(media_root), http, clock);
  s.copies = std::make_shared<Copies>(std::move(repo), folder, s.gateway, http, std::move(clock));
  s.account = std::make_shared<Account>(s.analyses, s.gateway);
  // An unusable folder need not stop the start: Downloads resolves it again when listing,
  // enqueueing and fetching.
  if (auto dir = folder->RefreshPath(kit::Context::Background()); !dir) {
    kit::Log("refresh douyin download dir: {}", dir.error());
  }
  return s;
}

}  // namespace app::douyin
