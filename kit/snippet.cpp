/*
 * Search works on folded code points while the output is cut from the original bytes. SnippetFold
 * keeps a byte offset for each code point, so a hit found by SnippetFind can be mapped back even
 * where folding changes the encoded length. The LIKE helpers are separate and share one escaping
 * loop.
 */
#include "kit/snippet.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "kit/text.h"

namespace kit {

namespace {

// The folded code points of a text with the byte offset where each begins;
// offsets has one entry more than runes, the text's end. An invalid byte is
// one code point that folds to U+FFFD.
struct SnippetFolded {
  std::vector<int32_t> runes;
  std::vector<size_t> offsets;
};

SnippetFolded SnippetFold(std::string_view s) {
  SnippetFolded out;
  out.runes.reserve(s.size());
  out.offsets.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    out.offsets.push_back(i);
    // DecodeRune advances i, so the offset has to be stored before it.
    int32_t r = DecodeRune(s, i);
    out.runes.push_back(r < 0 ? 0xFFFD : utf8proc_tolower(r));
  }
  out.offsets.push_back(s.size());
  return out;
}

int64_t SnippetFind(const std::vector<int32_t>& text, const std::vector<int32_t>& part) {
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end());
  // With text and part both empty the search also returns end, yet the answer must be 0, hence the
  // second condition.
  if (it == text.end() && !part.empty()) return -1;
  return static_cast<int64_t>(it - text.begin());
}

}  // namespace

namespace {

void AppendEscapedLike(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedLike(out, s);
  return out;
}

std::string LikeContains(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('%');
  AppendEscapedLike(out, s);
  out.push_back('%');
  return out;
}

int64_t IndexFold(std::string_view text, std::string_view part) {
  return SnippetFind(SnippetFold(text).runes, SnippetFold(part).runes);
}

std::string SnippetAround(std::string_view text, std::string_view query) {
  if (text.empty() || query.empty()) return "";
  SnippetFolded t = SnippetFold(text);
  SnippetFolded q = SnippetFold(query);
  int64_t found = SnippetFind(t.runes, q.runes);
  if (found < 0) return "";
  constexpr size_t kContext = 24;
  size_t h = static_cast<size_t>(found);
  size_t n = t.runes.size();
  // The test keeps the unsigned subtraction from wrapping. A three-character hit at 50 in 100 code
  // points gives start 26, end 53 and after 77; a hit at 10 gives start 0.
  size_t start = h > kContext ? h - kContext : 0;
  size_t end = std::min(n, h + q.runes.size());
  size_t after = std::min(n, end + kContext);
  // Both positions may be n, which the extra last offset covers.
  auto part = [&](size_t from, size_t to) {
    return text.substr(t.offsets[from], t.offsets[to] - t.offsets[from]);
  };
  std::string out;
  if (start > 0) out += "…";
  out += part(start, h);
  out += "「";
  out += part(h, end);
  out += "」";
  out += part(end, after);
  if (after < n) out += "…";
  return out;
}

}  // namespace kit
