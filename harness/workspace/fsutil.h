// File-system steps under the workspace operations: absolute paths, folders
// made with every missing parent, link resolution that tolerates a missing
// tail, and renames that never replace what is already there. Plain
// functions over the file system, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace harness::workspace {

// The path made absolute against the working folder, cleaned
// ("getwd: ..." when the working folder cannot be read).
kit::Result<std::string> AbsPath(std::string_view path);

// dir joined with one name ("/" gets no second slash).
std::string ChildPath(const std::string& dir, std::string_view name);

// Creates dir and its missing parents with permission bits 0755; a dir that
// exists as a folder (also through a link) is fine ("mkdir <dir>: ...").
kit::Status MkdirAll(const std::string& dir);

// The absolute path with every link resolved as far as the path exists: the
// real path of the deepest existing ancestor followed by the missing rest.
// A dangling link is followed to where it points, so that a file created
// through it is judged by where it would land.
kit::Result<std::string> ResolveLinks(std::string_view path);

// Renames from to to unless something exists at to. Gives 0 or the errno:
// EEXIST when to exists. On file systems that cannot refuse atomically the
// check and the rename are two steps.
int RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace harness::workspace
