// File-system steps under the workspace operations: absolute paths and
// link resolution that tolerates a missing tail (the platform's read face),
// joined names, and renames that never replace what is already there. Plain
// functions over the file system, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/disk.h"
#include "kit/error.h"

namespace harness::workspace {

// Absolute paths and link resolution are the platform's read face.
using internal::platform::AbsPath;
using internal::platform::ResolveLinks;

// dir joined with one name ("/" gets no second slash).
std::string ChildPath(const std::string& dir, std::string_view name);

// Renames from to to unless something exists at to. Gives 0 or the errno:
// EEXIST when to exists. On file systems that cannot refuse atomically the
// check and the rename are two steps.
int RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace harness::workspace
