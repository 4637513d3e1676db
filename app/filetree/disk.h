// Disk work that the two mirrored file trees do alike: a fixed error with
// its detail, and a stream copied into a new file. Functions only; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace app::filetree {

// "<fixed error>: <detail>", keeping the fixed error inside.
inline kit::Error wrapDetail(const kit::Error& fixed, std::string_view detail) {
  return kit::Error(fixed.message() + ": " + std::string(detail), {fixed});
}

// What copying a stream into a file came to.
struct StreamCopy {
  int64_t bytes = 0;          // written
  int write_errno = 0;        // a write failed with it; the copy stopped there
  bool read_failed = false;   // the stream went bad (also noted when a write failed)
};
// Copies body into the open file fd in blocks of 128 KiB until the stream
// ends, a write fails or the stream goes bad.
StreamCopy CopyStream(int fd, std::istream& body);

}  // namespace app::filetree
