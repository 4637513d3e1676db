// Prepared empty databases. A store with many tables spends most of a first
// start making its schema statement by statement; its image, the file of
// the same database with every table empty, is written out in one piece
// instead, and the store's migrations then find their tables made. Stateless;
// safe from any thread.
#pragma once

#include <span>
#include <string>

#include "internal/platform/newfile.h"
#include "kit/error.h"

namespace internal::sqlite {

// Starts the database at path as image when there is none yet: neither the
// file nor its -wal. The image goes to a temporary file beside it, is synced,
// and is linked into place without replacing a file that appeared meanwhile;
// the folder is synced after, or by the caller where folder says so. Gives
// whether the image is now the database.
// It only saves time: where it cannot be written (an empty image, a folder
// that cannot be written, a file system without links) nothing is left
// behind, and the database is made as it always was.
bool WriteImageIfMissing(const std::string& path, std::span<const unsigned char> image,
                         internal::platform::FolderSync folder = internal::platform::FolderSync::kNow);

// The image of the database at path, which no other connection may have
// open: every row of its tables deleted (a virtual table's through its
// module), the file compacted and left in WAL mode. Changes the file.
kit::Result<std::string> MakeImage(const std::string& path);

}  // namespace internal::sqlite
