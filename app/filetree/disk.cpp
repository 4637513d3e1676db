#include "app/filetree/disk.h"

#include <errno.h>
#include <unistd.h>

#include <array>

namespace app::filetree {

int WriteAll(int fd, const char* data, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, data + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    off += static_cast<size_t>(w);
  }
  return 0;
}

StreamCopy CopyStream(int fd, std::istream& body) {
  StreamCopy out;
  std::array<char, 128 * 1024> buf;
  while (true) {
    body.read(buf.data(), buf.size());
    std::streamsize n = body.gcount();
    if (int err = WriteAll(fd, buf.data(), static_cast<size_t>(n)); err != 0) {
      out.write_errno = err;
      out.read_failed = body.bad();
      return out;
    }
    out.bytes += n;
    if (body.bad()) {
      out.read_failed = true;
      return out;
    }
    if (body.eof() || n == 0) return out;
  }
}

}  // namespace app::filetree
