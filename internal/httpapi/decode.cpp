/*
 * Turns a request body into a JSON value and gives handlers typed access to its members. The plain
 * decodeJSON picks the body's source and passes the text to ReadFirstJSON; the overload with field
 * specs then checks the member types. The readers after it return zero values for a member of the
 * wrong type without reporting it, so a handler that wants an error must declare its fields and
 * decode through the overload first. Null counts as absent throughout, through FieldMember and
 * FieldFits.
 */
#include "internal/httpapi/decode.h"

#include <fmt/format.h>

#include "kit/log.h"

namespace internal::httpapi {

// Drives the library's tree builder through its event interface because the last argument, false,
// lets parsing stop after one value: {"a":1} followed by other text still yields the object.
kit::Result<kit::JSON> ReadFirstJSON(std::string_view text) {
  kit::JSON out;
  nlohmann::detail::json_sax_dom_parser<kit::JSON> sax(out, false);
  size_t begin = text.find_first_not_of(" \t\r\n");
  // Blank text gives "EOF", while a value that breaks off, such as {"a":, gives "unexpected EOF"
  // further down.
  if (begin == std::string_view::npos) return kit::Fail("EOF");
  // Runs before the parser, so text nested too deeply is refused before a tree is built from it.
  if (auto st = kit::CheckJSONDepth(text.substr(begin)); !st) return kit::Fail(st.error());
  bool ok = false;
  std::string err;
  try {
    ok = kit::JSON::sax_parse(text.substr(begin), &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!ok || sax.is_errored()) {
    if (err.empty()) {
      // Run once more with exceptions for the reader's message.
      try {
        nlohmann::detail::json_sax_dom_parser<kit::JSON> strict(out, true);
        kit::JSON::sax_parse(text.substr(begin), &strict, nlohmann::detail::input_format_t::json, false);
      } catch (const std::exception& e) {
        err = e.what();
      }
    }
    if (err.empty()) err = "invalid JSON";
    // The reader quotes the text it last read; bodies carry API keys, so
    // the message keeps only the position and the kind of fault.
    if (auto cut = err.find("; last read:"); cut != std::string::npos) err.erase(cut);
    if (err.find("unexpected end of input") != std::string::npos) err = "unexpected EOF";
    return kit::Fail(err);
  }
  return out;
}

kit::Result<kit::JSON> decodeJSON(const httpx::Request& req) {
  // Only a declared zero length counts as an empty object. An empty body without a declared length
  // goes on to the reader and fails with "EOF".
  if (req.content_length && *req.content_length == 0) return kit::JSON::object();
  auto v = req.body_file ? ReadFirstJSON(req.BodyText()) : ReadFirstJSON(req.body);
  if (!v) {
    kit::Log("decode json {}: {}", req.path, v.error());
    return kit::Fail(kit::Wrap(v.error(), "decode json"));
  }
  return v;
}

namespace {

std::string_view FieldKindName(Field kind) {
  switch (kind) {
    case Field::kString: return "string";
    case Field::kBool: return "bool";
    case Field::kInt: return "int";
    case Field::kNumber: return "float64";
    case Field::kStrings: return "[]string";
    case Field::kStringMap: return "map[string]string";
    case Field::kObject: return "object";
    case Field::kAny: return "any";
  }
  return "any";
}

// Null fits every kind. An integer also fits kNumber, but 3.0 does not fit kInt, because the
// parser stores it as a floating-point value.
bool FieldFits(const kit::JSON& v, Field kind) {
  if (v.is_null()) return true;
  switch (kind) {
    case Field::kString: return v.is_string();
    case Field::kBool: return v.is_boolean();
    case Field::kInt: return v.is_number_integer() || v.is_number_unsigned();
    case Field::kNumber: return v.is_number();
    case Field::kStrings:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_string() && !e.is_null()) return false;
      }
      return true;
    case Field::kStringMap:
      if (!v.is_object()) return false;
      for (const auto& [k, e] : v.items()) {
        if (!e.is_string() && !e.is_null()) return false;
      }
      return true;
    case Field::kObject: return v.is_object();
    case Field::kAny: return true;
  }
  return true;
}

// The pointer refers into body, so it holds only while body lives and is not changed.
const kit::JSON* FieldMember(const kit::JSON& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// Fields are checked in the order given and the first mismatch ends the check, so one error is
// reported per request.
kit::Result<kit::JSON> decodeJSON(const httpx::Request& req, std::initializer_list<FieldSpec> fields) {
  auto body = decodeJSON(req);
  if (!body) return body;
  auto refuse = [&](const std::string& cause) -> kit::Result<kit::JSON> {
    kit::Log("decode json {}: {}", req.path, cause);
    return kit::Fail(kit::Wrap(kit::Error(cause), "decode json"));
  };
  if (body->is_null()) return kit::JSON::object();
  if (!body->is_object()) {
    return refuse(fmt::format("json: cannot unmarshal {} into a request object", kit::JSONTypeName(*body)));
  }
  for (const auto& f : fields) {
    auto it = body->find(f.key);
    if (it == body->end() || FieldFits(*it, f.kind)) continue;
    std::string_view got = kit::JSONTypeName(*it);
    // Here the container has the right type and the fault is inside it: [1,"a"] for a string list
    // is reported as "array element", as naming the array itself would mislead.
    if (f.kind == Field::kStrings && it->is_array()) got = "array element";
    if (f.kind == Field::kStringMap && it->is_object()) got = "object member";
    if (f.kind == Field::kInt && it->is_number()) got = "fractional number";
    return refuse(fmt::format("json: cannot unmarshal {} into field {} of type {}", got, f.key, FieldKindName(f.kind)));
  }
  return body;
}

kit::Result<std::optional<kit::Time>> Version(const kit::JSON& body) {
  std::string text = Str(body, "version");
  // Str also gives "" for a member that is not a string, so a number here is caught only if the
  // record declared "version" as a string.
  if (text.empty()) return std::optional<kit::Time>();
  auto t = kit::ParseRFC3339(text);
  if (!t) return kit::Fail(kit::Error(kit::ErrorKind::kInvalid, "decode json: version: " + t.error().message()));
  return std::optional<kit::Time>(*t);
}

std::string Str(const kit::JSON& body, std::string_view key) {
  const auto* v = FieldMember(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool Flag(const kit::JSON& body, std::string_view key) {
  const auto* v = FieldMember(body, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t Int(const kit::JSON& body, std::string_view key) {
  const auto* v = FieldMember(body, key);
  if (!v) return 0;
  // A fractional number is not truncated: 1.5 fails the integer tests and reads as 0.
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  return 0;
}

double Num(const kit::JSON& body, std::string_view key) {
  const auto* v = FieldMember(body, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

std::vector<std::string> Strs(const kit::JSON& body, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = FieldMember(body, key);
  if (!v || !v->is_array()) return out;
  // An element that is not a string becomes "" instead of being skipped, so positions are kept:
  // ["a",null,"b"] gives "a", "", "b".
  for (const auto& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

std::map<std::string, std::string> StrMap(const kit::JSON& body, std::string_view key) {
  std::map<std::string, std::string> out;
  const auto* v = FieldMember(body, key);
  if (!v || !v->is_object()) return out;
  // A null value keeps its key with an empty string, so the caller still sees that the key was
  // sent.
  for (const auto& [k, e] : v->items()) out[k] = e.is_string() ? e.get<std::string>() : std::string();
  return out;
}

// Tells an explicit zero from a member left out: for {"n":0}, Int gives 0 either way but this is
// true.
bool Present(const kit::JSON& body, std::string_view key) { return FieldMember(body, key) != nullptr; }

}  // namespace internal::httpapi
