#include "internal/fileserver/fileserver.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>

#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/sniff.h"
#include "kit/text.h"

namespace internal::fileserver {

const kit::Error ErrOutside("path escapes its folder");
const kit::Error ErrNotRegular("not a regular file");
const kit::Error ErrLink("is a symbolic link");

namespace platform = internal::platform;

namespace {

kit::Error OpenError(std::string_view path, int err, bool no_follow) {
  if (err == ELOOP && no_follow) return kit::Wrap(ErrLink, "open {}", path);
  if (err == EXDEV) return kit::Wrap(ErrOutside, "open {}", path);
  if (err == ENOTDIR) {
    // A file where a folder was expected: the path names nothing.
    return kit::Error(platform::PathError("open", path, err).message(), {platform::ErrNotExist});
  }
  return platform::PathError("open", path, err);
}

// The target of /proc/self/fd/<fd>: where an opened descriptor lies.
std::optional<std::string> FDPath(int fd) {
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || size_t(n) >= buf.size()) return std::nullopt;
  buf.resize(size_t(n));
  return buf;
}

// Opens rel below the folder root without leaving it, links included.
// Returns the descriptor or -1 with errno set (EXDEV for an escape).
int OpenBeneath(int root, const std::string& rel, int flags) {
  struct open_how how {};
  how.flags = uint64_t(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return int(fd);
  // Kernels (or sandboxes) without openat2: open, then check where the
  // descriptor actually lies. Reads come from this descriptor, so what is
  // checked is what is served.
  int f = ::openat(root, rel.c_str(), flags);
  if (f < 0) return -1;
  auto at = FDPath(f);
  auto base = FDPath(root);
  if (!at || !base || !kit::PathWithin(*base, *at)) {
    ::close(f);
    errno = EXDEV;
    return -1;
  }
  return f;
}

struct EntityTag {
  bool weak = false;
  std::string opaque;  // with its quotes
};

// The entity tags of an If-Match / If-None-Match value; star set for "*".
std::vector<EntityTag> ParseTags(std::string_view v, bool& star) {
  std::vector<EntityTag> out;
  star = false;
  for (;;) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == ',')) v.remove_prefix(1);
    if (v.empty()) break;
    if (v.front() == '*') {
      star = true;
      v.remove_prefix(1);
      continue;
    }
    EntityTag t;
    if (kit::HasPrefix(v, "W/")) {
      t.weak = true;
      v.remove_prefix(2);
    }
    if (v.empty() || v.front() != '"') break;  // malformed: stop reading
    size_t end = v.find('"', 1);
    if (end == std::string_view::npos) break;
    t.opaque = std::string(v.substr(0, end + 1));
    v.remove_prefix(end + 1);
    out.push_back(std::move(t));
  }
  return out;
}

bool StrongMatch(const EntityTag& a, const EntityTag& b) { return !a.weak && !b.weak && a.opaque == b.opaque; }
bool WeakMatch(const EntityTag& a, const EntityTag& b) { return a.opaque == b.opaque; }

enum class Cond { kNone, kTrue, kFalse };

struct Validators {
  std::optional<EntityTag> etag;
  std::optional<int64_t> mod_sec;  // none for a file without a time
};

Cond IfMatch(const httpx::Request& req, const Validators& v) {
  auto h = req.HeaderValue("If-Match");
  if (!h) return Cond::kNone;
  bool star;
  auto tags = ParseTags(*h, star);
  if (star) return Cond::kTrue;
  if (!v.etag) return Cond::kFalse;
  for (const auto& t : tags) {
    if (StrongMatch(t, *v.etag)) return Cond::kTrue;
  }
  return Cond::kFalse;
}

Cond IfUnmodifiedSince(const httpx::Request& req, const Validators& v) {
  auto h = req.HeaderValue("If-Unmodified-Since");
  if (!h || !v.mod_sec) return Cond::kNone;
  auto t = ParseHTTPDate(*h);
  if (!t) return Cond::kNone;
  return *v.mod_sec <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond IfNoneMatch(const httpx::Request& req, const Validators& v) {
  auto h = req.HeaderValue("If-None-Match");
  if (!h) return Cond::kNone;
  bool star;
  auto tags = ParseTags(*h, star);
  if (star) return Cond::kFalse;
  if (!v.etag) return Cond::kTrue;
  for (const auto& t : tags) {
    if (WeakMatch(t, *v.etag)) return Cond::kFalse;
  }
  return Cond::kTrue;
}

bool ReadMethod(const httpx::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

Cond IfModifiedSince(const httpx::Request& req, const Validators& v) {
  if (!ReadMethod(req)) return Cond::kNone;
  auto h = req.HeaderValue("If-Modified-Since");
  if (!h || !v.mod_sec) return Cond::kNone;
  auto t = ParseHTTPDate(*h);
  if (!t) return Cond::kNone;
  return *v.mod_sec <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond IfRange(const httpx::Request& req, const Validators& v) {
  if (!ReadMethod(req)) return Cond::kNone;
  auto h = req.HeaderValue("If-Range");
  if (!h) return Cond::kNone;
  std::string_view s = kit::TrimSpace(*h);
  if (kit::HasPrefix(s, "\"") || kit::HasPrefix(s, "W/")) {
    bool star;
    auto tags = ParseTags(s, star);
    return tags.size() == 1 && v.etag && StrongMatch(tags[0], *v.etag) ? Cond::kTrue : Cond::kFalse;
  }
  if (!v.mod_sec) return Cond::kFalse;
  auto t = ParseHTTPDate(s);
  return t && *t == *v.mod_sec ? Cond::kTrue : Cond::kFalse;
}

bool Scriptable(std::string_view content_type) {
  std::string media = kit::AsciiLower(kit::TrimSpace(content_type.substr(0, content_type.find(';'))));
  return media == "text/html" || media == "application/xhtml+xml" || media == "image/svg+xml" ||
         media == "text/xml" || media == "application/xml" || kit::HasSuffix(media, "+xml");
}

}  // namespace

// ---- File ----

File::File(File&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), size_(other.size_), mod_time_ns_(other.mod_time_ns_) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    size_ = other.size_;
    mod_time_ns_ = other.mod_time_ns_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

kit::Result<std::string> File::ReadAt(uint64_t offset, size_t n) const {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, out.data() + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return kit::Fail(platform::PathError("read", path_, errno));
    if (r == 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

kit::Result<std::string> File::ReadAll() const {
  auto data = ReadAt(0, size_);
  if (!data) return data;
  if (data->size() != size_) return kit::Failf("read {}: file shrank while being read", path_);
  return data;
}

kit::Result<File> Open(const std::string& path, const Options& opts) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (opts.no_follow ? O_NOFOLLOW : 0);
  int fd = -1;
  if (opts.within.empty()) {
    fd = ::open(path.c_str(), flags);
    if (fd < 0) return kit::Fail(OpenError(path, errno, opts.no_follow));
  } else {
    std::string root = kit::CleanPath(opts.within);
    std::string clean = kit::CleanPath(path);
    if ((root[0] == '/') != (clean[0] == '/') || !kit::PathWithin(root, clean)) {
      return kit::Fail(kit::Wrap(ErrOutside, "open {}", path));
    }
    std::string rel = clean == root ? "." : clean.substr(root == "/" ? 1 : root.size() + 1);
    int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return kit::Fail(OpenError(root, errno, false));
    fd = OpenBeneath(dir, rel, flags);
    int err = errno;
    ::close(dir);
    if (fd < 0) return kit::Fail(OpenError(path, err, opts.no_follow));
  }
  File f;
  f.fd_ = fd;
  f.path_ = path;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kit::Fail(platform::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return kit::Fail(kit::Wrap(ErrNotRegular, "open {}", path));
  f.size_ = uint64_t(st.st_size);
  f.mod_time_ns_ = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return f;
}

// ---- serving ----

kit::Status Serve(httpx::Exchange& ex, const File& file, std::string_view name, const Options& opts) {
  const uint64_t size = file.size();
  Validators v;
  if (file.mod_time_ns() != 0) {
    int64_t ns = file.mod_time_ns();
    v.mod_sec = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  }
  if (opts.etag) v.etag = EntityTag{false, fmt::format("\"{:x}-{:x}\"", file.mod_time_ns(), size)};

  // Headers go on the exchange only once the answer is certain, so that a
  // failure leaves it untouched for the caller's error answer.
  std::vector<httpx::Header> headers;
  auto set = [&headers](std::string_view name, std::string value) {
    for (auto& h : headers) {
      if (kit::AsciiLower(h.name) == kit::AsciiLower(name)) {
        h.value = std::move(value);
        return;
      }
    }
    headers.push_back({std::string(name), std::move(value)});
  };
  auto apply = [&ex, &headers] {
    for (auto& h : headers) ex.SetHeader(h.name, std::move(h.value));
  };
  for (const auto& h : opts.headers) set(h.name, h.value);
  if (v.etag) set("ETag", v.etag->opaque);
  auto empty_answer = [&](int status) {
    apply();
    ex.SetStatus(status);
    ex.Write("");
  };

  // Preconditions, in the order HTTP gives them.
  Cond c = IfMatch(ex.req, v);
  if (c == Cond::kNone) c = IfUnmodifiedSince(ex.req, v);
  if (c == Cond::kFalse) {
    empty_answer(412);
    return {};
  }
  bool not_modified = false;
  switch (IfNoneMatch(ex.req, v)) {
    case Cond::kFalse:
      if (!ReadMethod(ex.req)) {
        empty_answer(412);
        return {};
      }
      not_modified = true;
      break;
    case Cond::kNone:
      not_modified = IfModifiedSince(ex.req, v) == Cond::kFalse;
      break;
    case Cond::kTrue:
      break;
  }
  if (not_modified) {
    // A 304 carries the validators, not the representation's metadata; the
    // time only when there is no entity tag.
    if (!v.etag && v.mod_sec) set("Last-Modified", FormatHTTPDate(*v.mod_sec));
    empty_answer(304);
    return {};
  }
  if (v.mod_sec) set("Last-Modified", FormatHTTPDate(*v.mod_sec));

  std::string ctype = opts.content_type;
  if (ctype.empty()) ctype = TypeByExtension(name);
  if (ctype.empty()) {
    auto head = file.ReadAt(0, 512);
    if (!head) return kit::Fail(head.error());
    ctype = kit::DetectContentType(*head);
  }
  if (opts.sandbox_scriptable && Scriptable(ctype)) set("Content-Security-Policy", "sandbox");
  set("Accept-Ranges", "bytes");

  int status = 200;
  uint64_t offset = 0, length = size;
  auto range = ex.req.HeaderValue("Range");
  if (range && size > 0 && IfRange(ex.req, v) != Cond::kFalse) {
    auto ranges = ParseRanges(*range, size);
    if (ranges && ranges->empty()) {
      set("Content-Range", fmt::format("bytes */{}", size));
      apply();
      ex.Data(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      return {};
    }
    // Several ranges are answered with the whole file.
    if (ranges && ranges->size() == 1) {
      status = 206;
      offset = (*ranges)[0].start;
      length = (*ranges)[0].length;
      set("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
    }
  }

  if (ex.req.method == "HEAD") {
    apply();
    ex.Data(status, ctype, "");
    return {};
  }
  if (length <= opts.buffer_limit) {
    auto data = file.ReadAt(offset, size_t(length));
    if (!data) return kit::Fail(data.error());
    if (data->size() != length) return kit::Failf("read {}: file shrank while being served", file.path());
    apply();
    ex.Data(status, ctype, *data);
    return {};
  }

  // Large answers go out in chunks. The first chunk is read before anything
  // is sent, so that an unreadable file can still be answered with an error.
  const size_t chunk = std::max<size_t>(opts.chunk_size, 1);
  auto first = file.ReadAt(offset, size_t(std::min<uint64_t>(chunk, length)));
  if (!first) return kit::Fail(first.error());
  if (first->empty()) return kit::Failf("read {}: file shrank while being served", file.path());
  set("Content-Type", ctype);
  apply();
  ex.SetStatus(status);
  if (!ex.StartStream()) return {};
  uint64_t sent = 0;
  std::string buf = std::move(*first);
  for (;;) {
    if (!ex.Flush(buf)) return {};  // the client went away
    sent += buf.size();
    if (sent >= length) return {};
    auto next = file.ReadAt(offset + sent, size_t(std::min<uint64_t>(chunk, length - sent)));
    if (!next) {
      kit::Log("serve {}: {}", file.path(), next.error());
      return {};
    }
    if (next->empty()) {
      kit::Log("serve {}: file shrank while being served", file.path());
      return {};
    }
    buf = std::move(*next);
  }
}

kit::Status ServeFile(httpx::Exchange& ex, const std::string& path, const Options& opts) {
  auto f = Open(path, opts);
  if (!f) return kit::Fail(f.error());
  return Serve(ex, *f, path, opts);
}

// ---- ranges, types, dates ----

std::optional<std::vector<ByteRange>> ParseRanges(std::string_view spec, uint64_t size) {
  if (!kit::HasPrefix(spec, "bytes=")) return std::nullopt;
  spec.remove_prefix(6);
  auto num = [](std::string_view s, uint64_t& v) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::vector<ByteRange> out;
  bool no_overlap = false;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view part = kit::TrimSpace(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = kit::TrimSpace(part.substr(0, dash)), b = kit::TrimSpace(part.substr(dash + 1));
    if (a.empty()) {
      // The last n bytes; a suffix of zero bytes selects nothing.
      uint64_t n;
      if (!num(b, n)) return std::nullopt;
      if (n == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      if (n > size) n = size;
      out.push_back({size - n, n});
      continue;
    }
    uint64_t s;
    if (!num(a, s)) return std::nullopt;
    uint64_t e = size == 0 ? 0 : size - 1;
    if (!b.empty() && (!num(b, e) || e < s)) return std::nullopt;
    if (s >= size) {
      no_overlap = true;
      continue;
    }
    if (e >= size) e = size - 1;
    out.push_back({s, e - s + 1});
  }
  if (out.empty()) {
    if (no_overlap) return std::vector<ByteRange>{};
    return std::nullopt;  // "bytes=" names no range at all
  }
  // Ranges that add up to more than the content are an amplification
  // attempt rather than a real need: the header is ignored.
  uint64_t total = 0;
  for (const auto& r : out) {
    total += r.length;
    if (total > size) return std::nullopt;
  }
  return out;
}

std::string TypeByExtension(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".xml", "text/xml; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  std::string base = kit::BaseName(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  auto it = kTypes.find(kit::AsciiLower(base.substr(dot)));
  return it == kTypes.end() ? "" : it->second;
}

}  // namespace internal::fileserver
