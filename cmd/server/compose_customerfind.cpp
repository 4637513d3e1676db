// Step 55: customer finding, over the workspace database, the account
// service's platform call and the text AI, attached to the workspace
// handler. No run starts here; the shutdown stops a run that is going and
// waits for it before the stores close.
#include "app/customerfind/service.h"
#include "app/handler/handler.h"
#include "app/store/store.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/customerfind_adapters.h"
#include "internal/shopauth/service.h"
#include "kit/clock.h"

namespace cmd::server {

std::shared_ptr<app::customerfind::Service> ComposeCustomerFind(const Services& s, Closers& closers) {
  auto customer_find =
      Must(app::customerfind::Service::New(s.app_store->CustomerFind(), s.shop,
                                           std::make_shared<keywordPlanner>(s.text_ai),
                                           std::make_shared<commentInsight>(s.text_ai), s.clock),
           "create customer find");
  s.app_handler->SetCustomerFind(customer_find);
  closers.Add("", [customer_find]() -> kit::Status {
    customer_find->Shutdown();
    return {};
  });
  return customer_find;
}

}  // namespace cmd::server
