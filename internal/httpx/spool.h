// Form bodies on their way to disk: the parser writes a large form body to
// a spool as it arrives, so that an upload does not sit in memory, and the
// request gets the spool's file. Not for use outside internal/httpx.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/httpx/request.h"
#include "kit/mutex.h"

namespace internal::httpx::detail {

// The file a form body is being written to. Writes are gathered into
// blocks; the file is unnamed from the start, so it goes with its
// descriptor whatever way the request ends. Used by one thread at a time.
class BodySpool {
 public:
  BodySpool() = default;
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  bool started() const { return fd_ >= 0; }
  uint64_t size() const { return size_ + pending_.size(); }
  bool Append(const char* data, size_t n);
  bool Flush();
  // Hands the file on; the spool is empty afterwards.
  std::shared_ptr<BodyFile> Release();

 private:
  static constexpr size_t kBlock = 1u << 20;
  bool Open();

  int fd_ = -1;
  uint64_t size_ = 0;
  std::string pending_;
};

// Spools of the form bodies being read, by the parser state of their
// connection. A connection's parser callbacks run one at a time, but
// different connections read on different threads; the table is safe for
// all of them.
class SpoolTable {
 public:
  static SpoolTable& Get();
  void Track(const void* key);
  std::shared_ptr<BodySpool> Find(const void* key);
  std::shared_ptr<BodySpool> Take(const void* key);

 private:
  kit::Mutex mu_;  // guards spools_
  std::unordered_map<const void*, std::shared_ptr<BodySpool>> spools_ GUARDED_BY(mu_);
  std::atomic<size_t> count_{0};
};

}  // namespace internal::httpx::detail
