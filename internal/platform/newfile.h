// A new file written whole or not at all, and never over one that is there.
// Stateless; safe from any thread.
#pragma once

#include <span>
#include <string>

namespace internal::platform {

// How a CreateNewFile ended, with the errno of a failure.
struct NewFile {
  enum Outcome { kMade, kExists, kCreateFailed, kWriteFailed } outcome = kMade;
  int err = 0;
};

// Whether CreateNewFile syncs the folder itself, or its caller does so
// (with SyncFolder) before anything comes to rest on the new name.
enum class FolderSync { kNow, kByCaller };

// Writes bytes to a temporary file beside path (mode 0600), syncs it and
// gives it the name without ever replacing a file (or link) that is there
// already (kExists), then syncs the folder so that the name survives a
// crash: WriteFileBeneath of writefile.h with Existing::kKeep. The
// temporary file is gone in every case. kCreateFailed: the temporary file
// or the name could not be made; kWriteFailed: writing or syncing failed.
NewFile CreateNewFile(const std::string& path, std::span<const unsigned char> bytes,
                      FolderSync folder = FolderSync::kNow);

// Flushes the entries of the folder dir ("" for the current one), so that a
// name made in it survives a crash. Best effort: a folder that cannot be
// opened is left as it is.
void SyncFolder(const std::string& dir);

}  // namespace internal::platform
