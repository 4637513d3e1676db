// Argument decoding of the built-in tools: one call's raw JSON arguments
// into the tool's parameter record. A record lists its members in a Fields
// method; keys match exactly first, else ignoring letter case, unknown keys
// are ignored, `null` gives the zero record, and std::optional members tell
// a present value from an absent (or null) one. Also the JSON-schema helper
// for the tools' parameter objects. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/json.h"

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

// Decodes one value into *out; name is the member's path for messages.
template <typename T>
kit::Status DecodeValue(const kit::JSON& j, T& out, const std::string& name);

// "json: cannot unmarshal <json type> into field <name> of type <type>".
kit::Error TypeError(const kit::JSON& j, const std::string& name, std::string_view type);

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

  using DecodeFn = kit::Status (*)(const kit::JSON&, void*, const std::string&);
  struct Entry {
    std::string key;
    void* member;
    DecodeFn decode;
  };

  template <typename T>
  static kit::Status Decode(const kit::JSON& j, void* member, const std::string& name) {
    return detail::DecodeValue(j, *static_cast<T*>(member), name);
  }

  std::vector<Entry> entries_;
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T, std::less<>>> : std::true_type {};

kit::Status DecodeString(const kit::JSON& j, std::string& out, const std::string& name);
kit::Status DecodeBool(const kit::JSON& j, bool& out, const std::string& name);
kit::Status DecodeInt(const kit::JSON& j, int64_t lo, uint64_t hi, int64_t& out, const std::string& name,
                      std::string_view type);
kit::Status DecodeUint(const kit::JSON& j, uint64_t hi, uint64_t& out, const std::string& name,
                       std::string_view type);
kit::Status DecodeDouble(const kit::JSON& j, double& out, const std::string& name);

template <typename T>
kit::Status DecodeValue(const kit::JSON& j, T& out, const std::string& name) {
  if constexpr (std::is_same_v<T, kit::JSON>) {
    out = j;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    // null: absent, as a missing key.
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto st = DecodeValue(j, v, name); !st) return st;
    out = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(j, out, name);
  } else if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(j, out, name);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    if (j.is_null()) return {};
    if (auto st = DecodeInt(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v, name,
                            sizeof(T) == 8 ? "int64" : "int");
        !st) {
      return st;
    }
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v = 0;
    if (j.is_null()) return {};
    if (auto st = DecodeUint(j, std::numeric_limits<T>::max(), v, name, sizeof(T) == 8 ? "uint64" : "uint"); !st) {
      return st;
    }
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (j.is_null()) return {};
    if (auto st = DecodeDouble(j, v, name); !st) return st;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return kit::Fail(TypeError(j, name, "array"));
    T list;
    list.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      if (auto st = DecodeValue(j[i], v, name + "[" + std::to_string(i) + "]"); !st) return st;
      list.push_back(std::move(v));
    }
    out = std::move(list);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_object()) return kit::Fail(TypeError(j, name, "object"));
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      if (auto st = DecodeValue(it.value(), v, name + "." + it.key()); !st) return st;
      out[it.key()] = std::move(v);
    }
    return {};
  } else if constexpr (ArgRecord<T>) {
    if (j.is_null()) return {};
    if (!j.is_object()) return kit::Fail(TypeError(j, name, "object"));
    ArgFields f;
    out.Fields(f);
    return DecodeObject(j, f, name + ".");
  } else {
    static_assert(sizeof(T) == 0, "unsupported member type of a tool's parameter record");
  }
}

// Parses the raw arguments; null when the text is JSON null. Logs and
// returns the decoding errors.
kit::Result<kit::JSON> ParseArgs(std::string_view raw);
// Wraps a member error as decodeArgs returns it, logging it first.
kit::Error ArgsError(const kit::Error& cause, const kit::JSON& parsed);

}  // namespace detail

// Decodes one call's raw argument bytes into rec. Errors, returned as the
// tools return them:
//   "tool arguments are required"                      (no bytes at all)
//   "decode tool args: <cause>; arguments JSON truncated; tool was not executed"
//   "decode tool args: <cause>"                        (any other failure)
// A failure is logged without the argument values, which may carry keys.
template <ArgRecord T>
kit::Status decodeArgs(std::string_view raw, T& rec) {
  auto parsed = detail::ParseArgs(raw);
  if (!parsed) return kit::Fail(parsed.error());
  if (parsed->is_null()) return {};
  kit::Status st;
  if (!parsed->is_object()) {
    st = kit::Fail(detail::TypeError(*parsed, "", "object"));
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
};

// {"type":"object","properties":{key:{"type":..,"description":..},...},
//  "required":[...]} (the required keys in the given order).
kit::JSON ObjectSchema(const std::vector<SchemaProperty>& properties, const std::vector<std::string>& required);

}  // namespace harness::tool::builtin
