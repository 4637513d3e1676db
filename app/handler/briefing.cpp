// Daily briefings, written only by agents: the briefing of the day the
// caller names, or the most recent one.
#include "app/briefing/service.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

kit::OrderedJSON briefingItemJSON(const store::BriefingItem& it) {
  kit::OrderedJSON j;
  j["id"] = it.ID;
  j["briefing_id"] = it.BriefingID;
  j["body"] = it.Body;
  j["sort_order"] = it.SortOrder;
  j["created_at"] = formatTime(it.CreatedAt);
  return j;
}

kit::OrderedJSON briefingJSON(const store::Briefing& b) {
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& it : b.Items) items.push_back(briefingItemJSON(it));
  kit::OrderedJSON j;
  j["id"] = b.ID;
  j["day"] = b.Day;
  j["generated_at"] = formatTime(b.GeneratedAt);
  j["items"] = std::move(items);
  j["created_at"] = formatTime(b.CreatedAt);
  j["updated_at"] = formatTime(b.UpdatedAt);
  return j;
}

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
  reply(ex, briefingJSON(*b));
}

internal::httpx::Routes BriefingRoutes(std::shared_ptr<briefing::Service> briefings) {
  using internal::httpx::Bind;
  auto h = std::make_shared<BriefingHandler>(briefings);
  return {
      {"GET", "/briefings", Bind(h, &BriefingHandler::GetBriefing)},
  };
}

}  // namespace app::handler
