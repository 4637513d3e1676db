// The main-session search: past main conversations as the sessions source
// of SearchGlobal, read from the history service's paged search. It holds
// only the history service and is as thread-safe as that is.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "app/tool/global_search.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::history {
class Service;
}

namespace cmd::server {

class mainSessionSearch : public app::tool::GlobalSessions {
 public:
  explicit mainSessionSearch(std::shared_ptr<harness::history::Service> hist) : hist_(std::move(hist)) {}

  // Every stored main instance without a parent whose title, label or
  // messages match, most recently updated first. More matches than limit
  // fail with "search global session: matches <n> exceed limit <limit>".
  kit::Result<std::vector<app::tool::GlobalSession>> Search(const kit::Context& ctx, std::string_view query,
                                                            int limit) override;

 private:
  std::shared_ptr<harness::history::Service> hist_;
};

}  // namespace cmd::server
