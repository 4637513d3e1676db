// Step 55: customer finding, over the workspace database, the account
// service's platform call and the text AI, attached to the workspace
// handler. No run starts here; the shutdown stops a run that is going and
// waits for it before the stores close.
#include "app/customerfind/service.h"
#include "app/handler/handler.h"
#include "app/shopapi/gateway.h"
#include "app/store/store.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/customerfind_adapters.h"
#include "internal/shopauth/service.h"

namespace cmd::server {

std::shared_ptr<app::customerfind::Service> ComposeCustomerFind(const Services& s, Closers& closers) {
  auto gateway = std::make_shared<app::shopapi::CallFunc>(
      [shop = s.shop](const kit::Context& ctx, std::string_view method, std::string_view platform,
                      std::string_view action, const app::shopapi::Query& query, std::string_view body) {
        auto a = shop->Platform(ctx, method, platform, action, query, body);
        return app::shopapi::Reply{std::move(a.body), a.status, std::move(a.error)};
      });
  auto customer_find =
      Must(app::customerfind::Service::New(s.app_store->CustomerFind(), std::make_shared<platformCaller>(gateway),
                                           std::make_shared<keywordPlanner>(s.text_ai),
                                           std::make_shared<commentInsight>(s.text_ai)),
           "create customer find");
  s.app_handler->SetCustomerFind(customer_find);
  closers.Add("", [customer_find]() -> kit::Status {
    customer_find->Shutdown();
    return {};
  });
  return customer_find;
}

}  // namespace cmd::server
