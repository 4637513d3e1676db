/*
 * The code-point functions here walk their text through DecodeRune, which takes one code point or
 * one invalid byte and so moves forward on each call; that is what ends their loops. The ASCII
 * helpers work on single bytes instead. TrimSpace and CutRunes return views into their argument,
 * which must outlive the result.
 */
#include "kit/text.h"

#include <utf8proc.h>

#include <cstdint>

#include <fmt/format.h>

namespace kit {

// Callers check that i is below s.size() first: at the end of the text this would still return -1
// and move i past it.
int32_t DecodeRune(std::string_view s, size_t& i) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0 || cp < 0) {
    i += 1;
    return -1;
  }
  i += static_cast<size_t>(n);
  return cp;
}

void AppendRune(std::string& out, int32_t r) {
  // Four bytes hold the longest UTF-8 sequence; no NUL is written, so the length comes from n.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(r, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

namespace {

bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    case UTF8PROC_CATEGORY_ZS:
      return r == 0x20;  // other spaces are escaped, as in Go's %q
    default:
      return true;
  }
}

}  // namespace

bool IsSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0:
      return true;
  }
  // The switch has already named each space below 0x100, so the category lookup is only for the
  // rest.
  if (r < 0x100) return false;
  auto cat = utf8proc_category(r);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    int32_t r = DecodeRune(s, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    // Each continue goes on with the next code point of the outer loop, past the printable check
    // below.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (IsPrint(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += "\"";
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t j = b;
    int32_t r = DecodeRune(s, j);
    // An invalid byte is not white space and stops the trimming; b moves only after a space is
    // confirmed.
    if (r < 0 || !IsSpace(r)) break;
    b = j;
  }
  size_t e = s.size();
  while (e > b) {
    // step back to the start of the last code point
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    size_t j = k;
    int32_t r = DecodeRune(s, j);
    // The code point must end exactly at e. In "a \x80" the step back lands on the space, which
    // ends one byte short of e; without this test the stray byte would be cut off along with it.
    if (j != e || r < 0 || !IsSpace(r)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // The size is checked first because the subtraction would wrap for a shorter s. HasPrefix needs
  // no such check, as substr clamps the length.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool HasLineBreakOrNUL(std::string_view s) {
  // Every header of every answer passes here: one pass over the bytes, not
  // a search of the three for each byte.
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops only between code points, so no sequence is split: two code points of "短文x" are six
  // bytes.
  for (size_t k = 0; k < n && i < s.size(); ++k) DecodeRune(s, i);
  return s.substr(0, i);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    int32_t r = DecodeRune(s, i);
    if (r < 0) {
      // Invalid bytes are kept as they are, unlike in ToValidUTF8.
      out.push_back(s[start]);
    } else if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + 32 : r));
    } else {
      // The encoded length may change: İ takes two bytes and its lower case i one, so byte offsets
      // in the result need not match those in s.
      AppendRune(out, utf8proc_tolower(r));
    }
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences lie outside A to Z and pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  // Equal lengths are also what makes indexing b by a's length valid below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (DecodeRune(s, i) < 0) return false;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    int32_t r = DecodeRune(s, i);
    if (r < 0) {
      // The three bytes of U+FFFD replace a single one, so the result can outgrow the reserved
      // size: two invalid bytes become six.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace kit
