// Daily briefings, written only by agents: the briefing of the day the
// caller names, or the most recent one.
#include "app/briefing/service.h"
#include "app/handler/handler.h"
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

}  // namespace

void Handler::GetBriefing(Exchange& ex) {
  std::string day(kit::TrimSpace(ex.req.Query("day").value_or("")));
  auto b = day.empty() ? deps_.briefings->Latest(ex.req.ctx) : deps_.briefings->GetByDay(ex.req.ctx, day);
  if (!b) {
    fail(ex, statusForApp(b.error()), b.error());
    return;
  }
  reply(ex, briefingJSON(*b));
}

}  // namespace app::handler
