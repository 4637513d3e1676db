#include "internal/openbrowser/openbrowser.h"

#include "internal/platform/process.h"
#include "kit/text.h"

namespace internal::openbrowser {

kit::Result<URL> parseHTTPURL(std::string_view url) {
  std::string_view trimmed = kit::TrimSpace(url);
  if (trimmed.empty()) return kit::Fail("url is empty");
  kit::Result<URL> u = ParseURL(trimmed);
  if (!u) return kit::Fail(kit::Wrap(u.error(), "parse url"));
  if (u->scheme != "http" && u->scheme != "https") {
    return kit::Failf("url scheme must be http or https: {}", u->scheme);
  }
  if (u->host.empty()) return kit::Fail("url host is empty");
  return u;
}

kit::Status Open(std::string_view url) {
  kit::Result<URL> u = parseHTTPURL(url);
  if (!u) return kit::Fail(u.error());
  // The address is one argv element: nothing between here and the browser
  // interprets "&", ";", quotes or blanks in it.
  if (auto st = internal::platform::SpawnDetached({"xdg-open", u->String()}); !st) {
    return kit::Fail(kit::Wrap(st.error(), "open url in browser"));
  }
  return {};
}

}  // namespace internal::openbrowser
