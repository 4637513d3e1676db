// The nesting bound of trees built from outside markup. The HTML parser's
// work grows with the square of the elements left open (each start tag
// searches the stack of open elements), and it has no bound of its own, so
// the markup is measured first, in one linear pass, with the parser's own
// rules where they keep the tree flat: void elements, raw text, comments,
// elements that close one of their kind. Where the pass cannot tell, it
// counts an element as open: it may refuse markup the parser would have
// kept shallower, never the other way round by more than a factor of two.
// The same pass can instead leave out the tags past the bound, so that a
// reader that must keep a deep page's text parses a flat copy.
#include <array>
#include <map>

#include "internal/doctext/doctext.h"
#include "kit/text.h"

namespace internal::doctext {

namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool OneOf(std::string_view name, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (name == s) return true;
  }
  return false;
}

bool IsVoid(std::string_view n) {
  return OneOf(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input",
                   "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements whose start closes an open one of their kind (or is dropped
// outside their context), so that a run of them never nests.
bool ClosesItsKind(std::string_view n) {
  return OneOf(n, {"p", "li", "dt", "dd", "a", "nobr", "button", "form", "option", "optgroup", "tr", "td", "th",
                   "thead", "tbody", "tfoot", "caption", "colgroup", "rb", "rt", "rp", "rtc", "h1", "h2", "h3", "h4",
                   "h5", "h6"});
}

// Elements whose content the tokenizer reads as text up to their end tag
// (in HTML content; within SVG or MathML they are ordinary elements).
bool IsRawText(std::string_view n) {
  return OneOf(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

bool IsForeignRoot(std::string_view n) { return n == "svg" || n == "math"; }

// The offset of the first "</name" (any case) at or after from, or npos.
size_t FindEndTag(std::string_view s, size_t from, std::string_view name) {
  for (size_t at = s.find("</", from); at != std::string_view::npos; at = s.find("</", at + 2)) {
    if (s.size() - at - 2 >= name.size() && kit::AsciiLower(s.substr(at + 2, name.size())) == name) return at;
  }
  return std::string_view::npos;
}

// Measures the nesting of s. Without flat, the error once it passes the
// bound; with it, flat gets s less the tags that would pass the bound (the
// starts past it and the ends that close them), and no error.
kit::Status ScanHtmlDepth(std::string_view s, std::string* flat) {
  std::map<std::string, size_t, std::less<>> dropped;  // starts left out, by name, not yet closed
  size_t copied = 0;                                   // s is in flat up to here
  auto drop = [&](size_t from, size_t to) {
    flat->append(s.substr(copied, from - copied));
    copied = to;
  };
  std::map<std::string, size_t, std::less<>> open;  // open elements by name
  size_t depth = 0;
  size_t foreign = 0;  // open svg and math elements
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= n) break;
    i = lt + 1;
    char c = s[i];
    if (c == '!') {
      std::string_view rest = s.substr(i);
      if (rest.starts_with("!--")) {
        // "<!-->" and "<!--->" end at once; otherwise the first "-->" or "--!>".
        if (rest.starts_with("!-->")) {
          i += 4;
          continue;
        }
        if (rest.starts_with("!--->")) {
          i += 5;
          continue;
        }
        size_t a = s.find("-->", i + 3), b = s.find("--!>", i + 3);
        size_t end = std::min(a, b);
        if (end == std::string_view::npos) break;
        i = end + (end == a ? 3 : 4);
        continue;
      }
      if (foreign > 0 && rest.starts_with("![CDATA[")) {
        size_t end = s.find("]]>", i);
        if (end == std::string_view::npos) break;
        i = end + 3;
        continue;
      }
      size_t end = s.find('>', i);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    if (c == '?') {
      size_t end = s.find('>', i);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    bool closing = c == '/';
    if (closing) ++i;
    if (i >= n || !IsAsciiAlpha(s[i])) continue;  // a "<" of text
    size_t name_start = i;
    while (i < n && !IsHtmlSpace(s[i]) && s[i] != '/' && s[i] != '>') ++i;
    std::string name = kit::AsciiLower(s.substr(name_start, i - name_start));
    // The rest of the tag: attributes, quoted values skipped whole, and
    // whether a "/" right before ">" makes it self-closing (one that ends
    // an unquoted value does not).
    bool self_closing = false;
    bool ended = false;
    while (i < n) {
      char ch = s[i];
      if (ch == '>') {
        ended = true;
        ++i;
        break;
      }
      if (ch == '/') {
        self_closing = i + 1 < n && s[i + 1] == '>';
        ++i;
        continue;
      }
      self_closing = false;
      if (ch != '=') {
        ++i;
        continue;
      }
      ++i;
      while (i < n && IsHtmlSpace(s[i])) ++i;
      if (i < n && (s[i] == '"' || s[i] == '\'')) {
        size_t close = s.find(s[i], i + 1);
        i = close == std::string_view::npos ? n : close + 1;
      } else {
        while (i < n && !IsHtmlSpace(s[i]) && s[i] != '>') ++i;
      }
    }
    if (!ended) break;
    if (closing) {
      // The innermost start of the name was the last left out, if any was.
      if (flat != nullptr) {
        if (auto d = dropped.find(name); d != dropped.end() && d->second > 0) {
          --d->second;
          drop(lt, i);
          continue;
        }
      }
      auto it = open.find(name);
      if (it != open.end() && it->second > 0) {
        --it->second;
        --depth;
        if (IsForeignRoot(name)) --foreign;
      }
      continue;
    }
    if (IsVoid(name) || (self_closing && foreign > 0)) continue;
    if (foreign == 0) {
      if (name == "plaintext") break;  // the rest is text
      if (IsRawText(name)) {
        size_t end = FindEndTag(s, i, name);
        if (end == std::string_view::npos) break;
        i = end;
        continue;
      }
    }
    size_t& count = open[name];
    if (count > 0 && ClosesItsKind(name)) continue;
    if (depth == kMaxTreeDepth) {
      if (flat == nullptr) return kit::Failf("elements nest deeper than {}", kMaxTreeDepth);
      ++dropped[name];
      drop(lt, i);
      continue;
    }
    ++count;
    ++depth;
    if (IsForeignRoot(name)) ++foreign;
  }
  if (flat != nullptr) flat->append(s.substr(copied));
  return {};
}

}  // namespace

kit::Status CheckHtmlDepth(std::string_view html) { return ScanHtmlDepth(html, nullptr); }

std::string FlattenHtmlDepth(std::string_view html) {
  std::string flat;
  flat.reserve(html.size());
  (void)ScanHtmlDepth(html, &flat);
  return flat;
}

}  // namespace internal::doctext
