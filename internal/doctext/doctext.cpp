// FileText: the road by extension, the text road's read, sniff and
// decode, and the checks both roads share.
#include "internal/doctext/doctext.h"

#include <errno.h>
#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "internal/doctext/detail.h"
#include "internal/doctext/worker.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/text.h"

namespace internal::doctext {

namespace detail {

namespace {

// Compares exactly, so ext must come as Extension gives it: lower-cased and with its dot.
bool ExtensionIn(std::string_view ext, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set) {
    if (ext == v) return true;
  }
  return false;
}

// One libmagic handle per thread: handles are not safe to share.
class MagicHandle {
 public:
  // After a failure the cookie stays null. SniffContentType then returns "" and RejectNonText
  // makes that an error, so a thread without the database refuses files of the text road instead
  // of decoding them unchecked.
  MagicHandle() {
    cookie_ = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (cookie_ != nullptr && magic_load(cookie_, nullptr) != 0) {
      // The message belongs to the cookie, so it is read before the cookie is closed.
      kit::Log("load magic database: {}", magic_error(cookie_) ? magic_error(cookie_) : "unknown error");
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~MagicHandle() {
    if (cookie_ != nullptr) magic_close(cookie_);
  }
  magic_t get() const { return cookie_; }

 private:
  magic_t cookie_ = nullptr;
};

// Types that libmagic names otherwise than the MIME types they are.
struct MagicAlias {
  std::string_view type;
  std::string_view alias_of;
};
// TypeIs looks here once and follows no chains, so alias_of must name the final type. Both columns
// are compared with lower-cased names and must be lower case themselves.
constexpr MagicAlias kMagicAliases[] = {
    {"application/cdfv2", "application/x-cfb"},
    {"application/x-ole-storage", "application/x-cfb"},
    {"application/cdfv2-unknown", "application/x-cfb"},
    {"application/cdfv2-corrupt", "application/x-cfb"},
    {"application/vnd.ms-office", "application/x-cfb"},
    {"application/msword", "application/x-cfb"},
    {"application/vnd.ms-excel", "application/x-cfb"},
    {"application/vnd.ms-powerpoint", "application/x-cfb"},
    {"application/x-zip-compressed", "application/zip"},
    {"application/x-zip", "application/zip"},
    {"application/epub+zip", "application/zip"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/zip"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/zip"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "application/zip"},
    {"application/vnd.oasis.opendocument.text", "application/zip"},
    {"application/x-pdf", "application/pdf"},
};

// Matched through TypeIs, so an entry also covers its aliases: "application/x-cfb" refuses
// "application/cdfv2" and "application/x-ole-storage" too.
constexpr std::string_view kRefusedTypes[] = {
    "application/pdf",
    "application/zip",
    "application/epub+zip",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.oasis.opendocument.text",
    "application/msword",
    "application/x-cfb",
    "application/vnd.ms-excel",
    "application/vnd.ms-excel.sheet.binary.macroenabled.12",
    "application/vnd.ms-excel.sheet.macroenabled.12",
};

kit::Result<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the S_ISREG check below
  // then refuses it. Reads of a regular file are not changed by the flag.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kit::Fail(internal::platform::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is saved first.
    int err = errno;
    ::close(fd);
    return kit::Fail(internal::platform::PathError("stat", path, err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kit::Fail(internal::platform::PathError("read", path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kit::Failf("read {}: not a regular file", path);
  }
  std::string out;
  // The size is only a hint for the reservation. The loop reads until read returns 0, so a file
  // that grew, or that reports size 0 but has content, still comes in whole.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return kit::Fail(internal::platform::PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string Extension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = path.substr(dot);
  // The last dot may sit in a folder's name: "dir.v2/readme" gives ".v2/readme" here, which holds
  // a separator and so is no extension.
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) return "";
  return kit::AsciiLower(ext);
}

bool IsLegacySpreadsheet(std::string_view ext) { return ExtensionIn(ext, {".xls", ".xlt", ".xlsb"}); }

bool IsWorkbook(std::string_view ext) { return ExtensionIn(ext, {".xlsx", ".xlsm", ".xltx", ".xltm"}); }

bool IsDocument(std::string_view ext) {
  return ExtensionIn(ext, {".pdf", ".odt", ".docx", ".epub", ".pptx"}) || IsWorkbook(ext);
}

std::string SniffContentType(std::string_view data) {
  // Built on a thread's first call and kept until the thread ends, so the database is loaded once
  // per thread and not once per file.
  thread_local MagicHandle handle;
  if (handle.get() == nullptr) return "";
  const char* type = magic_buffer(handle.get(), data.data(), data.size());
  if (type == nullptr) return "";
  std::string out = kit::AsciiLower(type);
  if (size_t semi = out.find(';'); semi != std::string::npos) out.resize(semi);
  return std::string(kit::TrimSpace(out));
}

// The alias test runs one way: "application/x-zip" is "application/zip", but not the reverse.
// Parameters are cut from type only, so target must be given without them.
bool TypeIs(std::string_view type, std::string_view target) {
  std::string t = kit::AsciiLower(type);
  if (size_t semi = t.find(';'); semi != std::string::npos) t.resize(semi);
  std::string want = kit::AsciiLower(target);
  std::string_view bare = kit::TrimSpace(t);
  if (bare == want) return true;
  for (const auto& a : kMagicAliases) {
    if (a.type == bare && a.alias_of == want) return true;
  }
  return false;
}

kit::Status RejectNonText(const std::string& path, std::string_view type) {
  // An empty type means the sniffing failed. It has to be refused here, since it would match none
  // of the checks below and pass as text.
  if (type.empty()) return kit::Failf("detect mime for {}: result is nil", path);
  if (kit::HasPrefix(type, "image/") || kit::HasPrefix(type, "audio/") || kit::HasPrefix(type, "video/")) {
    return kit::Failf("unsupported file format {} ({})", path, type);
  }
  for (std::string_view refused : kRefusedTypes) {
    if (TypeIs(type, refused)) {
      return kit::Failf(
          "unsupported file format {} ({}); use a supported extension such as .pdf .docx .xlsx .pptx .odt .epub",
          path, type);
    }
  }
  return {};
}

// Only the test is made on trimmed text; what comes back keeps its outer white space.
kit::Result<std::string> RequireText(const std::string& path, std::string text) {
  if (kit::TrimSpace(text).empty()) return kit::Failf("no extractable text in {}", path);
  return text;
}

}  // namespace detail

kit::Result<std::string> FileText(const std::string& path) { return FileText(kit::Context::Background(), path); }

// The extension alone picks the road, before any file is opened here. Legacy workbooks are refused
// first, documents go to the worker, and the rest is read in this process. That is why a zip named
// "data.bin" reaches the sniffing step while a broken "corrupt.docx" fails in the worker.
kit::Result<std::string> FileText(const kit::Context& ctx, const std::string& path) {
  std::string ext = detail::Extension(path);
  if (detail::IsLegacySpreadsheet(ext)) {
    return kit::Failf("unsupported file format {} (legacy Excel; no BIFF/XLSB reader)", path);
  }
  if (detail::IsDocument(ext)) return ExtractInWorker(ctx, path);
  auto data = detail::ReadWholeFile(path);
  if (!data) {
    kit::Log("read {}: {}", path, data.error().message());
    return kit::Fail(kit::Wrap(data.error(), "read {}", path));
  }
  // The sniffing comes before Bytes, because a charset detector might find some reading even for
  // binary data.
  if (auto st = detail::RejectNonText(path, detail::SniffContentType(*data)); !st) return kit::Fail(st.error());
  return Bytes(*data);
}

}  // namespace internal::doctext
