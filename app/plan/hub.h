// The change hub of the plan service: each live subscriber gets a queue of up
// to 64 changes of plan items; a publisher never waits, and a change that
// does not fit a subscriber's queue is dropped for that subscriber alone,
// with one log line. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kit/hub.h"

namespace app::plan {

struct Change {
  std::string Type;    // "created", "updated" or "deleted"
  std::string ItemID;
};

// {"type":...,"item_id":...}
std::string ChangeJSON(const Change& c);

using ChangeQueue = kit::HubQueue<Change>;

class Hub {
 public:
  using Cancel = kit::Hub<Change>::Cancel;

  Hub();
  std::pair<std::shared_ptr<ChangeQueue>, Cancel> Subscribe() { return hub_.Subscribe(); }
  void Publish(std::string_view type, std::string_view item_id);
  size_t Subscribers() const { return hub_.Subscribers(); }

 private:
  kit::Hub<Change> hub_;
};

}  // namespace app::plan
