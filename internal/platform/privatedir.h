// Folders that only their owner may enter.
#pragma once

#include <string>

namespace internal::platform {

// Makes the folder at path with mode 0700, after its missing parents (made
// the usual way, so the umask decides their mode). An existing folder keeps
// its mode. Returns 0, or the errno of the step that failed: EEXIST when
// something other than a folder has the name, ENOTDIR when a parent is not
// a folder.
int MakePrivateDir(const std::string& path);

// The permission bits of the folder at path, or -1 when it cannot be read.
int FolderMode(const std::string& path);

}  // namespace internal::platform
