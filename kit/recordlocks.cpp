#include "kit/recordlocks.h"

namespace kit {

RecordLocks::Held::~Held() {
  if (set_ != nullptr) set_->release(key_);
}

RecordLocks::Held RecordLocks::Lock(std::string_view key) NO_THREAD_SAFETY_ANALYSIS {
  Entry* entry = nullptr;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(std::string(key), std::make_unique<Entry>()).first;
    entry = it->second.get();
    ++entry->users;
  }
  // The entry stays while users counts this caller, so it is safe to wait
  // on it outside the set's lock.
  entry->mu.Lock();
  return Held(this, std::string(key));
}

void RecordLocks::release(const std::string& key) NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second->mu.Unlock();
  if (--it->second->users == 0) entries_.erase(it);
}

}  // namespace kit
