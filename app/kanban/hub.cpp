// The kanban change hub.
#include "app/kanban/hub.h"

#include "kit/json.h"
#include "kit/log.h"

namespace app::kanban {

// The ordered object keeps insertion order, so the type precedes the board id.
std::string ChangeJSON(const Change& c) {
  kit::OrderedJSON j;
  j["type"] = c.Type;
  j["board_id"] = c.BoardID;
  return kit::Dump(j);
}

Hub::Hub() : hub_([](const Change& c) { kit::Log("kanban live drop: {} {}", c.Type, c.BoardID); }) {}

// Both views are copied into strings, so the change does not depend on the caller's buffers.
void Hub::Publish(std::string_view type, std::string_view board_id) {
  hub_.Publish(Change{std::string(type), std::string(board_id)});
}

}  // namespace app::kanban
