/*
 * Looks at, lists, removes and writes the files of a folder tree, turning system errors into kit
 * errors. No state is kept between calls, so a result holds only for the moment it was taken.
 */
#include "harness/skill/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/beneath.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"

namespace harness::skill::fsops {

namespace platform = internal::platform;

// ENOTDIR counts as missing too: for "a/b" where "a" is a plain file, nothing can stand at the
// path.
kit::Result<Kind> Examine(const std::string& path) {
  struct stat st;
  if (internal::platform::Lstat(path, st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Kind::kMissing;
    return kit::Fail(platform::PathError("lstat", path, errno));
  }
  return S_ISDIR(st.st_mode) ? Kind::kDir : Kind::kOther;
}

namespace {

// Walks depth first. rel is empty at the top, so names there get no leading slash: "t", then
// "t/a.txt". After a failure out is partly filled, and ListFiles drops it.
kit::Status listFilesInto(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  auto listed = platform::ListFolder(dir);
  if (!listed) return kit::Fail(listed.error());
  for (const platform::FolderEntry& e : *listed) {
    std::string child = dir + "/" + e.name;
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    bool is_dir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (platform::Lstat(child, st) != 0) return kit::Fail(platform::PathError("lstat", child, errno));
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (auto st = listFilesInto(child, child_rel, out); !st) return st;
    } else {
      out.push_back(std::move(child_rel));
    }
  }
  return {};
}

}  // namespace

kit::Result<std::vector<std::string>> ListFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (auto st = listFilesInto(dir, "", out); !st) return kit::Fail(st.error());
  // Sorting whole paths after the walk matters: "a.txt" comes before "a/b", as '.' is less than
  // '/', while sorting folder by folder would put "a/b" first.
  std::sort(out.begin(), out.end());
  return out;
}

kit::Status RemoveTree(const std::string& path) { return platform::RemoveTree(path); }

kit::Status WriteFile(const std::string& path, std::string_view data) {
  platform::WriteOptions opts;
  opts.mode = platform::ProcessMode(0644);
  return platform::WriteFileAt(path, data, opts);
}

}  // namespace harness::skill::fsops
