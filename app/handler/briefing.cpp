// Daily briefings, written only by agents: the briefing of the day the
// caller names, or the most recent one.
#include "app/briefing/service.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/view/view.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

class BriefingHandler {
 public:
  explicit BriefingHandler(std::shared_ptr<briefing::Service> briefings) : briefings_(std::move(briefings)) {}

  void GetBriefing(Exchange& ex);  // GET /briefings

 private:
  std::shared_ptr<briefing::Service> briefings_;
};

}  // namespace

void BriefingHandler::GetBriefing(Exchange& ex) {
  std::string day(kit::TrimSpace(ex.req.Query("day").value_or("")));
  auto b = day.empty() ? briefings_->Latest(ex.req.ctx) : briefings_->GetByDay(ex.req.ctx, day);
  if (!b) {
    fail(ex, b.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::Briefing>(*b));
}

internal::httpx::Routes BriefingRoutes(std::shared_ptr<briefing::Service> briefings) {
  using internal::httpx::Bind;
  auto h = std::make_shared<BriefingHandler>(briefings);
  return {
      {"GET", "/briefings", Bind(h, &BriefingHandler::GetBriefing)},
  };
}

}  // namespace app::handler
