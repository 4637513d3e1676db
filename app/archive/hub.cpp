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

bool ChangeQueue::TryPush(Change c) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= kCapacity) return false;
    items_.push_back(std::move(c));
  }
  cv_.notify_one();
  return true;
}

std::optional<Change> ChangeQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Change c = std::move(items_.front());
  items_.pop_front();
  return c;
}

std::optional<Change> ChangeQueue::PopFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [this] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Change c = std::move(items_.front());
  items_.pop_front();
  return c;
}

void ChangeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ChangeQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::pair<std::shared_ptr<ChangeQueue>, Hub::Cancel> Hub::Subscribe() {
  auto q = std::make_shared<ChangeQueue>();
  {
    std::lock_guard lock(mu_);
    subs_.insert(q);
  }
  std::weak_ptr<ChangeQueue> weak = q;
  Cancel cancel = [this, weak] {
    std::shared_ptr<ChangeQueue> sq = weak.lock();
    if (!sq) return;
    {
      std::lock_guard lock(mu_);
      subs_.erase(sq);
    }
    sq->Close();
  };
  return {q, cancel};
}

void Hub::Publish(std::string_view type, std::string_view entry_id) {
  std::lock_guard lock(mu_);
  for (const auto& q : subs_) {
    if (!q->TryPush(Change{std::string(type), std::string(entry_id)})) {
      kit::Log("archive live drop: {} {}", type, entry_id);
    }
  }
}

}  // namespace app::archive
