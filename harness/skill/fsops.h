// File operations of the skill folders and the workspace copies. None of
// them follows a symbolic link: a link found in a walk is listed or
// removed as the link it is, and files are created with O_NOFOLLOW, since an
// agent can plant links in its own workspace. Folders are made 0755 and
// files 0644. Pure system calls; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace harness::skill::fsops {

enum class Kind { kMissing, kDir, kOther };

// What stands at path (lstat); errors other than ENOENT are returned.
kit::Result<Kind> Examine(const std::string& path);
// Every entry below dir that is not a folder, relative and '/'-separated,
// sorted by bytes. One readdir per folder; the entry type comes from d_type
// (lstat only when the file system does not give it).
kit::Result<std::vector<std::string>> ListFiles(const std::string& dir);
// Removes path and everything below it; a missing path is no error.
kit::Status RemoveTree(const std::string& path);
// Writes a whole file (0644) as a new file that takes the name, so a link
// or anything else there is replaced, never written through.
kit::Status WriteFile(const std::string& path, std::string_view data);

}  // namespace harness::skill::fsops
