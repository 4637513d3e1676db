// Disk work that the two mirrored file trees do alike: failures logged once
// with their context, and a stream copied into a new file. Functions only;
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include "kit/error.h"
#include "kit/log.h"

namespace app::filetree {

// Logs "<context>: <cause>" and gives the same text as an error that keeps
// the cause inside.
template <typename... Args>
kit::Error logWrap(const kit::Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  kit::Error e = kit::Wrap(cause, f, std::forward<Args>(args)...);
  kit::LogLine(e.message());
  return e;
}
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
