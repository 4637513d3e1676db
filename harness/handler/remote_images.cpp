/*
 * Turns the url query value into a checked picture by passing four gates in order: a url is given,
 * the fetch is allowed and fits kRemoteImageBytes, the status is 200, and the body's own bytes
 * show a listed raster type. The first gate to fail answers and returns, so the headers below are
 * set only once a picture is in hand. A missing url is the request's error; failures after that go
 * out through kRelayFailed as 502.
 */
#include "harness/handler/remote_images.h"

#include <string>
#include <string_view>

#include "harness/handler/route.h"
#include "harness/tool/builtin/webfetch.h"
#include "kit/sniff.h"
#include "kit/text.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// What the other host did wrong is its failure, not the request's.
constexpr internal::httpapi::StatusMap kRelayFailed = internal::httpapi::Always(Code::kBadGateway);

// Raster pictures only: an SVG may carry script and addresses of its own.
bool RelayedType(std::string_view type) {
  for (std::string_view t : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/x-icon"}) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace

RemoteImages::RemoteImages() : RemoteImages(tool::builtin::SystemNet()) {}

// Keeps a copy of net of its own, so the caller's object may change or end while requests still
// read this one.
RemoteImages::RemoteImages(const tool::builtin::WebFetchNet& net)
    : net_(std::make_shared<const tool::builtin::WebFetchNet>(net)) {}

void RemoteImages::GetRemoteImage(Exchange& ex) {
  std::string url = ex.req.Query("url").value_or("");
  if (kit::TrimSpace(url).empty()) {
    fail(ex, kit::Errorf(kit::ErrorKind::kInvalid, "url is required"));
    return;
  }
  auto got = tool::builtin::GetPublic(ex.req.ctx, url, *net_, "image/webp,image/png,image/jpeg,image/gif,image/*;q=0.8",
                                      kRemoteImageBytes);
  if (!got) {
    fail(ex, kit::Wrap(got.error(), "load image"), kRelayFailed);
    return;
  }
  if (got->status != 200) {
    fail(ex, kit::Errorf("load image: http status {}", got->status), kRelayFailed);
    return;
  }
  // The bytes decide, not what the other host says they are.
  std::string type = kit::AsciiLower(kit::DetectContentType(got->body));
  if (!RelayedType(type)) {
    fail(ex, kit::Errorf("load image: not a picture ({})", type), kRelayFailed);
    return;
  }
  ex.SetHeader("X-Content-Type-Options", "nosniff");
  // Should the address be opened as a page of its own, the policy leaves it no scripts and nothing
  // to load.
  ex.SetHeader("Content-Security-Policy", "sandbox; default-src 'none'");
  ex.SetHeader("Cache-Control", "private, max-age=3600");
  ex.Data(Code::kOk, type, got->body);
}

internal::httpx::Routes RemoteImages::Routes(std::shared_ptr<RemoteImages> h) {
  using internal::httpx::Bind;
  return {{"GET", "/remote-image", Bind(h, &RemoteImages::GetRemoteImage)}};
}

}  // namespace harness::handler
