// Argument decoding of the built-in tools: one call's raw JSON arguments
// into the tool's parameter record. A record lists its members in a Fields
// method; keys match exactly first, else ignoring letter case, unknown keys
// are ignored, `null` gives the zero record, and std::optional members tell
// a present value from an absent (or null) one. Also the JSON-schema helper
// for the tools' parameter objects. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/core/tool.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/jsondecode.h"

namespace harness::tool::builtin {

class ArgFields;

// A parameter record: a struct with `void Fields(ArgFields& f)` that names
// each member once, as in
//   struct ReadArgs {
//     std::string path;
//     std::optional<int64_t> offset;
//     void Fields(ArgFields& f) { f("path", path); f("offset", offset); }
//   };
// Member types: std::string, bool, integers, double, kit::JSON (any value),
// std::optional<T>, std::vector<T>, std::map<std::string, T> and nested
// records. Members keep their value when their key is missing.
template <typename T>
concept ArgRecord = requires(T& t, ArgFields& f) { t.Fields(f); };

namespace detail {

// How the tools' arguments read: "json: cannot unmarshal <json type> into
// field <name> of type <type>", members named by their path ("items[0].id",
// "env.KEY"), integers only from integer literals, any value for a
// kit::JSON member, and parameter records through their Fields.
struct ArgsPolicy {
  static kit::Error Mismatch(const kit::JSON& j, std::string_view where, std::string_view want);
  static std::string Element(std::string_view where, size_t index);
  static std::string Entry(std::string_view where, std::string_view key);
  static constexpr std::string_view kListName = "array";
  static constexpr bool kIntegralFloats = false;
  static constexpr bool kObjectsOnly = false;
  template <typename T>
  static kit::Status Decode(const kit::JSON& j, T& out, std::string_view where);
};

// The members of an object decoded into a record whose Fields were
// collected in f.
kit::Status DecodeObject(const kit::JSON& j, ArgFields& f, const std::string& prefix);

}  // namespace detail

// The member list of one record, filled by its Fields method.
class ArgFields {
 public:
  template <typename T>
  void operator()(std::string_view key, T& member) {
    entries_.push_back(Entry{std::string(key), &member, &Decode<T>});
  }

 private:
  friend kit::Status detail::DecodeObject(const kit::JSON& j, ArgFields& f, const std::string& prefix);

  using DecodeFn = kit::Status (*)(const kit::JSON&, void*, std::string_view);
  struct Entry {
    std::string key;
    void* member;
    DecodeFn decode;
  };

  template <typename T>
  static kit::Status Decode(const kit::JSON& j, void* member, std::string_view name) {
    return kit::DecodeJSON<detail::ArgsPolicy>(j, *static_cast<T*>(member), name);
  }

  std::vector<Entry> entries_;
};

namespace detail {

template <typename T>
kit::Status ArgsPolicy::Decode(const kit::JSON& j, T& out, std::string_view where) {
  static_assert(ArgRecord<T>, "unsupported member type of a tool's parameter record");
  if (!j.is_object()) return kit::Fail(Mismatch(j, where, "object"));
  ArgFields f;
  out.Fields(f);
  return DecodeObject(j, f, std::string(where) + ".");
}

}  // namespace detail

// The rules in which tool families differ. The defaults are those of the
// built-in tools.
struct ArgsOptions {
  // A text of zero length reads as "{}" instead of failing with "tool
  // arguments are required". White space alone is never empty.
  bool empty_is_object = false;
  // A text that stops early fails with the note "; arguments JSON
  // truncated; tool was not executed" after its cause.
  bool note_truncation = true;
};

namespace detail {

// Parses the raw arguments; null when the text is JSON null. Logs and
// returns the decoding errors.
kit::Result<kit::JSON> ParseArgs(std::string_view raw, const ArgsOptions& opts);
// Wraps a member error as decodeArgs returns it, logging it first.
kit::Error ArgsError(const kit::Error& cause, const kit::JSON& parsed);

}  // namespace detail

// Decodes one call's raw argument bytes into rec: exactly one JSON value,
// nothing but white space after it. Errors, returned as the tools return
// them:
//   "tool arguments are required"                      (no bytes at all)
//   "decode tool args: <cause>; arguments JSON truncated; tool was not executed"
//   "decode tool args: <cause>"                        (any other failure)
// opts changes the first two (see ArgsOptions). A failure is logged without
// the argument values, which may carry keys.
template <ArgRecord T>
kit::Status decodeArgs(std::string_view raw, T& rec, const ArgsOptions& opts = {}) {
  auto parsed = detail::ParseArgs(raw, opts);
  if (!parsed) return kit::Fail(parsed.error());
  if (parsed->is_null()) return {};
  kit::Status st;
  if (!parsed->is_object()) {
    st = kit::Fail(detail::ArgsPolicy::Mismatch(*parsed, "", "object"));
  } else {
    ArgFields f;
    rec.Fields(f);
    st = detail::DecodeObject(*parsed, f, "");
  }
  if (!st) return kit::Fail(detail::ArgsError(st.error(), *parsed));
  return {};
}

// One property of a parameter schema.
struct SchemaProperty {
  std::string key;
  std::string type;  // "string", "integer", "boolean", ...
  std::string description;
  std::vector<std::string> enum_values = {};  // "enum" when not empty
  std::optional<kit::JSON> items = {};        // "items" when set
};

// Whether a schema without required keys says "required":[] (the built-in
// tools) or leaves the member out (the workspace tools).
enum class EmptyRequired { kListed, kLeftOut };

// {"type":"object","properties":{key:{"type":..,"description":..},...},
//  "required":[...]} (the required keys in the given order): the one
// builder of every tool's parameter schema.
kit::JSON ObjectSchema(const std::vector<SchemaProperty>& properties, const std::vector<std::string>& required,
                       EmptyRequired empty = EmptyRequired::kListed);

// {"type":type,"description":description}
kit::JSON TypedProperty(std::string_view type, std::string_view description);

// The arguments of a tool that takes none: every member is accepted and
// ignored.
struct NoArgs {
  void Fields(ArgFields&) {}
};

}  // namespace harness::tool::builtin
