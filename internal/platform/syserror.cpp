/*
 * Turns errno values into error objects with a uniform text, and reads whole files with errors in
 * that form. PathError and SyscallError both take their wording from ErrnoText and attach an
 * identity or a kind for the cases callers tell apart. ReadFile is ReadFileUpTo without a limit,
 * which opens through OpenRegular and so reads regular files only.
 */
#include "internal/platform/syserror.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/platform/writefile.h"

namespace internal::platform {

const kit::Error ErrNotExist("file does not exist");
const kit::Error ErrPermission("permission denied");

bool DiskFullErrno(int err) { return err == ENOSPC || err == EDQUOT; }

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // Lowers the first letter unless a second capital follows: "No such file or directory" becomes
  // "no such file or directory", while a text that starts with an acronym keeps it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

kit::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string message = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  if (err == ENOENT) return kit::Error(std::move(message), {ErrNotExist});
  if (err == EACCES) return kit::Error(std::move(message), {ErrPermission});
  if (DiskFullErrno(err)) return kit::Error::DiskFull(std::move(message));
  return kit::Error(std::move(message));
}

kit::Error SyscallError(std::string_view call, int err) {
  std::string message = fmt::format("{}: {}", call, ErrnoText(err));
  if (err == EACCES) return kit::Error(std::move(message), {ErrPermission});
  if (DiskFullErrno(err)) return kit::Error::DiskFull(std::move(message));
  return kit::Error(std::move(message));
}

kit::Result<std::string> ReadFile(const std::string& path) {
  return ReadFileUpTo(path, std::numeric_limits<size_t>::max());
}

kit::Result<std::string> ReadFileUpTo(const std::string& path, size_t limit) {
  auto opened = OpenRegular(path);
  if (!opened) return kit::Fail(opened.error());
  int fd = opened->release();
  struct stat st {};
  size_t hint = 16384;
  // The size is only a hint for the buffer. Some files, as under /proc, report 0 and still have
  // content, so the loop reads until end of file or the limit.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) hint = size_t(st.st_size);
  std::string data;
  data.reserve(std::min(hint, limit));
  char buf[16384];
  while (data.size() < limit) {
    // Reads straight into the string while it has spare capacity. Once full, it tries the stack
    // buffer, so a file of 100000 bytes that fills its reserve meets its end there without the
    // string growing first.
    size_t room = data.capacity() > data.size() ? data.capacity() - data.size() : sizeof buf;
    room = std::min(room, limit - data.size());
    const size_t at = data.size();
    bool direct = data.capacity() - at >= room;
    char* dst = buf;
    if (direct) {
      data.resize(at + room);
      dst = data.data() + at;
    } else {
      room = std::min(room, sizeof buf);
    }
    ssize_t n = ::read(fd, dst, room);
    // Cuts the string back to what was really read, before the error check, so that a retry after
    // EINTR starts again at the same offset.
    if (direct) data.resize(at + size_t(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return kit::Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    if (!direct) data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

}  // namespace internal::platform
