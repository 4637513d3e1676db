/*
 * Asks the system whether a folder takes writes and whether its disk is short of room, and
 * remembers the second answer in a probe. The probe shares a due time and the last answer between
 * threads as atomics.
 */
#include "internal/platform/diskspace.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace internal::platform {

int FolderWritable(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return 0;
  return errno;
}

bool DiskFull(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return false;
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize < kDiskFullBelow;
}

namespace {

int64_t Nanos(DiskFullProbe::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

DiskFullProbe::DiskFullProbe(const std::string& path, Clock::duration max_age)
    : DiskFullProbe([path] { return DiskFull(path); }, max_age) {}

// Members are initialized in declaration order and full_ calls ask_, so ask_ must stay declared
// before it.
DiskFullProbe::DiskFullProbe(std::function<bool()> ask, Clock::duration max_age, Clock::time_point now)
    : ask_(std::move(ask)),
      max_age_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(max_age).count()),
      due_ns_(Nanos(now) + max_age_ns_),
      full_(ask_()) {}

bool DiskFullProbe::Full(Clock::time_point now) {
  const int64_t at = Nanos(now);
  int64_t due = due_ns_.load(std::memory_order_relaxed);
  // The thread that wins the exchange asks; the losers return the remembered answer. With a max
  // age of 250 ms, a call at 600 ms moves the due time to 850.
  if (at >= due && due_ns_.compare_exchange_strong(due, at + max_age_ns_, std::memory_order_relaxed)) {
    full_.store(ask_(), std::memory_order_relaxed);
  }
  return full_.load(std::memory_order_relaxed);
}

}  // namespace internal::platform
