// Private to app/douyin: the words and helpers shared by the service's
// files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/httpclient/httpclient.h"
#include "kit/error.h"

namespace app::douyin {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";
inline constexpr std::string_view kCanceledText = "canceled";
inline constexpr std::string_view kInterruptedText = "interrupted by process restart";
inline constexpr std::string_view kKindVideo = "video";
inline constexpr std::string_view kKindImages = "images";
// The work id of a music track begins with it.
inline constexpr std::string_view kMusicPrefix = "m-";

// The path made absolute against the working directory, cleaned.
kit::Result<std::string> absPath(std::string_view path);

// A media address from outside that holds CR, LF or NUL, refused where it
// comes in with the field it came in: "<field>: invalid control character
// in URL" (internal::httpclient::ErrInvalidURL).
kit::Status checkMediaURL(std::string_view field, std::string_view url);

// "<first>; video_info: <lookup>", wrapping first.
kit::Error withLookup(const kit::Error& first, const kit::Error& lookup);
// The answer's Content-Length, or -1 when it declares none.
int64_t declaredLength(const internal::httpclient::ResponseHead& head);
// Writes every byte; the error is the system's text.
kit::Status writeAll(int fd, std::string_view data);

// A file fetched under its final name followed by ".part", renamed over the
// final name once complete. Destroyed before Commit succeeded, it removes
// the partial file.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Creates (truncates) final_path + ".part"; the error is the system's.
  kit::Status Create(const std::string& final_path);
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closes and renames; errors "close <what>: ..." and "rename <what>: ...".
  kit::Status Commit(std::string_view what);

 private:
  int fd_ = -1;
  std::string final_;
  std::string part_;
  bool committed_ = false;
};

}  // namespace app::douyin
