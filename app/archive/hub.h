// The change hub of the file library: live subscribers each get a queue of
// up to 64 changes; a publisher never waits, and a change that does not fit
// a subscriber's queue is dropped for that subscriber alone. All operations
// are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace app::archive {

struct Change {
  std::string Type;     // "updated", "created" or "deleted"
  std::string EntryID;  // "" for "updated"
};

// {"type": ..., "entry_id": ...}
std::string ChangeJSON(const Change& c);

// One subscriber's queue. The hub writes, the subscriber reads.
class ChangeQueue {
 public:
  static constexpr size_t kCapacity = 64;

  // False when the queue is full or closed.
  bool TryPush(Change c);
  // The next change; nothing once the queue is closed and drained, or when
  // the wait passes first (Ok() then stays true).
  std::optional<Change> Pop();
  std::optional<Change> PopFor(std::chrono::milliseconds wait);
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable cv_;
  std::deque<Change> items_;
  bool closed_ = false;
};

class Hub {
 public:
  using Cancel = std::function<void()>;

  std::pair<std::shared_ptr<ChangeQueue>, Cancel> Subscribe();
  void Publish(std::string_view type, std::string_view entry_id);

 private:
  std::mutex mu_;  // guards subs_
  std::set<std::shared_ptr<ChangeQueue>> subs_;
};

}  // namespace app::archive
