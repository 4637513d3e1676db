/*
 * Reads a file's bytes and turns plain files into text. PlainFileText refuses some formats by
 * extension before opening anything, then reads through ReadFileBytes, refuses others by detected
 * content, and decodes what is left.
 */
#include "harness/tool/builtin/filetext.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "internal/doctext/doctext.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/path.h"
#include "kit/sniff.h"
#include "kit/text.h"

namespace harness::tool::builtin {

using internal::platform::PathError;

namespace {

// Takes the base name first, so a dot in a folder name doesn't count. "A.TAR.GZ" gives ".gz".
std::string Extension(const std::string& abs) {
  std::string base = kit::BaseName(abs);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return kit::AsciiLower(std::string_view(base).substr(dot));
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace

kit::Result<std::string> ReadFileBytes(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe; the type check
  // below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kit::Fail(PathError("open", path, errno));
  struct stat st;
  if (internal::platform::StatFD(fd, st) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return kit::Fail(PathError("stat", path, err));
  }
  // Folders pass on purpose: read then fails with the system's own "is a directory".
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kit::Failf("read {}: not a regular file", path);
  }
  std::string out;
  // The size is only a hint; the loop reads until read returns 0.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return kit::Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

kit::Result<std::string> PlainFileText(const std::string& abs) {
  std::string ext = Extension(abs);
  if (OneOf(ext, {".pdf", ".odt", ".docx", ".epub", ".pptx", ".xlsx", ".xlsm", ".xltx", ".xltm"})) {
    return kit::Fail(kit::Wrap(kit::Error("no document extractor in this build"), "extract {}", abs));
  }
  if (OneOf(ext, {".xls", ".xlt", ".xlsb"})) {
    return kit::Failf("unsupported file format {} (legacy Excel; no BIFF/XLSB reader)", abs);
  }
  kit::Result<std::string> data = ReadFileBytes(abs);
  if (!data) return kit::Fail(kit::Wrap(data.error(), "read {}", abs));
  std::string type = kit::DetectContentType(*data);
  // Drops parameters, so "text/plain; charset=utf-8" becomes "text/plain" and the exact
  // comparisons below work.
  if (size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  if (kit::HasPrefix(type, "image/") || kit::HasPrefix(type, "audio/") || kit::HasPrefix(type, "video/") ||
      type == "application/ogg") {
    return kit::Failf("unsupported file format {} ({})", abs, type);
  }
  // Reached when such content has a name without the extensions above, such as a zip called
  // data.bin.
  if (OneOf(type, {"application/pdf", "application/zip"})) {
    return kit::Failf(
        "unsupported file format {} ({}); use a supported extension such as .pdf .docx .xlsx .pptx .odt .epub", abs,
        type);
  }
  return internal::doctext::Bytes(*data);
}

}  // namespace harness::tool::builtin
