// File-system steps shared by the attachment code: folders made with every
// missing parent, absolute and link-resolved paths. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "harness/workspace/fsutil.h"
#include "kit/error.h"

namespace harness::chatfile {

// Folders with their parents, and absolute paths: the workspace's own.
using harness::workspace::AbsPath;
using harness::workspace::MkdirAll;
// The path with every link resolved; it must exist.
kit::Result<std::string> RealPath(const std::string& path);

}  // namespace harness::chatfile
