// The change hub of the file library: live subscribers each get a queue of
// up to 64 changes; a publisher never waits, and a change that does not fit
// a subscriber's queue is dropped for that subscriber alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kit/hub.h"

namespace app::archive {

struct Change {
  std::string Type;     // "updated", "created" or "deleted"
  std::string EntryID;  // "" for "updated"
};

// {"type": ..., "entry_id": ...}
std::string ChangeJSON(const Change& c);

using ChangeQueue = kit::HubQueue<Change>;

class Hub {
 public:
  using Cancel = kit::Hub<Change>::Cancel;

  Hub();
  std::pair<std::shared_ptr<ChangeQueue>, Cancel> Subscribe() { return hub_.Subscribe(); }
  void Publish(std::string_view type, std::string_view entry_id);

 private:
  kit::Hub<Change> hub_;
};

}  // namespace app::archive
