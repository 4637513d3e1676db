/*
 * Answers HTTP requests with the content of a regular file or of a memory buffer, including
 * conditional and range requests. ServeFile opens the path and hands the File to Serve, which
 * evaluates the preconditions and picks a content type; SendRanges then chooses the status and
 * ranges, and SendBody reads and sends. ServeContent joins at SendRanges with a reader over its
 * buffer. Headers wait in PendingHeaders until the answer is decided, so a returned error means
 * that nothing has been put on the exchange yet.
 */
#include "internal/fileserver/fileserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <map>

#include "internal/platform/beneath.h"
#include "internal/platform/syserror.h"
#include "kit/id.h"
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

// Maps errno to the error values callers can test for. ELOOP means a refused link only when links
// were not to be followed; otherwise it stays an ordinary path error.
kit::Error OpenError(std::string_view path, int err, bool no_follow) {
  if (err == ELOOP && no_follow) return kit::Wrap(ErrLink, "open {}", path);
  if (err == EXDEV) return kit::Wrap(ErrOutside, "open {}", path);
  if (err == ENOTDIR) {
    // A file where a folder was expected: the path names nothing.
    return kit::Error(platform::PathError("open", path, err).message(), {platform::ErrNotExist});
  }
  return platform::PathError("open", path, err);
}

struct EntityTag {
  bool weak = false;
  std::string opaque;  // with its quotes
};

// The entity tags of an If-Match / If-None-Match value; star set for "*".
std::vector<EntityTag> ParseTags(std::string_view v, bool& star) {
  // Reading stops at the first malformed tag, but tags before it still count. For example W/"a",
  // "b" gives a weak "a" and a strong "b", while "a", b gives just "a".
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
    // The search starts at 1 to skip the opening quote.
    size_t end = v.find('"', 1);
    if (end == std::string_view::npos) break;
    // The quotes stay in, because Serve builds its own tag with quotes and the two are compared as
    // text.
    t.opaque = std::string(v.substr(0, end + 1));
    v.remove_prefix(end + 1);
    out.push_back(std::move(t));
  }
  return out;
}

bool StrongMatch(const EntityTag& a, const EntityTag& b) { return !a.weak && !b.weak && a.opaque == b.opaque; }
bool WeakMatch(const EntityTag& a, const EntityTag& b) { return a.opaque == b.opaque; }

// kNone means the header is absent or unusable, so the next rule decides. kFalse means the
// condition failed, which for the two "none match" and "modified since" checks is the case where
// the client's copy is current.
enum class Cond { kNone, kTrue, kFalse };

struct Validators {
  std::optional<EntityTag> etag;
  std::optional<int64_t> mod_sec;  // none for a file without a time
};

// A star passes even when the file has no tag, while a list of tags then fails. The strong
// comparison means a weak tag from the client never passes.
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
  // Both sides are whole seconds, so a file changed within the very second named still passes.
  return *v.mod_sec <= *t ? Cond::kTrue : Cond::kFalse;
}

// Weak comparison suffices here: W/"a" from the client matches the file's "a".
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
  // An equal or later date from the client counts as unchanged.
  return *v.mod_sec <= *t ? Cond::kFalse : Cond::kTrue;
}

// kFalse makes Serve ignore the Range header and send the whole content, so a client never joins a
// piece of a new file to an old copy. An unreadable date therefore gives kFalse here, not kNone as
// in the other date checks.
Cond IfRange(const httpx::Request& req, const Validators& v) {
  if (!ReadMethod(req)) return Cond::kNone;
  auto h = req.HeaderValue("If-Range");
  if (!h) return Cond::kNone;
  std::string_view s = kit::TrimSpace(*h);
  // A leading quote or W/ tells an entity tag from a date. A weak tag is recognised only to fail
  // the strong comparison.
  if (kit::HasPrefix(s, "\"") || kit::HasPrefix(s, "W/")) {
    bool star;
    auto tags = ParseTags(s, star);
    return tags.size() == 1 && v.etag && StrongMatch(tags[0], *v.etag) ? Cond::kTrue : Cond::kFalse;
  }
  if (!v.mod_sec) return Cond::kFalse;
  auto t = ParseHTTPDate(s);
  // The date must be equal, not merely later, because it stands in for an exact version of the
  // file.
  return t && *t == *v.mod_sec ? Cond::kTrue : Cond::kFalse;
}

// Parameters and case are dropped before comparing, so "Text/HTML; charset=utf-8" is judged as
// "text/html".
bool Scriptable(std::string_view content_type) {
  std::string media = kit::AsciiLower(kit::TrimSpace(content_type.substr(0, content_type.find(';'))));
  return media == "text/html" || media == "application/xhtml+xml" || media == "image/svg+xml" ||
         media == "text/xml" || media == "application/xml" || kit::HasSuffix(media, "+xml");
}

}  // namespace

// ---- File ----

File::File(File&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), size_(other.size_), mod_time_ns_(other.mod_time_ns_) {
  // Leaves the source without a descriptor, so its destructor does not close the one just handed
  // over.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten without this close. The
    // self-assignment test above keeps it from closing the one about to be taken.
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

// Uses pread, so the descriptor's file position is neither used nor moved. The result is shorter
// than n only at end of file; after an error, bytes already read are discarded.
kit::Result<std::string> File::ReadAt(uint64_t offset, size_t n) const {
  std::string out;
  int err = 0;
  // Filled by the reads themselves, never zeroed first.
  out.resize_and_overwrite(n, [&](char* p, size_t cap) {
    size_t got = 0;
    while (got < cap) {
      ssize_t r = ::pread(fd_, p + got, cap - got, off_t(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        err = errno;
        break;
      }
      if (r == 0) break;
      got += size_t(r);
    }
    // The returned count becomes the string's length, cutting off the part that was not filled.
    return got;
  });
  if (err != 0) return kit::Fail(platform::PathError("read", path_, err));
  return out;
}

// Expects the size recorded by Open. Bytes appended since then are left out, while a shorter file
// is an error.
kit::Result<std::string> File::ReadAll() const {
  auto data = ReadAt(0, size_);
  if (!data) return data;
  if (data->size() != size_) return kit::Failf("read {}: file shrank while being read", path_);
  return data;
}

kit::Result<File> Open(const std::string& path, const Options& opts) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, since the file type is
  // checked only after opening. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (opts.no_follow ? O_NOFOLLOW : 0);
  int fd = -1;
  if (opts.within.empty()) {
    fd = ::open(path.c_str(), flags);
    if (fd < 0) return kit::Fail(OpenError(path, errno, opts.no_follow));
  } else {
    std::string root = kit::CleanPath(opts.within);
    std::string clean = kit::CleanPath(path);
    // This test is on the text of the paths alone; an absolute and a relative path cannot be
    // compared that way and are refused. Links are left to the open beneath the root.
    if ((root[0] == '/') != (clean[0] == '/') || !kit::PathWithin(root, clean)) {
      return kit::Fail(kit::Wrap(ErrOutside, "open {}", path));
    }
    // With root "/srv/www", the path "/srv/www/a.txt" gives "a.txt". The root "/" already ends in
    // its slash, so only one character is dropped there.
    std::string rel = clean == root ? "" : clean.substr(root == "/" ? 1 : root.size() + 1);
    // Reads come from this descriptor, so what is checked is what is served.
    fd = platform::OpenBeneathFD(root, rel, flags);
    if (fd < 0) {
      // Saved first because the access call below may overwrite errno.
      int err = errno;
      // A missing root reads as the root's own error.
      if (err == ENOENT && ::access(root.c_str(), F_OK) != 0) return kit::Fail(OpenError(root, err, false));
      return kit::Fail(OpenError(path, err, opts.no_follow));
    }
  }
  File f;
  // From here the File owns the descriptor, so the error returns below close it.
  f.fd_ = fd;
  f.path_ = path;
  struct stat st {};
  // Asks the descriptor rather than the path, so type, size and time belong to the file that will
  // be read.
  if (::fstat(fd, &st) != 0) return kit::Fail(platform::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return kit::Fail(kit::Wrap(ErrNotRegular, "open {}", path));
  f.size_ = uint64_t(st.st_size);
  f.mod_time_ns_ = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return f;
}

// ---- serving ----

namespace {

// Reads up to n bytes from offset of the content answered; fewer only at
// its end.
using ReadFn = std::function<kit::Result<std::string>(uint64_t offset, size_t n)>;

// One piece of an answer's body: literal text (the part headers of a
// multipart answer) or a range of the content.
struct Segment {
  // A segment carries either text or a range; the other one stays empty, and SendBody and
  // BodyLength rely on an empty one adding nothing.
  std::string text;
  ByteRange range;
};

// The body of an answer over the given ranges of a content of this size:
// the one range as is, several as multipart/byteranges (RFC 9110 14.6).
// Sets the content type to the multipart one where there are several.
std::vector<Segment> BodySegments(const std::vector<ByteRange>& ranges, uint64_t size, std::string& ctype) {
  std::vector<Segment> out;
  // The whole content of a 200 answer also comes this way, as the single range {0, size}.
  if (ranges.size() == 1) {
    out.push_back({"", ranges[0]});
    return out;
  }
  // Fifteen random bytes give 30 hex digits, which makes it very unlikely that the content holds
  // the boundary.
  std::string boundary = kit::HexEncode(kit::RandomBytes(15));
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    // Content-Range names the last byte inclusively, so a range of start 0 and length 5 reads 0-4.
    // The line break before each later boundary ends the previous part and is not part of its
    // content.
    out.push_back({fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                               i == 0 ? "" : "\r\n", boundary, r.start, r.start + r.length - 1, size, ctype),
                   {}});
    out.push_back({"", r});
  }
  out.push_back({fmt::format("\r\n--{}--\r\n", boundary), {}});
  // Assigned last, because the part headers above still need the content's own type.
  ctype = "multipart/byteranges; boundary=" + boundary;
  return out;
}

// This sum is announced as the stream's length, so it must equal what SendBody writes, part
// headers included.
uint64_t BodyLength(const std::vector<Segment>& body) {
  uint64_t n = 0;
  for (const auto& s : body) n += s.text.size() + s.range.length;
  return n;
}

const kit::Error kShrank("file shrank while being served");

// Reads exactly n bytes from start; a short read means the file shrank.
kit::Result<std::string> ReadRange(const ReadFn& read, std::string_view what, uint64_t start, size_t n) {
  auto data = read(start, n);
  if (!data) return data;
  if (data->size() != n) return kit::Fail(kit::Wrap(kShrank, "read {}", what));
  return data;
}

// Sends the body. Up to buffer_limit bytes are read first and answered
// whole; a larger body is streamed with its length, chunk by chunk from the
// content, the first chunk read before anything is sent so that an
// unreadable file can still be answered with an error. A failure after the
// headers went out is logged and cuts the connection.
kit::Status SendBody(httpx::Exchange& ex, httpx::Code status, const std::string& ctype,
                     const std::vector<Segment>& body, const ReadFn& read, std::string_view what,
                     const Options& opts, const std::function<void()>& apply) {
  const uint64_t total = BodyLength(body);
  // A HEAD answer gets the same headers, status and length as a GET, but the content is not read.
  if (ex.req.method == "HEAD") {
    apply();
    ex.SetHeader("Content-Type", ctype);
    ex.SetStatus(status);
    ex.StartStream(total);
    return {};
  }
  // Reads must all succeed before apply runs, which leaves the caller free to answer a failure
  // itself.
  if (total <= opts.buffer_limit) {
    std::string out;
    out.reserve(size_t(total));
    for (const auto& s : body) {
      out += s.text;
      if (s.range.length == 0) continue;
      auto data = ReadRange(read, what, s.range.start, size_t(s.range.length));
      if (!data) return kit::Fail(data.error());
      out += *data;
    }
    apply();
    ex.Data(status, ctype, out);
    return {};
  }

  // A chunk size of zero would never advance the send loop, so at least one byte is read at a
  // time.
  const size_t chunk = std::max<size_t>(opts.chunk_size, 1);
  // The first piece of content, read before the answer starts.
  std::optional<std::string> first;
  // Skips leading text: in a multipart answer the first segment is a part header and the content
  // begins in the second.
  for (const auto& s : body) {
    if (s.range.length == 0) continue;
    auto data = ReadRange(read, what, s.range.start, size_t(std::min<uint64_t>(chunk, s.range.length)));
    if (!data) return kit::Fail(data.error());
    first = std::move(*data);
    break;
  }
  apply();
  ex.SetHeader("Content-Type", ctype);
  ex.SetStatus(status);
  if (!ex.StartStream(total)) return {};
  for (const auto& s : body) {
    if (!s.text.empty() && !ex.Flush(s.text)) return {};  // the client went away
    uint64_t sent = 0;
    while (sent < s.range.length) {
      std::string buf;
      // The piece read in advance belongs to the first range with content and has the size this
      // pass would have read, so it simply takes the place of that read.
      if (first) {
        buf = std::move(*first);
        first.reset();
      } else {
        // With chunk 4, a range of 10 bytes goes out as 4, 4 and 2.
        auto next = ReadRange(read, what, s.range.start + sent, size_t(std::min<uint64_t>(chunk, s.range.length - sent)));
        if (!next) {
          kit::Log("serve {}: {}", what, next.error());
          // The length is already announced, so the missing bytes cannot be turned into an error
          // answer. Success is returned because the exchange has been dealt with.
          ex.BreakStream();
          return {};
        }
        buf = std::move(*next);
      }
      // Taken before the buffer is moved away.
      const size_t n = buf.size();
      if (!ex.FlushOwned(std::move(buf))) return {};
      sent += n;
    }
  }
  return {};
}

// Answers a Range request over a content of this size, after the caller's
// preconditions: 416 for ranges that miss the content, 206 with the one
// range or a multipart answer of several, else 200 with the whole.
kit::Status SendRanges(httpx::Exchange& ex, std::string ctype, uint64_t size, bool range_allowed, const ReadFn& read,
                       std::string_view what, const Options& opts,
                       const std::function<void(std::string_view, std::string)>& set,
                       const std::function<void()>& apply) {
  set("Accept-Ranges", "bytes");
  // The default answer is the whole content, used whenever the Range header is absent, ignored or
  // not allowed.
  std::vector<ByteRange> ranges{{0, size}};
  httpx::Code status = httpx::Code::kOk;
  auto range = ex.req.HeaderValue("Range");
  // Empty content has no byte to select, so Range is ignored and a plain 200 goes out.
  if (range && size > 0 && range_allowed) {
    auto parsed = ParseRanges(*range, size);
    // An empty list means well-formed ranges that all miss the content, while nullopt means a
    // header to ignore.
    if (parsed && parsed->empty()) {
      set("Content-Range", fmt::format("bytes */{}", size));
      apply();
      ex.Data(httpx::Code::kRangeNotSatisfiable, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      return {};
    }
    if (parsed) {
      status = httpx::Code::kPartialContent;
      ranges = std::move(*parsed);
      // With several ranges, each part carries its own Content-Range instead.
      if (ranges.size() == 1) {
        set("Content-Range",
            fmt::format("bytes {}-{}/{}", ranges[0].start, ranges[0].start + ranges[0].length - 1, size));
      }
    }
  }
  auto body = BodySegments(ranges, size, ctype);
  return SendBody(ex, status, ctype, body, read, what, opts, apply);
}

// Answer headers collected until the answer is certain, so that a failure
// leaves the exchange untouched for the caller's error answer.
struct PendingHeaders {
  std::vector<httpx::Header> list;
  void Set(std::string_view name, std::string value) {
    // A later value replaces an earlier one whatever the case of the name, so a caller's "etag"
    // gives way to the "ETag" that Serve sets.
    for (auto& h : list) {
      if (kit::AsciiEqualFold(h.name, name)) {
        h.value = std::move(value);
        return;
      }
    }
    list.push_back({std::string(name), std::move(value)});
  }
  void Apply(httpx::Exchange& ex) {
    for (auto& h : list) ex.SetHeader(h.name, std::move(h.value));
    list.clear();
  }
};

}  // namespace

// Looks for ".." as a whole segment between slashes or backslashes. "/a/../b" and "/a\.." are
// caught, while "/a..b" passes.
bool ContainsDotDot(std::string_view url_path) {
  if (url_path.find("..") == std::string_view::npos) return false;
  while (!url_path.empty()) {
    size_t k = url_path.find_first_of("/\\");
    if (url_path.substr(0, k) == "..") return true;
    if (k == std::string_view::npos) break;
    url_path.remove_prefix(k + 1);
  }
  return false;
}

// True means the 400 answer has already been given and the caller must stop.
bool RefuseDotDot(httpx::Exchange& ex) {
  if (!ContainsDotDot(ex.req.path)) return false;
  ex.SetHeader("X-Content-Type-Options", "nosniff");
  ex.Data(httpx::Code::kBadRequest, "text/plain; charset=utf-8", "invalid URL path\n");
  return true;
}

kit::Status Serve(httpx::Exchange& ex, const File& file, std::string_view name, const Options& opts) {
  // ServeFile has checked this too, but Serve can be called directly with an open File.
  if (RefuseDotDot(ex)) return {};
  const uint64_t size = file.size();
  Validators v;
  // A modification time of exactly zero is taken as unknown; no Last-Modified is sent and the date
  // conditions do not apply.
  if (file.mod_time_ns() != 0) {
    int64_t ns = file.mod_time_ns();
    // Rounds down on both sides of the epoch: 1999999999 ns gives 1, and -1 ns gives -1, where
    // plain division would give 0.
    v.mod_sec = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  }
  // Time in nanoseconds and size, both in hex: time 16 and size 255 give "10-ff". Changing either
  // one changes the tag.
  if (opts.etag) v.etag = EntityTag{false, fmt::format("\"{:x}-{:x}\"", file.mod_time_ns(), size)};

  PendingHeaders headers;
  auto set = [&headers](std::string_view name, std::string value) { headers.Set(name, std::move(value)); };
  auto apply = [&ex, &headers] { headers.Apply(ex); };
  // The caller's headers go in first, so values computed below replace them where names coincide.
  for (const auto& h : opts.headers) set(h.name, h.value);
  if (v.etag) set("ETag", v.etag->opaque);
  auto empty_answer = [&](httpx::Code status) {
    apply();
    ex.SetStatus(status);
    ex.Write("");
  };

  // Preconditions, in the order HTTP gives them.
  Cond c = IfMatch(ex.req, v);
  // If-Unmodified-Since counts only when If-Match is absent.
  if (c == Cond::kNone) c = IfUnmodifiedSince(ex.req, v);
  if (c == Cond::kFalse) {
    empty_answer(httpx::Code::kPreconditionFailed);
    return {};
  }
  bool not_modified = false;
  switch (IfNoneMatch(ex.req, v)) {
    case Cond::kFalse:
      // For methods other than GET and HEAD a matching tag is a failed precondition, as 304
      // answers only reads.
      if (!ReadMethod(ex.req)) {
        empty_answer(httpx::Code::kPreconditionFailed);
        return {};
      }
      not_modified = true;
      break;
    case Cond::kNone:
      // The date is consulted only without If-None-Match, whose tags can tell apart changes within
      // one second.
      not_modified = IfModifiedSince(ex.req, v) == Cond::kFalse;
      break;
    case Cond::kTrue:
      break;
  }
  if (not_modified) {
    // A 304 carries the validators, not the representation's metadata; the
    // time only when there is no entity tag.
    if (!v.etag && v.mod_sec) set("Last-Modified", FormatHTTPDate(*v.mod_sec));
    empty_answer(httpx::Code::kNotModified);
    return {};
  }
  if (v.mod_sec) set("Last-Modified", FormatHTTPDate(*v.mod_sec));

  std::string ctype = opts.content_type;
  // The caller's type wins, then the extension, and the content is sniffed only when both give
  // nothing.
  if (ctype.empty()) ctype = TypeByExtension(name);
  if (ctype.empty()) {
    auto head = file.ReadAt(0, 512);
    if (!head) return kit::Fail(head.error());
    ctype = kit::DetectContentType(*head);
  }
  // Runs after the type is settled, so a sniffed HTML file is covered as well. It replaces any
  // policy among the caller's headers.
  if (opts.sandbox_scriptable && Scriptable(ctype)) set("Content-Security-Policy", "sandbox");

  ReadFn read = [&file](uint64_t offset, size_t n) { return file.ReadAt(offset, n); };
  // A missing If-Range gives kNone and leaves ranges allowed; only a failed one forbids them.
  return SendRanges(ex, ctype, size, IfRange(ex.req, v) != Cond::kFalse, read, file.path(), opts, set, apply);
}

void ServeContent(httpx::Exchange& ex, std::string_view content_type, std::string_view data, const Options& opts) {
  PendingHeaders headers;
  auto set = [&headers](std::string_view name, std::string value) { headers.Set(name, std::move(value)); };
  auto apply = [&ex, &headers] { headers.Apply(ex); };
  for (const auto& h : opts.headers) set(h.name, h.value);
  ReadFn read = [data](uint64_t offset, size_t n) -> kit::Result<std::string> {
    // Guards substr, which throws when the offset lies beyond the end.
    if (offset >= data.size()) return std::string();
    return std::string(data.substr(size_t(offset), n));
  };
  // Held in memory already: answered whole rather than streamed.
  Options buffered = opts;
  // With no limit, a GET always takes the buffered path. Ranges handed on lie within the data, so
  // the reads come back full and the status below carries nothing to act on.
  buffered.buffer_limit = std::numeric_limits<size_t>::max();
  (void)SendRanges(ex, std::string(content_type), data.size(), true, read, "content", buffered, set, apply);
}

kit::Status ServeFile(httpx::Exchange& ex, const std::string& path, const Options& opts) {
  // Refused before the file is opened.
  if (RefuseDotDot(ex)) return {};
  // The File lives until Serve returns, which covers the whole transfer, and then closes its
  // descriptor.
  auto f = Open(path, opts);
  if (!f) return kit::Fail(f.error());
  return Serve(ex, *f, path, opts);
}

// ---- ranges, types, dates ----

std::optional<std::vector<ByteRange>> ParseRanges(std::string_view spec, uint64_t size) {
  // Three outcomes: nullopt for a header to ignore, an empty list when every range misses the
  // content, otherwise the ranges in the order given.
  if (!kit::HasPrefix(spec, "bytes=")) return std::nullopt;
  spec.remove_prefix(6);
  // Digits only, so signs and inner spaces are refused. A number too large for 64 bits also fails
  // and makes the whole header ignored.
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
    // Empty list elements are allowed, as in "bytes=0-1,,3-4".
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
      // For size 10, "-3" gives start 7 and length 3, and "-20" is cut to the whole content.
      if (n > size) n = size;
      out.push_back({size - n, n});
      continue;
    }
    uint64_t s;
    if (!num(a, s)) return std::nullopt;
    // The default end serves open ranges: for size 10, "4-" gives start 4 and length 6.
    uint64_t e = size == 0 ? 0 : size - 1;
    // A reversed range such as "5-2" spoils the whole header, not just its own element.
    if (!b.empty() && (!num(b, e) || e < s)) return std::nullopt;
    // A range starting past the end is dropped, and matters only if no other range remains.
    if (s >= size) {
      no_overlap = true;
      continue;
    }
    // For size 10, "8-20" becomes start 8 and length 2.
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
    // For size 10, "0-5,5-9" adds up to 6 + 5 = 11 and is ignored, while "0-4,5-9" adds up to
    // exactly 10 and is kept.
    if (total > size) return std::nullopt;
  }
  return out;
}

std::string TypeByExtension(std::string_view name) {
  // The keys are lower case with their dot, matching the lookup below; a new entry must keep that
  // form.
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
  // Only the last path element counts, so the dot in "a.d/README" is not taken for an extension.
  std::string base = kit::BaseName(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  // The text from the last dot decides: "LOGO.PNG" is looked up as ".png". An unlisted extension
  // gives an empty string, which makes Serve sniff the content.
  auto it = kTypes.find(kit::AsciiLower(base.substr(dot)));
  return it == kTypes.end() ? "" : it->second;
}

}  // namespace internal::fileserver
