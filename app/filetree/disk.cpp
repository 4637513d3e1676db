#include "app/filetree/disk.h"

#include <errno.h>
#include <unistd.h>

#include <array>

namespace app::filetree {

StreamCopy CopyStream(int fd, std::istream& body) {
  StreamCopy out;
  std::array<char, 128 * 1024> buf;
  while (true) {
    body.read(buf.data(), buf.size());
    std::streamsize n = body.gcount();
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) break;
      off += w;
    }
    if (off < n) {
      out.write_errno = errno;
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
