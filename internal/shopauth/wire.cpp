#include "internal/shopauth/wire.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kit/json.h"
#include "kit/jsonkey.h"
#include "kit/secretregistry.h"
#include "kit/text.h"

namespace internal::shopauth {

namespace {

// Marks the status node under an APIError: its message is the status,
// followed by "!" when the service gave no message.
const kit::Error kAPIErrorTag("account service error");

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the numbers that are no 64-bit integers, as they came, by the
// address of the object member that holds each.
using NumberTexts = std::unordered_map<const kit::JSON*, std::string>;

// A reply read: its value, with the text of its member numbers.
struct Doc {
  kit::JSON value;
  NumberTexts numbers;
};

// Builds the value as nlohmann's own reader does, and keeps the text of
// every member number that nlohmann holds as a double only (a fraction, an
// exponent, an integer beyond 64 bits). The members of an object keep their
// addresses for the life of the value, while the elements of an array move
// as it grows: only members are kept, and only members are read as numbers.
class DocBuilder {
 public:
  using number_integer_t = kit::JSON::number_integer_t;
  using number_unsigned_t = kit::JSON::number_unsigned_t;
  using number_float_t = kit::JSON::number_float_t;
  using string_t = kit::JSON::string_t;
  using binary_t = kit::JSON::binary_t;

  explicit DocBuilder(Doc& doc) : doc_(doc) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t& text) {
    const bool member = !open_.empty() && open_.back()->is_object();
    put(v);
    if (member) {
      // The reader writes the decimal point of the C locale's number
      // functions; the text has a full stop there.
      std::string kept = text;
      for (char& c : kept) {
        if ((c < '0' || c > '9') && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
      }
      doc_.numbers[last_] = std::move(kept);
    }
    return true;
  }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) { return open(kit::JSON::object()); }
  bool key(string_t& k) {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(kit::JSON::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_at = position;
    return false;
  }

  size_t error_at = 0;

 private:
  bool put(kit::JSON v) {
    if (open_.empty()) {
      doc_.value = std::move(v);
      last_ = &doc_.value;
    } else if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(v));
      last_ = &open_.back()->back();
    } else {
      // A repeated key replaces the member's value, as nlohmann does.
      *member_ = std::move(v);
      last_ = member_;
    }
    return true;
  }
  bool open(kit::JSON v) {
    put(std::move(v));
    open_.push_back(last_);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Doc& doc_;
  std::vector<kit::JSON*> open_;  // the arrays and objects not yet closed
  kit::JSON* member_ = nullptr;   // the member of the last key
  kit::JSON* last_ = nullptr;     // the value put last
};

kit::Result<Doc> ParseDoc(std::string_view text) {
  if (auto at = kit::JSONTooDeepAt(text, kMaxDepth)) return kit::Failf("JSON nested too deep at byte {}", *at);
  std::string fixed;
  if (!kit::ValidUTF8(text)) {
    fixed = kit::ToValidUTF8(text);
    text = fixed;
  }
  Doc doc;
  DocBuilder builder(doc);
  // The position only: the parser's own message quotes what it read.
  if (!kit::JSON::sax_parse(text.begin(), text.end(), &builder)) {
    return kit::Failf("invalid JSON at byte {}", builder.error_at);
  }
  return doc;
}

kit::Error Mismatch(const kit::JSON& j, std::string_view field, std::string_view want) {
  return kit::Errorf("json: cannot unmarshal {} into field {} of type {}", kit::JSONTypeName(j), field, want);
}

// Readers of one member; absent and null members leave out as it is.
// Numbers read as text take it from numbers when it holds their member.
class Rec {
 public:
  Rec(const kit::JSON& obj, std::string_view where, const NumberTexts* numbers = nullptr)
      : obj_(obj), where_(where), numbers_(numbers) {}

  static kit::Status Check(const kit::JSON& j, std::string_view where) {
    if (j.is_null() || j.is_object()) return {};
    return kit::Fail(Mismatch(j, where, "object"));
  }

  const kit::JSON* Get(std::string_view key) const {
    const kit::JSON* v = kit::FindKey(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  std::string Field(std::string_view key) const {
    return where_.empty() ? std::string(key) : fmt::format("{}.{}", where_, key);
  }

  kit::Status Str(std::string_view key, std::string& out) const {
    const kit::JSON* v = Get(key);
    if (!v) return {};
    if (!v->is_string()) return kit::Fail(Mismatch(*v, Field(key), "string"));
    out = v->get<std::string>();
    return {};
  }
  kit::Status Bool(std::string_view key, bool& out) const {
    const kit::JSON* v = Get(key);
    if (!v) return {};
    if (!v->is_boolean()) return kit::Fail(Mismatch(*v, Field(key), "bool"));
    out = v->get<bool>();
    return {};
  }
  kit::Status Float(std::string_view key, double& out) const {
    const kit::JSON* v = Get(key);
    if (!v) return {};
    if (!v->is_number()) return kit::Fail(Mismatch(*v, Field(key), "float64"));
    out = v->get<double>();
    return {};
  }
  kit::Status OptFloat(std::string_view key, std::optional<double>& out) const {
    double d = 0;
    const kit::JSON* v = Get(key);
    if (!v) return {};
    if (auto st = Float(key, d); !st) return st;
    out = d;
    return {};
  }
  // A JSON number kept as its text: as it came, when it is no 64-bit
  // integer, else the integer's digits.
  kit::Status Number(std::string_view key, std::string& out) const {
    const kit::JSON* v = Get(key);
    if (!v) return {};
    if (!v->is_number()) return kit::Fail(Mismatch(*v, Field(key), "json.Number"));
    if (v->is_number_float() && numbers_) {
      if (auto it = numbers_->find(v); it != numbers_->end()) {
        out = it->second;
        return {};
      }
    }
    out = kit::Dump(*v);
    return {};
  }
  kit::Status Strs(std::string_view key, std::vector<std::string>& out) const {
    const kit::JSON* v = kit::FindKey(obj_, key);
    if (!v) return {};
    if (v->is_null()) {
      out.clear();
      return {};
    }
    if (!v->is_array()) return kit::Fail(Mismatch(*v, Field(key), "[]string"));
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!e.is_string()) return kit::Fail(Mismatch(e, Field(key), "string"));
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return {};
  }
  // A nested record; nullptr when absent or null.
  kit::Result<const kit::JSON*> Object(std::string_view key) const {
    const kit::JSON* v = Get(key);
    if (!v) return nullptr;
    if (!v->is_object()) return kit::Fail(Mismatch(*v, Field(key), "object"));
    return v;
  }
  // A list of records; nullptr when absent or null.
  kit::Result<const kit::JSON*> Array(std::string_view key) const {
    const kit::JSON* v = Get(key);
    if (!v) return nullptr;
    if (!v->is_array()) return kit::Fail(Mismatch(*v, Field(key), "array"));
    for (const auto& e : *v) {
      if (!e.is_null() && !e.is_object()) return kit::Fail(Mismatch(e, Field(key), "object"));
    }
    return v;
  }

 private:
  const kit::JSON& obj_;
  std::string where_;
  const NumberTexts* numbers_;
};

// Stops at the first failing step.
#define SHOPAUTH_TRY(expr)                 \
  if (auto st_ = (expr); !st_) {           \
    return kit::Fail(std::move(st_.error())); \
  }

kit::Status ReadUser(const kit::JSON& j, const NumberTexts& numbers, User& u) {
  Rec r(j, "user", &numbers);
  SHOPAUTH_TRY(r.Number("id", u.ID));
  SHOPAUTH_TRY(r.Str("username", u.Username));
  SHOPAUTH_TRY(r.Str("nickname", u.Nickname));
  SHOPAUTH_TRY(r.Str("email", u.Email));
  SHOPAUTH_TRY(r.Str("mobile", u.Mobile));
  SHOPAUTH_TRY(r.Number("status", u.Status));
  SHOPAUTH_TRY(r.Float("balance", u.Balance));
  SHOPAUTH_TRY(r.Str("createdAt", u.CreatedAt));
  return {};
}

kit::Result<Doc> Top(std::string_view body, std::string_view what) {
  auto j = ParseDoc(body);
  if (!j) return kit::Fail(j.error());
  SHOPAUTH_TRY(Rec::Check(j->value, what));
  return std::move(*j);
}

// A reply {"ok": …, "list": [records]}; a null element reads as a zero record.
template <typename T, typename F>
kit::Result<std::vector<T>> ReadList(std::string_view body, std::string_view what, F read_item) {
  auto j = Top(body, what);
  if (!j) return kit::Fail(j.error());
  std::vector<T> out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  bool ok = false;
  SHOPAUTH_TRY(r.Bool("ok", ok));
  auto list = r.Array("list");
  if (!list) return kit::Fail(list.error());
  if (!*list) return out;
  for (const auto& e : **list) {
    T item;
    if (!e.is_null()) SHOPAUTH_TRY(read_item(Rec(e, "list", &j->numbers), item));
    out.push_back(std::move(item));
  }
  return out;
}

std::string HexByte(unsigned char c) { return fmt::format("%{:02X}", c); }

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool SecretKeyName(std::string_view key) {
  std::string k = kit::AsciiLower(key);
  for (std::string_view word : {"key", "token", "secret", "password", "cipher"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string APIError::Text() const { return Message.empty() ? fmt::format("node auth status {}", Status) : Message; }

kit::Error APIError::ToError() const {
  kit::Error status_node(fmt::format("{}{}", Status, Message.empty() ? "!" : ""), {kAPIErrorTag});
  // The service's message may quote what it was sent, keys included.
  return kit::Error(kit::Secrets().MaskMessage(Text()), {status_node});
}

std::optional<APIError> AsAPIError(const kit::Error& err) {
  for (const auto& cause : err.causes()) {
    if (cause.causes().size() == 1 && cause.causes()[0] == kAPIErrorTag) {
      std::string_view text = cause.message();
      bool empty = kit::HasSuffix(text, "!");
      if (empty) text.remove_suffix(1);
      return APIError{std::atoi(std::string(text).c_str()), empty ? "" : err.message()};
    }
  }
  for (const auto& cause : err.causes()) {
    if (auto found = AsAPIError(cause)) return found;
  }
  return std::nullopt;
}

kit::Result<kit::JSON> ParseJSON(std::string_view text) {
  auto doc = ParseDoc(text);
  if (!doc) return kit::Fail(doc.error());
  return std::move(doc->value);
}

std::string hmacSHA256Hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

std::string signCanonical(std::string_view method, std::string_view signed_path, std::string_view timestamp,
                          std::string_view body) {
  std::string s;
  s.reserve(method.size() + signed_path.size() + timestamp.size() + body.size() + 3);
  s.append(method).append("\n").append(signed_path).append("\n").append(timestamp).append("\n").append(body);
  return s;
}

void xorInPlace(std::string& data, std::string_view key) {
  if (key.empty()) return;
  for (size_t i = 0, k = 0; i < data.size(); ++i, k = k + 1 == key.size() ? 0 : k + 1) {
    data[i] = static_cast<char>(data[i] ^ key[k]);
  }
}

std::string xorCycle(std::string_view data, std::string_view key) {
  std::string out(data);
  xorInPlace(out, key);
  return out;
}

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

APIError nodeAPIError(int status, std::string_view body) {
  if (auto j = ParseJSON(body); j && (j->is_object() || j->is_null())) {
    std::string message;
    if (j->is_object() && Rec(*j, "").Str("message", message) && !message.empty()) return APIError{status, message};
  }
  if (!body.empty()) return APIError{status, std::string(body)};
  return APIError{status, fmt::format("node auth status {}", status)};
}

kit::Result<std::string> encryptPasswordXORBase64(std::string_view key_b64, std::string_view password) {
  auto key = Base64Decode(key_b64);
  if (!key) return kit::Fail(kit::Wrap(key.error(), "decode transport key"));
  if (key->empty()) return kit::Fail("transport key is empty");
  if (password.empty()) return std::string();
  return Base64Encode(xorCycle(password, *key));
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += HexByte(c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
                c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += HexByte(c);
    }
  }
  return out;
}

std::string EncodeForm(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    std::string key = QueryEscape(name);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

bool ValidPlatform(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool ValidAction(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

kit::OrderedJSON UserJSON(const User& u) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["id"] = kit::NumberText(u.ID);
  j["username"] = u.Username;
  j["nickname"] = u.Nickname;
  j["email"] = u.Email;
  j["mobile"] = u.Mobile;
  j["status"] = kit::NumberText(u.Status);
  j["balance"] = u.Balance;
  j["createdAt"] = u.CreatedAt;
  return j;
}

kit::OrderedJSON SiteOptionsJSON(const SiteOptions& o) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["ok"] = o.OK;
  j["emailRegisterEnabled"] = o.EmailRegisterEnabled;
  j["smsRegisterEnabled"] = o.SMSRegisterEnabled;
  j["brandLogoUrl"] = o.BrandLogoURL;
  j["siteTitle"] = o.SiteTitle;
  j["siteAnnouncement"] = o.SiteAnnouncement;
  return j;
}

kit::Result<AuthOK> ReadAuthOK(std::string_view body) {
  auto j = Top(body, "authOK");
  if (!j) return kit::Fail(j.error());
  AuthOK out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  auto user = r.Object("user");
  if (!user) return kit::Fail(user.error());
  if (*user) SHOPAUTH_TRY(ReadUser(**user, j->numbers, out.user));
  SHOPAUTH_TRY(r.Str("authToken", out.AuthToken));
  SHOPAUTH_TRY(r.Str("sessionCookie", out.SessionCookie));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

kit::Result<MeResp> ReadMeResp(std::string_view body) {
  auto j = Top(body, "meResp");
  if (!j) return kit::Fail(j.error());
  MeResp out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  auto user = r.Object("user");
  if (!user) return kit::Fail(user.error());
  if (*user) {
    User u;
    SHOPAUTH_TRY(ReadUser(**user, j->numbers, u));
    out.user = u;
  }
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

kit::Result<NodeMessage> ReadNodeMessage(std::string_view body) {
  auto j = Top(body, "nodeMessage");
  if (!j) return kit::Fail(j.error());
  NodeMessage out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

kit::Result<std::string> ReadTransportKey(std::string_view body) {
  auto j = Top(body, "transportKeyResp");
  if (!j) return kit::Fail(j.error());
  std::string key;
  if (j->value.is_null()) return key;
  SHOPAUTH_TRY(Rec(j->value, "").Str("transportKeyB64", key));
  return key;
}

kit::Result<SiteOptions> ReadSiteOptions(std::string_view body) {
  auto j = Top(body, "SiteOptions");
  if (!j) return kit::Fail(j.error());
  SiteOptions out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  SHOPAUTH_TRY(r.Bool("emailRegisterEnabled", out.EmailRegisterEnabled));
  SHOPAUTH_TRY(r.Bool("smsRegisterEnabled", out.SMSRegisterEnabled));
  SHOPAUTH_TRY(r.Str("brandLogoUrl", out.BrandLogoURL));
  SHOPAUTH_TRY(r.Str("siteTitle", out.SiteTitle));
  SHOPAUTH_TRY(r.Str("siteAnnouncement", out.SiteAnnouncement));
  return out;
}

kit::Result<std::vector<WebCatalogItem>> ReadWebCatalog(std::string_view body) {
  return ReadList<WebCatalogItem>(body, "webCatalogList", [](const Rec& m, WebCatalogItem& item) -> kit::Status {
    SHOPAUTH_TRY(m.Str("modelType", item.ModelType));
    SHOPAUTH_TRY(m.Str("name", item.Name));
    SHOPAUTH_TRY(m.Str("cModelKey", item.CModelKey));
    SHOPAUTH_TRY(m.Str("modelKey", item.ModelKey));
    SHOPAUTH_TRY(m.Strs("endpoints", item.Endpoints));
    SHOPAUTH_TRY(m.OptFloat("contextWindowTokens", item.ContextWindowTokens));
    SHOPAUTH_TRY(m.Float("inputPrice", item.InputPrice));
    return m.Float("outputPrice", item.OutputPrice);
  });
}

kit::Result<std::vector<WebAPIKeyItem>> ReadAPIKeys(std::string_view body) {
  return ReadList<WebAPIKeyItem>(body, "webAPIKeyList", [](const Rec& m, WebAPIKeyItem& item) -> kit::Status {
    SHOPAUTH_TRY(m.Number("id", item.ID));
    return m.Bool("enabled", item.Enabled);
  });
}

kit::Result<RevealResp> ReadReveal(std::string_view body) {
  auto j = Top(body, "revealAPIKeyResp");
  if (!j) return kit::Fail(j.error());
  RevealResp out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  SHOPAUTH_TRY(r.Str("plainKey", out.PlainKey));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

kit::Result<ASREnvelope> ReadASR(std::string_view body) {
  auto j = Top(body, "asrEnvelope");
  if (!j) return kit::Fail(j.error());
  ASREnvelope out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  auto output = r.Object("output");
  if (!output) return kit::Fail(output.error());
  if (*output) {
    Rec o(**output, "output");
    SHOPAUTH_TRY(o.Str("task_id", out.Output.TaskID));
    SHOPAUTH_TRY(o.Str("task_status", out.Output.TaskStatus));
    SHOPAUTH_TRY(o.Str("text", out.Output.Text));
    SHOPAUTH_TRY(o.Str("message", out.Output.Message));
  }
  auto error = r.Object("error");
  if (!error) return kit::Fail(error.error());
  if (*error) SHOPAUTH_TRY(Rec(**error, "error").Str("message", out.ErrorMessage));
  return out;
}

kit::OrderedJSON CatalogModelJSON(const CatalogModel& m) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["name"] = m.Name;
  j["openai_model"] = m.OpenAIModel;
  j["chat_mode"] = m.ChatMode;
  j["context_window"] = m.ContextWindow;
  j["model_type"] = m.ModelType;
  j["input_price"] = m.InputPrice;
  j["output_price"] = m.OutputPrice;
  return j;
}

namespace {

bool ServesResponses(std::string_view e) { return kit::HasSuffix(e, "/responses") || e.find("/v1/responses") != std::string_view::npos; }

std::vector<std::string> Normalized(const std::vector<std::string>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(kit::ToLower(kit::TrimSpace(e)));
  return out;
}

}  // namespace

std::string chatModeFromEndpoints(const std::vector<std::string>& endpoints) {
  auto list = Normalized(endpoints);
  for (const auto& e : list) {
    if (e.find("/chat/completions") != std::string::npos) return "completions";
  }
  for (const auto& e : list) {
    if (ServesResponses(e)) return "responses";
  }
  return "";
}

bool decisionsOnly(const std::vector<std::string>& endpoints) {
  bool any = false;
  for (const auto& e : Normalized(endpoints)) {
    if (e.empty()) continue;
    any = true;
    if (e.find("/decisions") == std::string::npos) return false;
    if (e.find("/chat/completions") != std::string::npos || ServesResponses(e)) return false;
  }
  return any;
}

CatalogModel catalogModelFromWeb(const WebCatalogItem& item) {
  CatalogModel m;
  m.Name = std::string(kit::TrimSpace(item.Name));
  m.OpenAIModel = std::string(kit::TrimSpace(item.CModelKey));
  m.ChatMode = chatModeFromEndpoints(item.Endpoints);
  if (item.ContextWindowTokens && std::isfinite(*item.ContextWindowTokens)) {
    double t = std::trunc(*item.ContextWindowTokens);
    constexpr double kMax = 9.2233720368547748e18;
    m.ContextWindow = t >= kMax ? std::numeric_limits<int64_t>::max() : t <= -kMax ? std::numeric_limits<int64_t>::min()
                                                                                   : static_cast<int64_t>(t);
  }
  m.ModelType = std::string(kit::TrimSpace(item.ModelType));
  m.InputPrice = item.InputPrice;
  m.OutputPrice = item.OutputPrice;
  return m;
}

ASREnd asrTerminalText(const ASROutput& out) {
  std::string status = kit::AsciiLower(kit::TrimSpace(out.TaskStatus));
  std::transform(status.begin(), status.end(), status.begin(), [](unsigned char c) { return std::toupper(c); });
  if (status == "SUCCEEDED") {
    std::string text = kit::Secrets().Mask(std::string(kit::TrimSpace(out.Text)));
    if (text.empty()) return {true, kit::Fail("audio transcription succeeded but text is empty")};
    return {true, text};
  }
  if (status == "FAILED" || status == "CANCELLED" || status == "CANCELED") {
    std::string why = kit::Secrets().MaskMessage(kit::TrimSpace(out.Message));
    if (why.empty()) why = "task_status=" + status;
    return {true, kit::Failf("audio transcription {}: {}", status, why)};
  }
  return {};
}

std::string LogBody(std::string_view body) {
  constexpr size_t kCap = 512;
  // Masking only shortens: a few kilobytes of the body give the whole line.
  std::string_view in = body.substr(0, 4096);
  std::string text;
  bool secret_value = false;  // the string ahead is the value of a secret key
  for (size_t i = 0; i < in.size() && text.size() < kCap * 2;) {
    char c = in[i];
    if (c != '"') {
      if (c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\r') secret_value = false;
      text += c;
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < in.size() && in[end] != '"') end += in[end] == '\\' ? 2 : 1;
    std::string_view token = in.substr(i, std::min(end + 1, in.size()) - i);
    i += token.size();
    if (secret_value) {
      text += "\"***\"";
      secret_value = false;
      continue;
    }
    text.append(token);
    size_t next = i;
    while (next < in.size() && IsJSONSpace(in[next])) ++next;
    if (next < in.size() && in[next] == ':' && SecretKeyName(token)) secret_value = true;
  }
  std::string out;
  for (unsigned char c : kit::ToValidUTF8(kit::Secrets().MaskMessage(text))) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() > kCap || body.size() > in.size()) {
    size_t cut = std::min(out.size(), kCap);
    while (cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
    out += "…";
  }
  return out;
}

namespace {

// A 64-bit integer member; a fraction or an exponent is refused.
kit::Status OptInt64(const Rec& r, std::string_view key, std::optional<int64_t>& out) {
  const kit::JSON* v = r.Get(key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return kit::Fail(Mismatch(*v, r.Field(key), "int64"));
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (!v->is_number_integer()) return kit::Fail(Mismatch(*v, r.Field(key), "int64"));
  out = v->get<int64_t>();
  return {};
}

kit::Status OptStr(const Rec& r, std::string_view key, std::optional<std::string>& out) {
  std::string text;
  if (!r.Get(key)) return {};
  SHOPAUTH_TRY(r.Str(key, text));
  out = std::move(text);
  return {};
}

kit::Status OptStrs(const Rec& r, std::string_view key, OptionalList& out) {
  if (!r.Get(key)) return {};
  std::vector<std::string> list;
  SHOPAUTH_TRY(r.Strs(key, list));
  out = std::move(list);
  return {};
}

// A list of records that is either present (possibly empty) or not.
template <typename T, typename F>
kit::Status OptRecords(const Rec& r, std::string_view key, std::optional<std::vector<T>>& out, F read_item) {
  auto list = r.Array(key);
  if (!list) return kit::Fail(list.error());
  if (!*list) return {};
  std::vector<T> items;
  for (const auto& e : **list) {
    T item;
    if (!e.is_null()) SHOPAUTH_TRY(read_item(Rec(e, std::string(key)), item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

}  // namespace

kit::Result<ClientPresetsResp> ReadClientPresets(std::string_view body) {
  auto j = Top(body, "clientPresetsResp");
  if (!j) return kit::Fail(j.error());
  ClientPresetsResp out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  SHOPAUTH_TRY(OptRecords<PresetRule>(r, "rules", out.Rules, [](const Rec& m, PresetRule& x) -> kit::Status {
    SHOPAUTH_TRY(m.Str("id", x.ID));
    SHOPAUTH_TRY(m.Str("name", x.Name));
    SHOPAUTH_TRY(m.Str("content", x.Content));
    return m.Bool("enabled", x.Enabled);
  }));
  SHOPAUTH_TRY(OptRecords<PresetSkill>(r, "skills", out.Skills, [](const Rec& m, PresetSkill& x) -> kit::Status {
    SHOPAUTH_TRY(m.Str("id", x.ID));
    SHOPAUTH_TRY(m.Str("name", x.Name));
    SHOPAUTH_TRY(m.Str("description", x.Description));
    SHOPAUTH_TRY(m.Str("content", x.Content));
    SHOPAUTH_TRY(m.Str("scope", x.Scope));
    return m.Bool("enabled", x.Enabled);
  }));
  SHOPAUTH_TRY(OptRecords<PresetAgent>(r, "agents", out.Agents, [](const Rec& m, PresetAgent& x) -> kit::Status {
    SHOPAUTH_TRY(m.Str("id", x.ID));
    SHOPAUTH_TRY(m.Str("name", x.Name));
    SHOPAUTH_TRY(m.Str("group", x.Group));
    SHOPAUTH_TRY(m.Str("description", x.Description));
    SHOPAUTH_TRY(OptStrs(m, "capabilities", x.Capabilities));
    SHOPAUTH_TRY(m.Str("system_prompt", x.SystemPrompt));
    SHOPAUTH_TRY(m.Str("model_id", x.ModelID));
    SHOPAUTH_TRY(m.Bool("bind_subagent_mcp", x.BindSubagentMCP));
    SHOPAUTH_TRY(m.Strs("extra_tools", x.ExtraTools));
    SHOPAUTH_TRY(OptStrs(m, "tool_names", x.ToolNames));
    SHOPAUTH_TRY(OptStrs(m, "skill_ids", x.SkillIDs));
    SHOPAUTH_TRY(m.Str("skill_name", x.SkillName));
    SHOPAUTH_TRY(m.Str("skill_description", x.SkillDescription));
    SHOPAUTH_TRY(m.Str("skill_content", x.SkillContent));
    return m.Bool("enabled", x.Enabled);
  }));
  SHOPAUTH_TRY(OptRecords<PresetTool>(r, "tools", out.Tools, [](const Rec& m, PresetTool& x) -> kit::Status {
    SHOPAUTH_TRY(m.Str("name", x.Name));
    SHOPAUTH_TRY(m.Str("description", x.Description));
    SHOPAUTH_TRY(m.Str("group", x.Group));
    SHOPAUTH_TRY(m.Bool("enabled", x.Enabled));
    return m.Str("permission", x.Permission);
  }));
  return out;
}

kit::Result<bool> ReadAgentCallOK(std::string_view body) {
  auto j = Top(body, "agentCallResp");
  if (!j) return kit::Fail(j.error());
  bool ok = false;
  if (!j->value.is_null()) SHOPAUTH_TRY(Rec(j->value, "").Bool("ok", ok));
  return ok;
}

kit::Result<AppReleaseCheck> ReadAppReleaseCheck(std::string_view body) {
  auto j = Top(body, "appReleaseCheckEnvelope");
  if (!j) return kit::Fail(j.error());
  AppReleaseCheck out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("success", out.Success));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  auto data = r.Object("data");
  if (!data) return kit::Fail(data.error());
  if (*data) {
    Rec d(**data, "data");
    ReleaseAsset& a = out.Data;
    SHOPAUTH_TRY(d.Bool("hasUpdate", a.HasUpdate));
    SHOPAUTH_TRY(d.Bool("silentUpdate", a.SilentUpdate));
    SHOPAUTH_TRY(d.Str("downloadUrl", a.DownloadURL));
    SHOPAUTH_TRY(d.Str("fileName", a.FileName));
    SHOPAUTH_TRY(OptInt64(d, "fileSize", a.FileSize));
    SHOPAUTH_TRY(OptStr(d, "checksumSha256", a.ChecksumSHA256));
  }
  return out;
}

}  // namespace internal::shopauth
