// File-system steps shared by the attachment code: folders made with every
// missing parent, absolute and link-resolved paths. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace harness::chatfile {

// Creates dir and its missing parents with permission bits 0755.
kit::Status MkdirAll(const std::string& dir);
// The path made absolute against the working folder, cleaned.
kit::Result<std::string> AbsPath(std::string_view path);
// The path with every link resolved; it must exist.
kit::Result<std::string> RealPath(const std::string& path);

}  // namespace harness::chatfile
