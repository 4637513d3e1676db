/*
 * Prepares what a search compares: name patterns on one side, readable text from stored HTML on
 * the other. A pattern becomes a case-insensitive regular expression and, for a glob, also a
 * lower-case text in SQLite's GLOB syntax. PlainText removes tags, then decodes character
 * references, then folds white space; BestSnippet and HitFields run each text through it before
 * they look for the trimmed query. The entity map is the only shared state, built on first use and
 * only read afterwards. The last functions convert stored times and escape LIKE text.
 */
#include "app/store/search.h"

#include <re2/re2.h>

#include <algorithm>

#include <string_view>
#include <unordered_map>

#include "kit/log.h"
#include "kit/snippet.h"
#include "kit/text.h"

namespace app::store {

namespace {

// The name is written without the "&" but with its ";" where it has one, since the lookup starts
// right after the "&".
struct HtmlEntity {
  const char* name;
  const char* text;
};

constexpr HtmlEntity kHtmlEntities[] = {
#include "html_entities.inc"  // NOLINT: the generated table beside this file
};

// The longest name, so that a lookup tries at most this many lengths.
constexpr size_t kHtmlEntityMaxName = 32;

const std::unordered_map<std::string_view, std::string_view>& HtmlEntityMap() {
  static const auto* map = [] {
    // Never freed, so it stays usable while other static objects are destroyed at exit. Its keys
    // are views into the constant table.
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    m->reserve(std::size(kHtmlEntities));
    for (const auto& e : kHtmlEntities) m->emplace(e.name, e.text);
    return m;
  }();
  return *map;
}

// Code points 0x80 to 0x9F of a numeric reference stand for the characters of
// Windows-1252; 0 marks the five that have none and stay as they are.
constexpr int32_t kHtmlC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

bool HtmlIsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int HtmlDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference that starts with the "&" at s[i]: appends its text
// and returns the bytes it used, or 0 when there is no reference here.
size_t HtmlDecodeReference(std::string_view s, size_t i, std::string& out) {
  size_t p = i + 1;
  if (p < s.size() && s[p] == '#') {
    ++p;
    bool hex = p < s.size() && (s[p] == 'x' || s[p] == 'X');
    if (hex) ++p;
    size_t digits_from = p;
    int64_t value = 0;
    while (p < s.size()) {
      int d = HtmlDigit(s[p], hex);
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + d;
      // Also keeps a long run of digits from overflowing the int64.
      if (value > 0x110000) value = 0x110000;  // out of range whatever follows
      ++p;
    }
    // "&#;" and "&#x" without digits are no references; the caller then copies the "&" as text.
    if (p == digits_from) return 0;
    if (p < s.size() && s[p] == ';') ++p;
    int32_t r = static_cast<int32_t>(value);
    // Zero, surrogates and values past the last code point become U+FFFD. "&#128;" is 0x80 and
    // takes the first table entry, 0x20AC.
    if (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
      r = 0xFFFD;
    } else if (r >= 0x80 && r <= 0x9F && kHtmlC1Replacements[r - 0x80] != 0) {
      r = kHtmlC1Replacements[r - 0x80];
    }
    kit::AppendRune(out, r);
    return p - i;
  }
  if (p >= s.size() || !HtmlIsAlnum(s[p])) return 0;
  // The longest name of the table that the text starts with; the legacy
  // names without ";" match in front of any character.
  const auto& map = HtmlEntityMap();
  size_t avail = std::min(kHtmlEntityMaxName, s.size() - p);
  // Goes from long to short, so that "&notin;" is not cut to the shorter "not". The bound of 2
  // also keeps the unsigned counter from wrapping.
  for (size_t n = avail; n >= 2; --n) {
    auto it = map.find(s.substr(p, n));
    if (it != map.end()) {
      out += it->second;
      return 1 + n;
    }
  }
  return 0;
}

std::string HtmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Decoded text is not scanned again: "&amp;lt;" gives "&lt;" and not "<".
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (size_t used = HtmlDecodeReference(s, i, out); used > 0) {
        i += used;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// White space as Unicode defines it.
bool PlainIsSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

}  // namespace

// ---- name filter

bool ArchiveNamePattern::Match(std::string_view name) const {
  if (!Regexp) return true;
  // A partial match is enough because glob expressions carry their own ^ and $; a /regex/ may hit
  // anywhere in the name.
  return RE2::PartialMatch(name, *Regexp);
}

std::string ArchiveNamePattern::RegexpText() const { return Regexp ? Regexp->pattern() : ""; }

namespace {

kit::Result<std::shared_ptr<const re2::RE2>> CompileNamePattern(const std::string& expr) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, options);
  // RE2 does not throw on a bad expression, so this check must come before any match.
  if (!re->ok()) {
    return kit::Fail(kit::Wrap(kit::Error(re->error()), "name pattern"));
  }
  return re;
}

// "a*.txt" becomes "(?i)^a.*\.txt$". Working by code point lets "?" stand for one whole character,
// and others keep their original bytes.
std::string archiveGlobRegexp(std::string_view glob) {
  std::string out = "(?i)^";
  for (size_t i = 0; i < glob.size();) {
    size_t start = i;
    int32_t r = kit::DecodeRune(glob, i);
    if (r == '*') {
      out += ".*";
    } else if (r == '?') {
      out += ".";
    } else if (r >= 0 && r < 0x80 && std::string_view("\\.+*?()|[]{}^$").find(static_cast<char>(r)) !=
                                            std::string_view::npos) {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else {
      out.append(glob.substr(start, i - start));
    }
  }
  return out + "$";
}

std::string archiveGlobSQL(std::string_view glob) {
  // GLOB compares case exactly, so the name it is matched against has to be lower-cased as well.
  std::string lower = kit::ToLower(glob);
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    if (c == '[') {
      // In GLOB "[" opens a set; "[[]" is the set that holds only "[". "*" and "?" mean the same
      // there and pass through.
      out += "[[]";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

kit::Result<ArchiveNamePattern> ParseArchiveNamePattern(std::string_view pattern) {
  std::string_view p = kit::TrimSpace(pattern);
  ArchiveNamePattern out;
  if (p.empty()) return out;
  // The length check makes a lone "/" a glob. SQL stays empty for a /regex/, so only Regexp can
  // filter then.
  if (p.size() >= 2 && p.front() == '/' && p.back() == '/') {
    auto re = CompileNamePattern("(?i)" + std::string(p.substr(1, p.size() - 2)));
    if (!re) return kit::Fail(re.error());
    out.Regexp = *re;
    return out;
  }
  auto re = CompileNamePattern(archiveGlobRegexp(p));
  if (!re) return kit::Fail(re.error());
  out.Regexp = *re;
  out.SQL = archiveGlobSQL(p);
  return out;
}

// ---- plain text and snippets

std::string PlainText(std::string_view html) {
  std::string untagged;
  untagged.reserve(html.size());
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<') {
      size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos) {
        // The blank keeps words apart: "a<br>b" gives "a b". A "<" without a later ">" stays as
        // text.
        untagged.push_back(' ');
        i = close;
        continue;
      }
    }
    untagged.push_back(html[i]);
  }
  // Must follow the tag removal, or an escaped "&lt;b&gt;" would be dropped as a tag.
  std::string text = HtmlUnescape(untagged);
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    int32_t r = kit::DecodeRune(text, i);
    if (PlainIsSpace(r)) {
      // A blank is only noted here and written before the next visible character, so none appears
      // at the start or the end.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.append(text, start, i - start);
  }
  return out;
}

int64_t indexFold(std::string_view text, std::string_view part) { return kit::IndexFold(text, part); }

std::string snippetAround(std::string_view text, std::string_view query) { return kit::SnippetAround(text, query); }

std::string BestSnippet(std::string_view query, const std::vector<std::string>& texts) {
  std::string_view q = kit::TrimSpace(query);
  if (q.empty()) return "";
  // The first text with a hit wins, so the caller's order is the order of preference.
  for (const auto& t : texts) {
    std::string s = snippetAround(PlainText(t), q);
    if (!s.empty()) return s;
  }
  return "";
}

std::vector<std::string> HitFields(std::string_view query,
                                   const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> out;
  std::string_view q = kit::TrimSpace(query);
  if (q.empty()) return out;
  for (const auto& [name, text] : fields) {
    if (name.empty()) continue;
    // Several texts may share a field name; once it is listed, the rest are skipped before the
    // costly conversion.
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    if (indexFold(PlainText(text), q) >= 0) out.push_back(name);
  }
  return out;
}

// ---- time text and escaping

std::string formatTime(const kit::Time& t) {
  if (t.IsZero()) return "";
  return kit::FormatStored(t);
}

kit::Result<kit::Time> parseRequiredTime(std::string_view text, std::string_view label) {
  auto t = kit::ParseRFC3339(text);
  if (!t) {
    // Names the field and quotes the text. An empty text fails here too, although formatTime
    // writes one for the zero time.
    kit::Error err = kit::Wrap(t.error(), "parse {} {}", label, kit::Quote(text));
    kit::LogLine(err.message());
    return kit::Fail(err);
  }
  return *t;
}

std::string escapeLike(std::string_view s) { return kit::EscapeLike(s); }

}  // namespace app::store
