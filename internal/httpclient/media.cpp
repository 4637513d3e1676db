/*
 * Turns a media address into a GET with fixed browser headers and passes it to Stream. The
 * constructor settles the Referer, time limit and redirect count once, and Get only reads them.
 * Before a request is built, the address must pass the scheme check that IsHTTPURL makes through
 * SchemeOf.
 */
#include "internal/httpclient/media.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "kit/text.h"

namespace internal::httpclient {

namespace {

std::string SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return {};
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return scheme;
}

// The option wins, then the trimmed environment value, then the built-in address. An environment
// value of spaces only counts as unset. The string is therefore never empty when back() is called.
std::string RefererFrom(std::string given) {
  if (given.empty()) {
    const char* env = std::getenv("DOUYIN_WEB_BASE");
    given = env ? std::string(kit::TrimSpace(env)) : std::string();
  }
  if (given.empty()) given = std::string(kDouyinWebBase);
  if (given.back() != '/') given.push_back('/');
  return given;
}

}  // namespace

bool IsHTTPURL(std::string_view url) {
  std::string scheme = SchemeOf(kit::TrimSpace(url));
  return scheme == "http" || scheme == "https";
}

MediaClient::MediaClient(MediaOptions opts)
    : referer_(RefererFrom(std::move(opts.referer))),
      transfer_limit_(opts.transfer_limit),
      max_redirects_(opts.max_redirects) {}

kit::Status MediaClient::Get(const kit::Context& ctx, std::string_view url, std::string_view range,
                             const StreamHandler& handler, std::chrono::milliseconds limit) const {
  if (!IsHTTPURL(url)) {
    // Without a readable scheme the message quotes the first 16 bytes of the address instead.
    std::string scheme = SchemeOf(url);
    return kit::Failf("GET {}: unsupported protocol {}", kit::Quote(std::string(url)),
                      kit::Quote(scheme.empty() ? std::string(url.substr(0, 16)) : scheme));
  }
  Request req;
  req.method = "GET";
  req.url = std::string(url);
  req.headers.push_back({"User-Agent", std::string(kMediaUserAgent)});
  req.headers.push_back({"Referer", referer_});
  if (!range.empty()) req.headers.push_back({"Range", std::string(range)});
  req.max_redirects = max_redirects_;
  // A zero or negative limit falls back to the client's own.
  req.total_timeout = limit.count() > 0 ? limit : transfer_limit_;
  return Stream(ctx, req, handler);
}

}  // namespace internal::httpclient
