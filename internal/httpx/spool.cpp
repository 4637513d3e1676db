/*
 * Collects request bodies in memory and writes them in blocks to temporary files, with a locked
 * table that finds the spool belonging to a key. A caller appends data, flushes the last partial
 * block and then releases the file. The table's atomic count lets lookups skip the lock while
 * nothing is tracked.
 */
#include "internal/httpx/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/platform/writefile.h"
#include "kit/log.h"

namespace internal::httpx::detail {

BodySpool::~BodySpool() {
  if (fd_ >= 0) ::close(fd_);
}

bool BodySpool::Append(const char* data, size_t n) {
  if (fd_ < 0 && !Open()) return false;
  pending_.append(data, n);
  return pending_.size() < kBlock || Flush();
}

bool BodySpool::Flush() {
  if (int err = internal::platform::WriteAll(fd_, pending_); err != 0) {
    kit::Log("http server: write request body: {}", std::strerror(err));
    return false;
  }
  size_ += pending_.size();
  pending_.clear();
  return true;
}

// Does not flush: bytes still pending are missing from the file and its size. Clearing fd_ keeps
// the destructor from closing the descriptor handed over.
std::shared_ptr<BodyFile> BodySpool::Release() {
  auto file = std::make_shared<BodyFile>(fd_, size_);
  fd_ = -1;
  size_ = 0;
  return file;
}

// The name is unlinked once the file is open, so the system frees the space when the last
// descriptor closes.
bool BodySpool::Open() {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/request-body-XXXXXX";
  fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd_ < 0) {
    kit::Log("http server: create request body file: {}", std::strerror(errno));
    return false;
  }
  ::unlink(tmpl.c_str());
  pending_.reserve(kBlock);
  return true;
}

SpoolTable& SpoolTable::Get() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static SpoolTable* table = new SpoolTable;
  return *table;
}

void SpoolTable::Track(const void* key) {
  kit::MutexLock lk(mu_);
  spools_[key] = std::make_shared<BodySpool>();
  count_.store(spools_.size(), std::memory_order_relaxed);
}

std::shared_ptr<BodySpool> SpoolTable::Find(const void* key) {
  if (count_.load(std::memory_order_relaxed) == 0) return nullptr;
  kit::MutexLock lk(mu_);
  auto it = spools_.find(key);
  return it == spools_.end() ? nullptr : it->second;
}

std::shared_ptr<BodySpool> SpoolTable::Take(const void* key) {
  if (count_.load(std::memory_order_relaxed) == 0) return nullptr;
  kit::MutexLock lk(mu_);
  auto it = spools_.find(key);
  if (it == spools_.end()) return nullptr;
  auto spool = std::move(it->second);
  spools_.erase(it);
  count_.store(spools_.size(), std::memory_order_relaxed);
  return spool;
}

}  // namespace internal::httpx::detail
