#include "cmd/server/routes.h"

#include "app/handler/handler.h"
#include "harness/handler/handler.h"
#include "internal/shopauth/handler/handler.h"

namespace cmd::server {

internal::router::Tables RouteTables(const Services& s) {
  return {
      .agent = harness::handler::APIRoutes(s.agent_handler),
      .app = app::handler::APIRoutes(s.app_handler),
      .shop = internal::shopauth::handler::APIRoutes(s.shop_handler),
      .not_found = harness::handler::NotFound,
  };
}

}  // namespace cmd::server
