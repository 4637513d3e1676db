#include <filesystem>

#include "app/localpath/localpath.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/shop_adapters.h"
#include "harness/settings/service.h"
#include "internal/shopauth/handler/handler.h"
#include "internal/shopauth/service.h"

namespace cmd::server {

AccountServices ComposeAccount(const internal::config::Config& cfg, const StorageServices& s) {
  AccountServices a;
  // The password goes to the account service under an XOR only: say so
  // once when nothing else protects it on the way.
  if (auto warning = internal::shopauth::InsecureBaseWarning(cfg.NodeAPIBase)) kit::Log("warning: {}", *warning);
  // 46. The account service, with the login token sealed in the data folder.
  a.shop = Must(internal::shopauth::Service::NewService(cfg), "create shop auth");
  // 47. Its HTTP handler; then the hosted models become the preset models.
  a.shop_handler = Must(internal::shopauth::handler::Handler::NewHandler(
                            a.shop, (std::filesystem::path(cfg.DataDir) / "updates").string(),
                            [](const std::string& path) { return app::localpath::OpenDetached(path); }),
                        "create shop auth handler");
  a.shop_handler->SetMode(cfg.GinMode);
  s.model_settings->SetPresetSource(std::make_shared<ShopPresetSource>(a.shop));
  return a;
}

}  // namespace cmd::server
