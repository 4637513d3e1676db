// The URL parser of the open-in-browser route: any text parses to a URL or
// fails, and an accepted http or https address keeps its scheme and host
// when its canonical text (what the browser is handed) is read again.
#include <cstdlib>
#include <string>

#include "internal/openbrowser/openbrowser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto any = internal::openbrowser::ParseURL(text)) (void)any->String();
  auto u = internal::openbrowser::parseHTTPURL(text);
  if (!u) return 0;
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty()) std::abort();
  std::string canonical = u->String();
  auto again = internal::openbrowser::parseHTTPURL(canonical);
  if (!again || again->scheme != u->scheme || again->host != u->host) std::abort();
  return 0;
}
