/*
 * Copies a stream to a descriptor block by block, reporting write and read failures separately.
 */
#include "app/filetree/disk.h"

#include <array>

#include "internal/platform/writefile.h"

namespace app::filetree {

StreamCopy CopyStream(int fd, std::istream& body) {
  StreamCopy out;
  std::array<char, 128 * 1024> buf;
  while (true) {
    body.read(buf.data(), buf.size());
    std::streamsize n = body.gcount();
    if (int err = internal::platform::WriteAll(fd, buf.data(), static_cast<size_t>(n)); err != 0) {
      out.write_errno = err;
      out.read_failed = body.bad();
      return out;
    }
    out.bytes += n;
    if (body.bad()) {
      out.read_failed = true;
      return out;
    }
    // The n == 0 test stops a stream that has failed without reaching eof or going bad, which
    // would otherwise loop forever.
    if (body.eof() || n == 0) return out;
  }
}

}  // namespace app::filetree
