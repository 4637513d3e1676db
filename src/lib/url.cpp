/*
 * Splits an absolute URL from left to right using views of the input, and copies each part into a
 * Url. The scheme comes off first, then the authority up to the first "/", "?" or "#", then
 * fragment, query and path from what remains. The first problem found ends the parse with an
 * error.
 */
#include "src/lib/url.h"

#include "kit/text.h"

namespace src::lib {

kit::Result<Url> ParseUrl(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return kit::Fail("relative URL without a base");
  std::string_view scheme = text.substr(0, colon);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme[0])) return kit::Fail("relative URL without a base");
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return kit::Fail("relative URL without a base");
    }
  }
  Url url;
  url.scheme = kit::AsciiLower(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (!kit::HasPrefix(rest, "//")) return kit::Fail("URL has no host");
  rest.remove_prefix(2);

  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" ends the user information, so "a@b@host" gives "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:80" gives
  // host "::1" and port "80".
  if (kit::HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return kit::Fail("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return kit::Fail("invalid IPv6 address");
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return kit::Fail("empty host");
  url.host = kit::AsciiLower(host);
  if (!port.empty()) {
    uint32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return kit::Fail("invalid port number");
      n = n * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so n never passes 655359 and cannot wrap.
      if (n > 65535) return kit::Fail("invalid port number");
    }
    url.port = static_cast<uint16_t>(n);
  }

  // The fragment is cut before the query, since a "?" after "#" belongs to the fragment: "/p#a?b"
  // has no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = std::string(rest);
  return url;
}

}  // namespace src::lib
