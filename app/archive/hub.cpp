// The change hub.
#include "app/archive/hub.h"

#include "kit/json.h"
#include "kit/log.h"

namespace app::archive {

std::string ChangeJSON(const Change& c) {
  kit::OrderedJSON j;
  j["type"] = c.Type;
  j["entry_id"] = c.EntryID;
  return kit::Dump(j);
}

// The callback given to the inner hub logs a dropped change by its type and entry id.
Hub::Hub() : hub_([](const Change& c) { kit::Log("archive live drop: {} {}", c.Type, c.EntryID); }) {}

void Hub::Publish(std::string_view type, std::string_view entry_id) {
  // The change owns its strings, so the caller's buffers may go afterwards.
  hub_.Publish(Change{std::string(type), std::string(entry_id)});
}

}  // namespace app::archive
