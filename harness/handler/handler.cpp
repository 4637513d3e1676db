#include "harness/handler/handler.h"

#include "kit/log.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;

kit::Result<std::shared_ptr<Handler>> Handler::New(Deps deps) {
  if (!deps.runtime) return kit::Fail("runtime is required");
  if (!deps.bus) return kit::Fail("event bus is required");
  if (!deps.settings) return kit::Fail("settings service is required");
  if (!deps.general) return kit::Fail("general service is required");
  if (!deps.skills) return kit::Fail("skill service is required");
  if (!deps.experiences) return kit::Fail("experience service is required");
  if (!deps.rules) return kit::Fail("rule service is required");
  if (!deps.scheduled) return kit::Fail("scheduled task service is required");
  if (!deps.mcps) return kit::Fail("mcp manager is required");
  if (!deps.tools) return kit::Fail("tool service is required");
  if (!deps.history) return kit::Fail("history service is required");
  if (!deps.env) return kit::Fail("envinfo is required");
  if (!deps.agent_profiles) return kit::Fail("agent profile service is required");
  if (!deps.chat_files) return kit::Fail("chat file service is required");
  auto h = std::shared_ptr<Handler>(new Handler());
  h->started_at_ = std::chrono::steady_clock::now();
  h->deps_ = std::move(deps);
  return h;
}

kit::Status Handler::SetPreview(std::shared_ptr<preview::Store> store,
                                std::shared_ptr<persist::PreviewRepository> items) {
  if (!store) return kit::Fail("preview store is required");
  if (!items) return kit::Fail("preview catalog is required");
  preview_ = std::move(store);
  preview_items_ = std::move(items);
  return {};
}

void NotFound(Exchange& ex) {
  ex.JSON(404, kit::Dump(kit::JSON{{"error", "Not Found"}, {"path", ex.req.path}}));
}

void Handler::Health(Exchange& ex) {
  kit::JSON body = {
      {"status", "ok"},
      {"message", "服务已启动"},
      {"uptime", kit::SecondsSince(started_at_)},
      {"timestamp", kit::FormatStored(kit::Now())},
  };
  ex.JSON(200, kit::Dump(body));
}

}  // namespace harness::handler
