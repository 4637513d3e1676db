#include <cstdlib>
#include <filesystem>

#include "app/archive/service.h"
#include "app/douyin/douyin.h"
#include "app/handler/handler.h"
#include "app/localpath/localpath.h"
#include "app/store/store.h"
#include "cmd/server/adapters.h"
#include "cmd/server/compose_groups.h"
#include "internal/httpclient/media.h"
#include "internal/shopauth/service.h"
#include "kit/clock.h"
#include "kit/text.h"

namespace cmd::server {

DouyinServices ComposeDouyin(const internal::config::Config& cfg, const Services& s) {
  DouyinServices d;
  // 48. The Douyin pieces: their stores in app.db, the account service as
  // its gateway, the downloads folder in the data folder as the last
  // fallback, the file library's workspace root as the default's parent.
  internal::httpclient::MediaOptions media;
  if (const char* base = std::getenv("DOUYIN_WEB_BASE")) media.referer = std::string(kit::TrimSpace(base));
  auto local_paths = s.local_paths;
  d.douyin = Must(app::douyin::New(
                      s.app_store->DouyinDownloads(), s.app_store->DouyinAnalyses(), s.app_store->DouyinHotCache(),
                      s.shop,
                      [local_paths](const std::string& path) { return local_paths->Open(path); },
                      (std::filesystem::path(cfg.DataDir) / "downloads").string(),
                      archiveRoot(s.archive),
                      std::move(media), s.clock),
                  "create douyin");
  s.app_handler->SetDouyin(d.douyin);
  return d;
}

}  // namespace cmd::server
