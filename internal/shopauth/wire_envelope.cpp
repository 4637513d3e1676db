// The scrambled-reply envelope: the check of a reply that may be one,
// made where the reply lies, and its opening.
#include "internal/shopauth/wire.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <unordered_map>

#include "internal/shopauth/wire_json.h"
#include "kit/json.h"
#include "kit/jsonkey.h"
#include "kit/text.h"

namespace internal::shopauth {

using detail::IsJSONSpace;
using detail::Rec;

namespace {

// The four hex digits at s[at], if they are.
std::optional<int> HexUnit(std::string_view s, size_t at) {
  if (at > s.size() || s.size() - at < 4) return std::nullopt;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

// A check of one JSON text that copies nothing: the grammar that the reader
// accepts once invalid UTF-8 reads as U+FFFD (so inside strings any byte
// from 0x80 on is a character), numbers that a double holds included, at
// most kMaxDepth levels, and anything after a NUL byte that follows the
// value. It keeps the raw texts of the members of the top-level object,
// keys and values with their quotes.
class RawObject {
 public:
  struct Member {
    std::string_view key, value;
  };

  // Whether text is a JSON object; each member of it goes to each, in order.
  static bool Walk(std::string_view text, const std::function<void(const Member&)>& each) {
    RawObject r(text);
    r.each_ = &each;
    r.Space();
    if (!r.Object(1)) return false;
    r.Space();
    // The reader takes a NUL byte for the end of the text.
    return r.i_ == text.size() || text[r.i_] == '\0';
  }

 private:
  explicit RawObject(std::string_view s) : s_(s) {}

  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  void Space() {
    while (i_ < s_.size() && IsJSONSpace(s_[i_])) ++i_;
  }

  bool Value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return Object(depth + 1);
      case '[': return Array(depth + 1);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  bool Eat(char c) {
    if (!At(c)) return false;
    ++i_;
    return true;
  }

  // The items between the opening byte at i_ and close, with commas between.
  template <typename Item>
  bool List(char close, Item item) {
    ++i_;
    Space();
    if (Eat(close)) return true;
    for (;;) {
      if (!item()) return false;
      Space();
      if (Eat(close)) return true;
      if (!Eat(',')) return false;
      Space();
    }
  }

  bool Object(int depth) {
    if (depth > kMaxDepth || !At('{')) return false;
    return List('}', [&] {
      const size_t key = i_;
      if (!At('"') || !String()) return false;
      std::string_view key_text = s_.substr(key, i_ - key);
      Space();
      if (!Eat(':')) return false;
      Space();
      const size_t value = i_;
      if (!Value(depth)) return false;
      if (depth == 1) (*each_)({key_text, s_.substr(value, i_ - value)});
      return true;
    });
  }

  bool Array(int depth) { return depth <= kMaxDepth && List(']', [&] { return Value(depth); }); }

  bool Word(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Four hex digits after "\u".
  std::optional<int> CodeUnit() {
    auto v = HexUnit(s_, i_);
    if (v) i_ += 4;
    return v;
  }

  bool String() {
    ++i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) continue;
      if (e != 'u') return false;
      auto unit = CodeUnit();
      if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        if (s_.substr(i_, 2) != "\\u") return false;
        i_ += 2;
        auto low = CodeUnit();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      }
    }
    return false;
  }

  bool Number() {
    const size_t start = i_;
    if (At('-')) ++i_;
    if (At('0')) {
      ++i_;
    } else if (Digit()) {
      while (Digit()) ++i_;
    } else {
      return false;
    }
    if (At('.')) {
      ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    if (At('e') || At('E')) {
      ++i_;
      if (At('+') || At('-')) ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    return Finite(s_.substr(start, i_ - start));
  }

  // Whether a double holds the number (the reader refuses one that
  // overflows). Only a number near the largest double is converted.
  static bool Finite(std::string_view n) {
    size_t k = n[0] == '-' ? 1 : 0;
    const size_t int_start = k;
    while (k < n.size() && n[k] >= '0' && n[k] <= '9') ++k;
    const size_t int_end = k, frac_start = k < n.size() && n[k] == '.' ? k + 1 : k;
    k = frac_start;
    while (k < n.size() && n[k] >= '0' && n[k] <= '9') ++k;
    const size_t frac_end = k;
    int64_t exp = 0;
    if (k < n.size()) {
      bool negative = n[++k] == '-';
      if (n[k] == '-' || n[k] == '+') ++k;
      for (; k < n.size(); ++k) exp = std::min<int64_t>(exp * 10 + (n[k] - '0'), int64_t{1} << 40);
      if (negative) exp = -exp;
    }
    // The value lies in [10^(e-1), 10^e) for the e of its first digit other
    // than 0; a double holds up to about 1.8e308.
    int64_t e;
    size_t first = n.find_first_not_of('0', int_start);
    if (first < int_end) {
      e = static_cast<int64_t>(int_end - first) + exp;
    } else {
      first = n.find_first_not_of('0', frac_start);
      if (first >= frac_end) return true;
      e = -static_cast<int64_t>(first - frac_start) + exp;
    }
    if (e <= 308) return true;
    if (e >= 310) return false;
    double d = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), d);
    return ec != std::errc::result_out_of_range && std::isfinite(d);
  }

  std::string_view s_;
  size_t i_ = 0;
  const std::function<void(const Member&)>* each_ = nullptr;
};

// Text that a JSON string holds as it stands: ASCII without escapes.
bool IsPlainASCII(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\\' || static_cast<unsigned char>(c) >= 0x80; });
}

// A JSON string token read as the reader reads it.
std::string StringValue(std::string_view token) {
  std::string fixed;
  if (!kit::ValidUTF8(token)) {
    fixed = kit::ToValidUTF8(token);
    token = fixed;
  }
  kit::JSON v = kit::JSON::parse(token.begin(), token.end(), nullptr, /*allow_exceptions=*/false);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The text of the string whose raw bytes, a valid string token's without
// its quotes, are body[from, to), decoded as the reader decodes it, written
// over those bytes: escapes only shorten. A decoded byte beyond ASCII can
// never be Base64, and Base64Decode's error then depends only on the text
// before it and on the decoded length, so the decoding stops writing there
// and stands in for the rest with such bytes, at most four of them (in
// stand_in), where the last quantum begins or ends.
std::string_view DecodeInPlace(std::string& body, size_t from, size_t to, std::string& stand_in) {
  const std::string_view raw(body);
  size_t write = from, length = 0;
  std::optional<size_t> beyond;  // the decoded offset of the first byte beyond ASCII
  auto ascii = [&](char c) {
    if (!beyond) body[write++] = c;
    ++length;
  };
  auto wide = [&](size_t n) {
    if (!beyond) beyond = length;
    length += n;
  };
  for (size_t r = from; r < to;) {
    const char c = raw[r];
    if (c == '\\') {
      const char e = raw[r + 1];
      if (e != 'u') {
        static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
        ascii(kTo[kFrom.find(e)]);
        r += 2;
        continue;
      }
      int32_t cp = *HexUnit(raw, r + 2);
      r += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*HexUnit(raw, r + 2) - 0xDC00);
        r += 6;
      }
      if (cp < 0x80) {
        ascii(static_cast<char>(cp));
      } else {
        wide(cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4);
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      ascii(c);
      ++r;
    } else {
      // An invalid byte reads as U+FFFD, three bytes.
      const size_t at = r;
      wide(kit::DecodeRune(raw, r) < 0 ? 3 : r - at);
    }
  }
  if (!beyond) return std::string_view(body).substr(from, length);
  const size_t quantum = *beyond / 4 * 4;
  stand_in.assign(body, from, *beyond);
  stand_in.append(std::min(length, quantum + 4) - *beyond, '\x80');
  return stand_in;
}

// Whether text holds word (lower-case letters) without regard to ASCII
// letter case.
bool ContainsFold(std::string_view text, std::string_view word) {
  const char lead = static_cast<char>(word[0] | 0x20);
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if ((text[i] | 0x20) == lead && kit::AsciiEqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

}  // namespace

kit::Result<std::string> unwrapJSON(std::string body, std::string_view secret) {
  // Most replies are plain: only an object that may name the envelope's
  // keys (or spells a key with an escape) is read at all.
  size_t first = 0;
  while (first < body.size() && IsJSONSpace(body[first])) ++first;
  if (first == body.size() || body[first] != '{') return body;
  if (!ContainsFold(body, "encrypted") && body.find("\\u") == std::string::npos) return body;
  // The reply is looked at where it lies, never parsed into values: the
  // cipher, most of a scrambled reply, is decoded from its place.
  if (kit::JSONTooDeepAt(body, kMaxDepth)) return body;
  // The members that may be the envelope's, as the reader keeps them (a
  // repeated key keeps its last value), each with its raw value. A key that
  // is not the name of one, without regard to case, cannot be found by it;
  // nor can a key longer than the longest spelling of those names (13 code
  // points, each at most an escaped surrogate pair of 12 bytes).
  constexpr size_t kLongestKey = 2 + 13 * 12;
  kit::JSON object = kit::JSON::object();
  std::unordered_map<const kit::JSON*, std::string_view> raw_value;
  bool valid = RawObject::Walk(body, [&](const RawObject::Member& m) {
    if (m.key.size() > kLongestKey) return;
    std::string_view key = m.key.substr(1, m.key.size() - 2);
    std::string decoded_key;
    bool named;
    if (IsPlainASCII(key)) {
      named = kit::AsciiEqualFold(key, "encrypted") || kit::AsciiEqualFold(key, "payloadCipher");
    } else {
      decoded_key = StringValue(m.key);
      key = decoded_key;
      named = kit::KeyEqualFold(key, "encrypted") || kit::KeyEqualFold(key, "payloadCipher");
    }
    if (!named) return;
    kit::JSON& slot = object[std::string(key)];
    switch (m.value[0]) {
      case 't': slot = true; break;
      case 'f': slot = false; break;
      case 'n': slot = nullptr; break;
      case '"': slot = ""; break;
      case '{': slot = kit::JSON::object(); break;
      case '[': slot = kit::JSON::array(); break;
      default: slot = 0; break;
    }
    raw_value[&slot] = m.value;
  });
  if (!valid) return body;
  Rec r(object, "");
  bool encrypted = false;
  if (!r.Bool("encrypted", encrypted)) return body;
  const kit::JSON* cipher = r.Get("payloadCipher");
  if (cipher && !cipher->is_string()) return body;
  if (!encrypted || !cipher) return body;
  std::string_view token = raw_value[cipher];
  std::string_view text = token.substr(1, token.size() - 2);
  if (text.empty()) return body;
  // From here on the reply is not given back: it may be written over.
  std::string stand_in;
  if (!IsPlainASCII(text)) {
    const size_t from = static_cast<size_t>(text.data() - body.data());
    text = DecodeInPlace(body, from, from + text.size(), stand_in);
  }
  auto raw = Base64Decode(text);
  if (!raw) return kit::Fail(kit::Wrap(raw.error(), "decode payloadCipher"));
  if (secret.empty()) return kit::Fail("API_SIGN_SECRET is required to decrypt response");
  xorInPlace(*raw, secret);
  return std::move(*raw);
}

}  // namespace internal::shopauth
