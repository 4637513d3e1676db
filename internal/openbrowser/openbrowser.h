// Opens http and https addresses in the user's default browser. The address
// is handed to xdg-open as one argv element, so no command interpreter ever
// sees it, and the caller does not wait for the browser. Stateless: calls
// are independent and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace internal::openbrowser {

// An absolute URL split by the generic syntax of RFC 3986. Path, user name,
// password and fragment are held decoded; the raw forms keep the original
// spelling where it was a valid encoding.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style, after the scheme's ":"
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;  // host or host:port
  std::string path;
  std::string raw_path;
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // The canonical text of the URL.
  std::string String() const;
};

// Validates the address and hands it to the default browser. No error means
// the hand-over started; whether a window appeared is not known.
kit::Status Open(std::string_view url);

// The validation step of Open: trimmed, parsed, scheme http or https, a
// host present.
kit::Result<URL> parseHTTPURL(std::string_view url);

// The address with "token=<token>" in its query when it names one of this
// server's own pages: http, host 127.0.0.1, localhost or [::1] with the
// server's port, a path outside /api. Opened so, the page gets the token
// cookie that a load without the token never gets; a token already in the
// query is replaced. Any other address, or an empty token, is given as is.
std::string OwnPageLink(std::string_view url, uint16_t port, std::string_view token);

// Parses a URL or relative reference (the generic step of parseHTTPURL).
kit::Result<URL> ParseURL(std::string_view raw);

}  // namespace internal::openbrowser
