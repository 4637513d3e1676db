// URL parsing and writing by the generic syntax of RFC 3986. The accepted
// forms, the error texts and the canonical text are those of Go's net/url,
// a widely used and well-tested reading of the RFC.
#include <fmt/format.h>

#include "internal/openbrowser/openbrowser.h"
#include "kit/text.h"

namespace internal::openbrowser {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

kit::Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return kit::Failf("invalid URL escape {}", kit::Quote(s.substr(i, 3)));
      }
      // In a host only non-ASCII bytes may be escaped, and "%25" in an IPv6
      // zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return kit::Failf("invalid URL escape {}", kit::Quote(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return kit::Failf("invalid character {} in host name", kit::Quote(s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// True when s is already a valid encoding of its own decoded text.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

kit::Result<std::string> ParseHost(std::string_view host) {
  if (kit::HasPrefix(host, "[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return kit::Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return kit::Failf("invalid port {} after host", kit::Quote(colon_port));
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return kit::Failf("invalid port {} after host", kit::Quote(colon_port));
    }
  }
  return Unescape(host, Mode::kHost);
}

kit::Status ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  kit::Result<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return kit::Fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return kit::Fail("net/url: invalid userinfo");
  u.has_user = true;
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return kit::Fail(name.error());
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return kit::Fail(pass.error());
    u.has_password = true;
    u.password = std::move(*pass);
  }
  return {};
}

// Splits off the scheme; a text whose leading run is no scheme has none.
kit::Status GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return kit::Fail("missing protocol scheme");
      scheme = kit::AsciiLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  scheme.clear();
  rest = raw;
  return {};
}

kit::Status ParseWithoutFragment(std::string_view raw, URL& u) {
  for (char ch : raw) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return kit::Fail("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest;
  if (auto st = GetScheme(raw, u.scheme, rest); !st) return st;

  size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!kit::HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    // Avoid reading "cache_object:foo/bar" as a path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return kit::Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !kit::HasPrefix(rest, "///")) && kit::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, u); !st) return st;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return kit::Fail(path.error());
  u.path = std::move(*path);
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return {};
}

}  // namespace

kit::Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view head = raw.substr(0, hash);
  URL u;
  if (auto st = ParseWithoutFragment(head, u); !st) {
    return kit::Fail(kit::Errorf("parse {}: {}", kit::Quote(head), st.error()));
  }
  if (hash == std::string_view::npos) return u;
  std::string_view frag = raw.substr(hash + 1);
  auto decoded = Unescape(frag, Mode::kFragment);
  if (!decoded) return kit::Fail(kit::Errorf("parse {}: {}", kit::Quote(raw), decoded.error()));
  u.fragment = std::move(*decoded);
  if (Escape(u.fragment, Mode::kFragment) != frag) u.raw_fragment = std::string(frag);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += Escape(username, Mode::kUserPassword);
        if (has_password) {
          out += ':';
          out += Escape(password, Mode::kUserPassword);
        }
        out += '@';
      }
      out += Escape(host, Mode::kHost);
    }
    // The original spelling when it was a valid encoding, else re-encoded.
    std::string escaped_path;
    if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
      auto decoded = Unescape(raw_path, Mode::kPath);
      if (decoded && *decoded == path) escaped_path = raw_path;
    }
    if (escaped_path.empty()) escaped_path = path == "*" ? "*" : Escape(path, Mode::kPath);
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    std::string escaped;
    if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
      auto decoded = Unescape(raw_fragment, Mode::kFragment);
      if (decoded && *decoded == fragment) escaped = raw_fragment;
    }
    out += escaped.empty() ? Escape(fragment, Mode::kFragment) : escaped;
  }
  return out;
}

std::string OwnPageLink(std::string_view url, uint16_t port, std::string_view token) {
  if (token.empty() || port == 0) return std::string(url);
  auto u = ParseURL(kit::TrimSpace(url));
  if (!u || u->scheme != "http" || !u->opaque.empty() || u->has_user) return std::string(url);
  const std::string host = kit::AsciiLower(u->host);
  std::string suffix = ":";
  suffix += std::to_string(port);
  if (host != "127.0.0.1" + suffix && host != "localhost" + suffix && host != "[::1]" + suffix) {
    return std::string(url);
  }
  if (u->path == "/api" || kit::HasPrefix(u->path, "/api/")) return std::string(url);
  // The query without its token pairs, in the order given.
  std::string query;
  std::string_view rest = u->raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.substr(0, pair.find('=')) == "token") continue;
    query.append(pair);
    query += '&';
  }
  query += "token=" + Escape(std::string(token), Mode::kQueryComponent);
  u->raw_query = query;
  u->force_query = false;
  return u->String();
}

}  // namespace internal::openbrowser
