// The plan change hub.
#include "app/plan/hub.h"

#include "kit/json.h"
#include "kit/log.h"

namespace app::plan {

// Builds a change's JSON by inserting type before item_id, and copies the published views into an
// owning Change before the generic hub gets it.
std::string ChangeJSON(const Change& c) {
  kit::OrderedJSON j;
  j["type"] = c.Type;
  j["item_id"] = c.ItemID;
  return kit::Dump(j);
}

Hub::Hub() : hub_([](const Change& c) { kit::Log("plan live drop: {} {}", c.Type, c.ItemID); }) {}

void Hub::Publish(std::string_view type, std::string_view item_id) {
  hub_.Publish(Change{std::string(type), std::string(item_id)});
}

}  // namespace app::plan
