// The media client: GETs of media addresses that come from outside input
// (videos, music, pictures, audio probes), with a fixed browser User-Agent
// and the Douyin home page as Referer, no cookies and no account headers,
// redirects followed over http and https only. Bodies stream into the
// caller's handler as they arrive and are never held whole. Immutable after
// construction; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/httpclient/httpclient.h"
#include "kit/context.h"
#include "kit/error.h"

namespace internal::httpclient {

inline constexpr std::string_view kMediaUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
    "Safari/537.36";
// The home page sent as Referer when DOUYIN_WEB_BASE is not set.
inline constexpr std::string_view kDouyinWebBase = "https://www.douyin.com/";
// The longest media transfer, and the longest fetch of a cached picture.
inline constexpr std::chrono::seconds kMediaTransferLimit{1200};
inline constexpr std::chrono::seconds kMediaImageLimit{30};

struct MediaOptions {
  // The Referer (the setting DOUYIN_WEB_BASE); empty takes kDouyinWebBase.
  // A "/" is added when it does not end in one.
  std::string referer;
  std::chrono::milliseconds transfer_limit = kMediaTransferLimit;
  int max_redirects = 10;
};

class MediaClient {
 public:
  explicit MediaClient(MediaOptions opts);

  // GET of url, with a Range header when range is not empty, streaming the
  // answer of any status into handler. limit overrides the transfer limit
  // when not zero. An address that is not http or https fails before any
  // connection with "unsupported protocol", as does a redirect to one; one
  // that holds CR, LF or NUL fails with ErrInvalidURL, as every call does.
  kit::Status Get(const kit::Context& ctx, std::string_view url, std::string_view range,
                  const StreamHandler& handler, std::chrono::milliseconds limit = {}) const;

  const std::string& referer() const { return referer_; }

 private:
  std::string referer_;
  std::chrono::milliseconds transfer_limit_;
  int max_redirects_;
};

// True when the text names an http or https address (scheme without case).
bool IsHTTPURL(std::string_view url);

}  // namespace internal::httpclient
