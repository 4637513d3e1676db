/*
 * Reads and writes JSON text around the nlohmann value types. On the way in, a flat scan bounds
 * the nesting, then invalid UTF-8 and lone surrogate escapes are replaced, and only then does the
 * library parse. On the way out, a recursive writer appends to one string and does its own
 * escaping, number formatting and key order instead of using the library's dump. Numbers that must
 * keep their exact text travel as binary values with a private subtype, which NumberText sets and
 * the writer recognises.
 */
#include "kit/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "kit/text.h"

namespace kit {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The binary subtype of a number kept as its text.
constexpr std::uint64_t kNumberTextSubtype = 0x4e54;

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) {
  // The index i is shared with the lambda below, which moves it over a run of digits and tells
  // whether there was at least one.
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: for "01" the index stops at 1 and the final comparison fails.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Copies unescaped text in whole runs: start is the first byte not yet written, and each escape
// first flushes the run before it and then moves start past the escaped input.
void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' &&
                   !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    size_t at = i;
    // DecodeRune moves i past what it read. An ordinary character leaves start alone and so joins
    // the current run.
    int32_t r = DecodeRune(s, i);
    if (r < 0) {
      out.append(s.substr(start, at - start));
      out += "\\ufffd";
      start = i;
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but not valid inside JavaScript source.
      out.append(s.substr(start, at - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i;
    }
  }
  out.append(s.substr(start));
  out += '"';
}

// Writes one value tree by recursion, so its stack use grows with the nesting of the value. It
// keeps references to the options and the output, and both must outlive it.
template <typename J>
class Writer {
 public:
  Writer(const JSONOptions& opts, std::string& out) : opts_(opts), out_(out) {}

  void Write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::detail::value_t::binary: {
        const auto& b = v.get_binary();
        std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
        // The text goes out without quotes or escapes, so it is checked again here. Any other
        // binary value becomes null, which keeps the output valid JSON.
        out_ += b.has_subtype() && b.subtype() == kNumberTextSubtype && IsJSONNumber(text) ? text : "null";
        return;
      }
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        out_ += "null";
        return;
      case nlohmann::detail::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::detail::value_t::number_integer:
        out_ += std::to_string(v.template get<int64_t>());
        return;
      case nlohmann::detail::value_t::number_unsigned:
        out_ += std::to_string(v.template get<uint64_t>());
        return;
      case nlohmann::detail::value_t::number_float:
        out_ += FormatFloat(v.template get<double>());
        return;
      case nlohmann::detail::value_t::string:
        AppendString(out_, v.template get_ref<const std::string&>(), opts_.escape_html);
        return;
      case nlohmann::detail::value_t::array:
        WriteArray(v, depth);
        return;
      case nlohmann::detail::value_t::object:
        WriteObject(v, depth);
        return;
    }
  }

 private:
  void Newline(int depth) {
    // Compact output has no line breaks, so callers may call this unconditionally.
    if (opts_.indent.empty()) return;
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += opts_.indent;
  }

  void WriteArray(const J& v, int depth) {
    // An empty array stays "[]" when indenting too, with no line break between the brackets.
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out_ += ',';
      first = false;
      Newline(depth + 1);
      Write(e, depth + 1);
    }
    Newline(depth);
    out_ += ']';
  }

  void WriteObject(const J& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    using Item = std::pair<const std::string*, const J*>;
    // Holds pointers into v, so that sorting moves no keys or values and v itself keeps its order.
    std::vector<Item> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    if (opts_.sort_keys) {
      // The keys of an object are unique, so no order among equals is kept.
      std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : items) {
      if (!first) out_ += ',';
      first = false;
      Newline(depth + 1);
      AppendString(out_, *key, opts_.escape_html);
      out_ += opts_.indent.empty() ? ":" : ": ";
      Write(*value, depth + 1);
    }
    Newline(depth);
    out_ += '}';
  }

  const JSONOptions& opts_;
  std::string& out_;
};

template <typename J>
std::string DumpAny(const J& v, const JSONOptions& opts) {
  std::string out;
  Writer<J>(opts, out).Write(v, 0);
  return out;
}

// The code unit of a \uXXXX escape at text[i], or -1.
int EscapeUnit(std::string_view text, size_t i) {
  // The length is tested first, so an offset at the very end of the text is allowed; the search
  // for a second surrogate half relies on this.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// The -1 of a failed EscapeUnit is in neither range, so its result can be passed to both tests
// unchecked.
bool IsHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with each lone surrogate escape as \ufffd.
std::string ReplaceLoneSurrogates(std::string_view text, const std::vector<LoneSurrogate>& lone) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  // Relies on lone being in ascending order without overlaps. Six bytes replace six bytes, so the
  // result is as long as the input.
  for (const auto& l : lone) {
    out.append(text.substr(from, l.at - from));
    out += "\\ufffd";
    from = l.at + 6;
  }
  out.append(text.substr(from));
  return out;
}

template <typename J>
Result<J> ParseAny(std::string_view text) {
  // Must come before the parse, so that a text nested too deeply never becomes a value that others
  // walk recursively.
  if (auto st = CheckJSONDepth(text); !st) return Fail(st.error());
  // Owns the repaired text that the view text points into from here on, so it has to live until
  // the parse is done.
  std::string fixed;
  if (!ValidUTF8(text)) {
    fixed = ToValidUTF8(text);
    text = fixed;
  }
  // The library refuses a lone surrogate escape; it reads as U+FFFD, as an
  // invalid byte does.
  if (text.find("\\u") != std::string_view::npos) {
    if (auto lone = FindLoneSurrogates(text); !lone.empty()) {
      // The view may already point into fixed. The replacement is built as a separate string
      // before the assignment, so the old bytes stay valid while they are read, and text must be
      // set again right after.
      fixed = ReplaceLoneSurrogates(text, lone);
      text = fixed;
    }
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = what.find("] "); !what.empty() && what.front() == '[' && p != std::string_view::npos) {
      what.remove_prefix(p + 2);
    }
    return Failf("invalid JSON: {}", what);
  }
}

template <typename J>
std::string_view TypeName(const J& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  // Also the answer for binary values, including numbers that NumberText kept as text.
  return "null";
}

}  // namespace

// Brackets inside strings do not count. With max_depth 2, the text "[[[" gives offset 2, the
// bracket that opens the third level.
std::optional<size_t> JSONTooDeepAt(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        // The first value is closed (or the text is unbalanced, which the
        // parser reports).
        if (--depth <= 0) return std::nullopt;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

Status CheckJSONDepth(std::string_view text, int max_depth) {
  if (JSONTooDeepAt(text, max_depth)) return Failf("invalid JSON: nested deeper than {} levels", max_depth);
  return {};
}

std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  // Zero is kept out of the exponent form, since it would otherwise count as smaller than 1e-6.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as v. The bounds on
  // fixed notation keep it to some two dozen characters, well within the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exponent) {
    // "1e-07" → "1e-7"; positive exponents keep two digits ("1e+21").
    size_t n = s.size();
    // Only a two-digit negative exponent with a leading zero matches: "1e-10" and "1e-100" stay as
    // they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

OrderedJSON NumberText(std::string_view text) {
  if (!IsJSONNumber(text)) return 0;
  int64_t i = 0;
  // Comparing the printed integer with the text catches what parses but would be written
  // differently: "-0" reads as 0 and is therefore kept as text. For "1.50" parsing stops at the
  // point, so p is not at the end.
  if (auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      ec == std::errc() && p == text.data() + text.size() && std::to_string(i) == text) {
    return i;
  }
  // Covers the integers above the signed range, from 9223372036854775808 to 18446744073709551615.
  uint64_t u = 0;
  if (auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
      ec == std::errc() && p == text.data() + text.size() && std::to_string(u) == text) {
    return u;
  }
  // The subtype is what lets the writer tell this value from other binary data; without it the
  // number would be written as null.
  return OrderedJSON::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
}

void AppendJSONString(std::string& out, std::string_view s, const JSONOptions& opts) {
  AppendString(out, s, opts.escape_html);
}

std::string Dump(const OrderedJSON& v, const JSONOptions& opts) { return DumpAny(v, opts); }
std::string Dump(const JSON& v, const JSONOptions& opts) { return DumpAny(v, opts); }

std::string DumpIndent(const OrderedJSON& v) {
  JSONOptions o;
  o.indent = "  ";
  return DumpAny(v, o);
}

std::string DumpIndent(const JSON& v) {
  JSONOptions o;
  o.indent = "  ";
  return DumpAny(v, o);
}

std::vector<LoneSurrogate> FindLoneSurrogates(std::string_view text) {
  std::vector<LoneSurrogate> lone;
  bool in_string = false;
  size_t string_from = 0;  // the first byte after the opening quote
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        string_from = i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    int unit = EscapeUnit(text, i);
    if (unit < 0) {
      ++i;  // a short escape: skip the escaped byte
      continue;
    }
    if (IsHigh(unit)) {
      int next = EscapeUnit(text, i + 6);
      if (IsLow(next)) {
        i += 11;
        continue;
      }
    }
    if (IsHigh(unit) || IsLow(unit)) {
      bool at_end = i + 6 < text.size() && text[i + 6] == '"';
      lone.push_back({.at = i, .high = IsHigh(unit), .at_start = i == string_from, .at_end = at_end});
    }
    // With the loop's increment this passes the six bytes of the escape.
    i += 5;
  }
  return lone;
}

std::string RepairJSONText(std::string_view text) {
  std::string fixed;
  // The bytes are repaired first, because that can change the length and the surrogate offsets
  // must refer to the repaired text.
  if (!ValidUTF8(text)) {
    fixed = ToValidUTF8(text);
    text = fixed;
  }
  if (auto lone = FindLoneSurrogates(text); !lone.empty()) return ReplaceLoneSurrogates(text, lone);
  // An empty fixed means that no byte was replaced, so the input is copied as it came.
  return fixed.empty() ? std::string(text) : fixed;
}

Result<JSON> ParseJSON(std::string_view text) { return ParseAny<JSON>(text); }
Result<OrderedJSON> ParseOrderedJSON(std::string_view text) { return ParseAny<OrderedJSON>(text); }

std::string_view JSONTypeName(const JSON& v) { return TypeName(v); }
std::string_view JSONTypeName(const OrderedJSON& v) { return TypeName(v); }

}  // namespace kit
