/*
 * Splits and decodes a request's target, and answers lookups in its headers, cookies, query and
 * body. ParseTarget fills the path and leaves the query encoded; each query lookup parses that raw
 * text again through ParseQuery, which shares PercentDecode with the path. Nothing is cached, so a
 * lookup sees the fields as they are at the call.
 */
#include "internal/httpx/request.h"

#include <unistd.h>

#include <cerrno>

#include "kit/text.h"

namespace internal::httpx {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Request::BodyText() const {
  if (!body_file) return body;
  std::string out(static_cast<size_t>(body_file->size()), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so repeated calls
    // each get the whole body.
    ssize_t n = ::pread(body_file->fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // An error or a file shorter than size() gives "", not a partial body.
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  return out;
}

// The view points into headers and is valid only while that entry stays unchanged.
std::optional<std::string_view> Request::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (kit::AsciiEqualFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& h : headers) {
    if (!kit::AsciiEqualFold(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      part = kit::TrimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      // Cookie names, unlike header names, match by exact case.
      if (kit::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // One pair of enclosing quotes is dropped; the value is not percent-decoded.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" passes and
      // gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "/a%20b?x=1#f" gives path "/a b" and query "x=1". On broken encoding raw_path and query are
// already set, but path is untouched.
bool ParseTarget(std::string_view target, std::string& raw_path, std::string& path, std::string& query) {
  size_t q = target.find('?');
  raw_path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  size_t hash = query.find('#');
  if (hash != std::string::npos) query.resize(hash);
  auto decoded = PercentDecode(raw_path, false);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

// Pairs are split before decoding, so "%26" inside a value does not end it. "a=1&&b" gives ("a",
// "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = PercentDecode(part.substr(0, eq), true);
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    // A pair with broken encoding is dropped alone; the others are kept.
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::QueryAll(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

}  // namespace internal::httpx
