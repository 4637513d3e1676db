#include "internal/shopauth/wire_json.h"

#include <utility>

#include "internal/shopauth/wire.h"
#include "kit/text.h"

namespace internal::shopauth {
namespace detail {

namespace {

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

}  // namespace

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

kit::Result<Doc> Top(std::string_view body, std::string_view what) {
  auto j = ParseDoc(body);
  if (!j) return kit::Fail(j.error());
  SHOPAUTH_TRY(Rec::Check(j->value, what));
  return std::move(*j);
}

}  // namespace detail

kit::Result<kit::JSON> ParseJSON(std::string_view text) {
  auto doc = detail::ParseDoc(text);
  if (!doc) return kit::Fail(doc.error());
  return std::move(doc->value);
}

}  // namespace internal::shopauth
