/*
 * Fetches the bytes of one uploaded form part, cut at the caller's limit, whether the form holds
 * it in memory or in a temporary file. Failures come back as a PartError, whose flag tells a
 * failed open from a failed read.
 */
#include "harness/handler/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/syserror.h"

namespace harness::handler {

namespace httpx = internal::httpx;
namespace platform = internal::platform;

const kit::Error ErrMissingFile("no such file");

std::expected<std::string, PartError> ReadPart(const httpx::FilePart& part, size_t limit) {
  if (part.in_memory()) {
    auto data = part.Read();
    if (!data) return std::unexpected(PartError{false, data.error()});
    if (data->size() > limit) data->resize(limit);
    return std::move(*data);
  }
  std::string path = part.temp_path();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PartError{true, platform::PathError("open", path, errno)});
  // Sized to the smaller of the two: limit 10 and size 4 read 4 bytes.
  std::string out(std::min(limit, part.size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      kit::Error err = platform::PathError("read", path, errno);
      ::close(fd);
      return std::unexpected(PartError{false, err});
    }
    // The file ended early; the resize below drops the unfilled tail.
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace harness::handler
