// Release files: the download of a release into the updates folder (checked
// names and addresses, a ".part" file renamed once its SHA-256 matches the
// release's checksum, progress at most every 200 ms), the staging of a
// server build under the one name the desktop shell reads, and the event
// framing of the manual download's stream. The download uses a plain HTTP
// client without account headers, cookies or time limit of its own, the
// file system and logging only, so a silent update may outlive the
// services that the shutdown closes. Safe from any thread; one download
// writes into a folder at a time (the account Handler's download flag).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shopauth/wire.h"
#include "kit/context.h"
#include "kit/error.h"

namespace internal::httpx {
class Exchange;
}

namespace internal::shopauth::handler {

// The progress callback: bytes received so far and the expected size.
using ProgressFunc = std::function<kit::Status(int64_t received, int64_t total)>;

// Downloads the release's file into dir and returns its path. The copy
// stops one byte beyond the expected size, and beyond the limit on any
// release file (kMaxReleaseBytes) when the size is larger or unknown, so
// that the digest check refuses a file that goes on.
kit::Result<std::string> downloadReleaseAsset(const kit::Context& ctx, const std::string& dir,
                                              const ProgressFunc& progress, const ReleaseAsset& release);
// Moves a downloaded file to the staged name in dir (mode 0700) and returns
// the staged path.
kit::Result<std::string> stagePendingCore(const std::string& path, const std::string& dir);

// One "data: {...}\n\n" event, flushed.
kit::Status writeReleaseSSE(httpx::Exchange& ex, std::string_view type, int64_t received, int64_t total,
                            std::string_view path, std::string_view error);

kit::Result<std::string> releaseFileName(std::string_view name);
std::string checksumValue(const std::optional<std::string>& value);
kit::Result<std::string> fileSHA256(const std::string& path);
// An absolute http or https URL, trimmed.
kit::Result<std::string> ParseHTTPURL(std::string_view text);

// The destination of a download with its progress reports.
class progressWriter {
 public:
  using Sink = std::function<kit::Result<size_t>(std::string_view)>;
  progressWriter(Sink dst, int64_t total, ProgressFunc emit)
      : dst_(std::move(dst)), total_(total), emit_(std::move(emit)) {}
  kit::Result<size_t> Write(std::string_view chunk);
  int64_t received() const { return received_; }

 private:
  Sink dst_;
  int64_t received_ = 0;
  int64_t total_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  ProgressFunc emit_;
};

}  // namespace internal::shopauth::handler
