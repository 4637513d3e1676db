// Private to app/douyin: the words and helpers shared by the files of the
// Douyin pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/douyin/folder.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/writefile.h"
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

// Counts the bytes of one download's transfer and hands them on at most once
// a second (the first count at once), so that the queue can show a running
// download's progress without a write to storage or a lock per piece. The
// total is the sum of the declared lengths that are positive, -1 while there
// is none. Used by one worker at a time.
class ProgressMeter {
 public:
  using Publish = std::function<void(int64_t written, int64_t total)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProgressMeter(Publish publish, Clock clock = std::chrono::steady_clock::now);

  // A new pass over the download (a second fetch, a post written again):
  // the counts start from nothing.
  void Restart();
  // A file of the pass begins, declaring this length (-1 for none).
  void Begin(int64_t declared);
  // n more bytes were written.
  void Add(int64_t n);

 private:
  void offer();

  Publish publish_;
  Clock clock_;
  int64_t written_ = 0;
  int64_t total_ = -1;
  bool published_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// A file fetched under its final name followed by ".part" (mode 0600 while
// it is written), given its mode and renamed over the final name once
// complete. Made beneath the downloads folder without following a link; a
// link or FIFO at either name is replaced, never written through. Destroyed
// before Commit succeeded, it removes the partial file.
class PartFile {
 public:
  // Creates rel + ".part" below dir (what an earlier run left there goes);
  // the error is "open <part>: <cause>".
  kit::Status Create(const DownloadDir& dir, std::string_view rel);
  bool open() const { return file_.open(); }
  int fd() const { return file_.fd(); }
  // Closes and renames; errors "close <what>: ..." and "rename <what>: ...".
  kit::Status Commit(std::string_view what);

 private:
  internal::platform::PendingFile file_;
  std::string final_;
  std::string part_;
};

}  // namespace app::douyin
