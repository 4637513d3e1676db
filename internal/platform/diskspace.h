// The state of the disk under a folder: whether it takes writes at all, and
// whether it is full. System calls only; safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace internal::platform {

// Below this many bytes free for the user, a disk counts as full: a
// database needs room for its log and its index beside every change.
inline constexpr unsigned long long kDiskFullBelow = 1ull << 20;

// 0 when the folder at path may be written by this process; else the errno
// that says why not: EROFS for a read-only file system, EACCES when its
// permissions refuse (never for root), ENOENT when it is missing.
int FolderWritable(const std::string& path);

// Whether the file system that holds path has less than kDiskFullBelow
// bytes free for the user. False when it cannot be asked.
bool DiskFull(const std::string& path);

// DiskFull for one folder, asked of the system at most once per max_age and
// remembered in between. Asking sums the file system's free-space counters
// of every core under one lock of the kernel's, so a route that every
// request may call (the health check) asks through this instead: its answer
// is then at most max_age old. Safe from any thread; the first answer is
// taken when it is made.
class DiskFullProbe {
 public:
  using Clock = std::chrono::steady_clock;
  DiskFullProbe(const std::string& path, Clock::duration max_age);
  // ask stands in for the system's answer (tests).
  DiskFullProbe(std::function<bool()> ask, Clock::duration max_age, Clock::time_point now = Clock::now());

  bool Full(Clock::time_point now = Clock::now());

 private:
  const std::function<bool()> ask_;
  const int64_t max_age_ns_;
  // When the answer is next asked for, in nanoseconds of Clock; the thread
  // that moves it on asks, the others read the answer before it.
  std::atomic<int64_t> due_ns_;
  std::atomic<bool> full_;
};

}  // namespace internal::platform
