// Write locks of records by key (a page id, a workspace path): an operation
// that reads a record, works, and writes it back holds the record's lock for
// the whole span, so a write of the same record meanwhile cannot be lost
// under the older state written back. A key's entry lives only while some
// operation holds or awaits it, so the set does not grow with the records.
// Safe from any thread. Lock order: a service's own lock is taken before a
// record lock, never while one is held.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kit/mutex.h"

namespace kit {

class RecordLocks {
 public:
  // Holds the record's lock until it ends.
  class Held {
   public:
    Held(Held&& other) noexcept : set_(other.set_), key_(std::move(other.key_)) { other.set_ = nullptr; }
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class RecordLocks;
    Held(RecordLocks* set, std::string key) : set_(set), key_(std::move(key)) {}
    RecordLocks* set_;
    std::string key_;
  };

  RecordLocks() = default;
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;

  // Blocks until the record's lock is free, then holds it.
  [[nodiscard]] Held Lock(std::string_view key);

 private:
  struct Entry {
    Mutex mu;
    int users = 0;  // holders and waiters; guarded by RecordLocks::mu_
  };
  void release(const std::string& key);

  Mutex mu_;  // guards entries_ and each entry's users
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_ GUARDED_BY(mu_);
};

}  // namespace kit
