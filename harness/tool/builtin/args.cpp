#include "harness/tool/builtin/args.h"

#include "kit/log.h"
#include "kit/text.h"

namespace harness::tool::builtin {

namespace detail {

namespace {

constexpr char kTruncatedNote[] = "; arguments JSON truncated; tool was not executed";
constexpr char kEndOfInput[] = "unexpected end of JSON input";

// What the log shows of the arguments: their member names and value types,
// never the values, which may hold keys or passwords.
std::string Shape(const kit::JSON& j) {
  if (!j.is_object()) return std::string(kit::JSONTypeName(j));
  std::string out = "{";
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += kit::Quote(kit::CutRunes(it.key(), 64));
    out += ':';
    out += kit::JSONTypeName(it.value());
  }
  out += '}';
  return out;
}

void LogFailure(const kit::Error& cause, std::string_view raw_shape) {
  kit::Log("decode tool args: {} raw={}", cause.message(), raw_shape);
}

// The parser's message without its tag and without the text it last read,
// which would quote the arguments.
std::string SyntaxMessage(std::string_view what) {
  if (auto p = what.find("] "); !what.empty() && what.front() == '[' && p != std::string_view::npos) {
    what.remove_prefix(p + 2);
  }
  if (auto p = what.find("; last read"); p != std::string_view::npos) what = what.substr(0, p);
  return std::string(what);
}

bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

kit::Error ArgsPolicy::Mismatch(const kit::JSON& j, std::string_view where, std::string_view want) {
  std::string_view got = kit::JSONTypeName(j);
  if (where.empty()) return kit::Errorf("json: cannot unmarshal {} into the arguments object", got);
  return kit::Errorf("json: cannot unmarshal {} into field {} of type {}", got, where, want);
}

std::string ArgsPolicy::Element(std::string_view where, size_t index) {
  return fmt::format("{}[{}]", where, index);
}

std::string ArgsPolicy::Entry(std::string_view where, std::string_view key) {
  return fmt::format("{}.{}", where, key);
}

kit::Status DecodeObject(const kit::JSON& j, ArgFields& f, const std::string& prefix) {
  // The first error is kept; the remaining members are still decoded, so
  // a record is filled as far as it can be.
  std::optional<kit::Error> first;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const ArgFields::Entry* hit = nullptr;
    for (const auto& e : f.entries_) {
      if (e.key == key) {
        hit = &e;
        break;
      }
    }
    if (hit == nullptr) {
      std::string folded = kit::ToLower(key);
      for (const auto& e : f.entries_) {
        if (kit::ToLower(e.key) == folded) {
          hit = &e;
          break;
        }
      }
    }
    if (hit == nullptr) continue;
    if (auto st = hit->decode(it.value(), hit->member, prefix + hit->key); !st && !first) first = st.error();
  }
  if (first) return kit::Fail(*first);
  return {};
}

kit::Result<kit::JSON> ParseArgs(std::string_view raw, const ArgsOptions& opts) {
  if (raw.empty()) {
    if (opts.empty_is_object) return kit::JSON::object();
    return kit::Fail("tool arguments are required");
  }
  std::string fixed;
  std::string_view text = raw;
  if (!kit::ValidUTF8(text)) {
    // Invalid bytes inside strings read as U+FFFD; outside them they are a
    // syntax error either way.
    fixed = kit::ToValidUTF8(text);
    text = fixed;
  }
  std::string shape = fmt::format("<{} bytes>", raw.size());
  if (Blank(text)) {
    kit::Error cause(kEndOfInput);
    kit::Error err = opts.note_truncation
                         ? kit::Error(std::string("decode tool args: ") + kEndOfInput + kTruncatedNote, {cause})
                         : kit::Wrap(cause, "decode tool args");
    LogFailure(cause, shape);
    return kit::Fail(err);
  }
  if (auto st = kit::CheckJSONDepth(text); !st) {
    LogFailure(st.error(), shape);
    return kit::Fail(kit::Wrap(st.error(), "decode tool args"));
  }
  try {
    return kit::JSON::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // An error found at the very end of the text means the text stopped
    // early: an open string, object, array or literal.
    bool at_end = e.byte > text.size();
    kit::Error cause(at_end ? std::string(kEndOfInput) : SyntaxMessage(e.what()));
    kit::Error err = at_end && opts.note_truncation
                         ? kit::Error("decode tool args: " + cause.message() + kTruncatedNote, {cause})
                         : kit::Wrap(cause, "decode tool args");
    LogFailure(cause, shape);
    return kit::Fail(err);
  } catch (const nlohmann::json::exception& e) {
    kit::Error cause(SyntaxMessage(e.what()));
    LogFailure(cause, shape);
    kit::Error err = kit::Wrap(cause, "decode tool args");
    return kit::Fail(err);
  }
}

kit::Error ArgsError(const kit::Error& cause, const kit::JSON& parsed) {
  LogFailure(cause, Shape(parsed));
  return kit::Wrap(cause, "decode tool args");
}

}  // namespace detail

// The schemas are made member by member: a braced list would build a
// temporary array for every key and value.

kit::JSON ObjectSchema(const std::vector<SchemaProperty>& properties, const std::vector<std::string>& required,
                       EmptyRequired empty) {
  kit::JSON props(kit::JSON::value_t::object);
  auto& by_key = props.get_ref<kit::JSON::object_t&>();
  for (const auto& p : properties) {
    kit::JSON prop = TypedProperty(p.type, p.description);
    if (!p.enum_values.empty()) prop["enum"] = p.enum_values;
    if (p.items) prop["items"] = *p.items;
    by_key.insert_or_assign(p.key, std::move(prop));
  }
  kit::JSON schema(kit::JSON::value_t::object);
  auto& members = schema.get_ref<kit::JSON::object_t&>();
  members.emplace("properties", std::move(props));
  if (!required.empty() || empty == EmptyRequired::kListed) members.emplace("required", required);
  members.emplace("type", "object");
  return schema;
}

kit::JSON TypedProperty(std::string_view type, std::string_view description) {
  kit::JSON property(kit::JSON::value_t::object);
  auto& members = property.get_ref<kit::JSON::object_t&>();
  members.emplace("description", description);
  members.emplace("type", type);
  return property;
}

}  // namespace harness::tool::builtin
