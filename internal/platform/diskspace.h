// The state of the disk under a folder: whether it takes writes at all, and
// whether it is full. System calls only; safe from any thread.
#pragma once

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

}  // namespace internal::platform
