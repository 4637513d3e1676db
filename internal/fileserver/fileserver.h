// Serving files over HTTP as RFC 9110 has it: content type, length,
// modification time and entity tag, conditional requests, byte ranges (one,
// or several as multipart/byteranges) and HEAD. A file is opened once,
// optionally without leaving a folder or following a link at its last
// element, and every byte comes from that descriptor, chunk by chunk. Free
// functions are pure or use only their arguments; a File is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/exchange.h"
#include "kit/error.h"
#include "kit/httpdate.h"

namespace internal::fileserver {

// The opened path is not inside the folder it must stay in, through a link
// or otherwise.
extern const kit::Error ErrOutside;  // "path escapes its folder"
// The path names a folder or another thing that is not a regular file.
extern const kit::Error ErrNotRegular;  // "not a regular file"
// The last element is a link and the caller refused links there.
extern const kit::Error ErrLink;  // "is a symbolic link"
// A missing file (or a missing folder on its way) wraps the platform's
// internal::platform::ErrNotExist.

// Answers up to this size are read whole and sent; larger ones are streamed
// with their length, a chunk at a time, so a request holds about one chunk.
inline constexpr size_t kBufferLimit = 256u << 10;

struct Options {
  // When set, the file must lie inside this folder once links are resolved;
  // path must then lie inside it lexically too.
  std::string within;
  // Refuse a link at the last element of the path.
  bool no_follow = false;

  // The content type to answer; when empty it comes from the name's
  // extension, else from the first bytes of the file.
  std::string content_type;
  // Added to every answer of the file (200, 206, 304, 412, 416).
  std::vector<httpx::Header> headers;
  // Add "Content-Security-Policy: sandbox" when the content type is one a
  // browser would run script in (HTML, SVG, XML).
  bool sandbox_scriptable = false;
  // Send an entity tag made of the modification time and the size.
  bool etag = true;
  size_t buffer_limit = kBufferLimit;
  size_t chunk_size = 256u << 10;
};

// An opened regular file. Move-only; closes its descriptor when destroyed.
class File {
 public:
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // Modification time in nanoseconds since the Unix epoch.
  int64_t mod_time_ns() const { return mod_time_ns_; }
  // The whole content as it was when the file was opened (a file that
  // shrank meanwhile is an error).
  kit::Result<std::string> ReadAll() const;
  // Up to n bytes from offset; fewer only at the end of the file.
  kit::Result<std::string> ReadAt(uint64_t offset, size_t n) const;

 private:
  friend kit::Result<File> Open(const std::string& path, const Options& opts);
  File() = default;
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
  int64_t mod_time_ns_ = 0;
};

// Opens a regular file for reading with the containment and link rules of
// opts. Errors: ErrOutside, ErrLink, ErrNotRegular, or the operating
// system's ("open <path>: no such file or directory", wrapping ErrNotExist).
kit::Result<File> Open(const std::string& path, const Options& opts = {});

// Answers the request with the file. name (a path or file name) gives the
// content type by its extension. Fails, having answered nothing, when the
// file cannot be read before the first byte goes out; a read that fails
// later is logged and cuts the connection. Times compare at whole seconds.
// A request whose URL path has a ".." segment is answered 400 "invalid URL
// path" (RefuseDotDot).
kit::Status Serve(httpx::Exchange& ex, const File& file, std::string_view name, const Options& opts = {});

// Open and Serve in one; the error is Open's or Serve's. The URL path is
// checked before the file is opened.
kit::Status ServeFile(httpx::Exchange& ex, const std::string& path, const Options& opts = {});

// Content already in memory (embedded files) with the same range rules and
// HEAD, without validators; only opts.headers is used.
void ServeContent(httpx::Exchange& ex, std::string_view content_type, std::string_view data,
                  const Options& opts = {});

// Whether a URL path has a ".." element; "/" and "\" both separate.
bool ContainsDotDot(std::string_view url_path);
// Answers 400 with the plain text "invalid URL path" when the request's
// decoded path has a ".." element, and says whether it did.
bool RefuseDotDot(httpx::Exchange& ex);

// One satisfiable byte range of a representation.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Parses a Range header value ("bytes=0-99", "bytes=-500", "bytes=9500-",
// lists of them) against a size. nullopt: the value is malformed and the
// header is to be ignored. Empty: no range overlaps the content (416).
// Otherwise the satisfiable ranges in order, clipped to the size. Ranges
// that add up to more than the size are ignored as a whole (nullopt).
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view spec, uint64_t size);

// The content type for a file name by its extension, or "" when unknown.
std::string TypeByExtension(std::string_view name);

using kit::FormatHTTPDate;
using kit::ParseHTTPDate;

}  // namespace internal::fileserver
