// The change hub of the kanban service: every live subscriber gets a queue of
// up to 64 changes; a publisher never waits, and a change that does not fit a
// subscriber's queue is dropped for that subscriber alone, with one log line.
// Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kit/hub.h"

namespace app::kanban {

// One change: "created", "updated", "deleted" or "moved" with the board's
// id, or "catalog" with an empty board id for a change of the category tree.
struct Change {
  std::string Type;
  std::string BoardID;
};

// {"type":...,"board_id":...}, compact, both keys always present.
std::string ChangeJSON(const Change& c);

using ChangeQueue = kit::HubQueue<Change>;

class Hub {
 public:
  using Cancel = kit::Hub<Change>::Cancel;

  Hub();
  std::pair<std::shared_ptr<ChangeQueue>, Cancel> Subscribe() { return hub_.Subscribe(); }
  void Publish(std::string_view type, std::string_view board_id);
  size_t Subscribers() const { return hub_.Subscribers(); }

 private:
  kit::Hub<Change> hub_;
};

}  // namespace app::kanban
