// The one reader of decoded JSON values into typed members: strings, bools,
// integers, floats, any JSON value, std::optional, lists and string-keyed
// maps, shared by every record reader. A Policy names what differs between
// readers: the error text of a value of the wrong type, the names of list
// elements and map entries in it, whether an integral float reads as an
// integer, and how its own types (records, times) are read. null leaves a
// plain member as it is, clears a list or map and resets an optional.
// Pure functions, safe from any thread.
//
// A Policy is a type with
//   static kit::Error Mismatch(const kit::JSON& j, std::string_view where, std::string_view want);
//   static std::string Element(std::string_view where, size_t index);
//   static std::string Entry(std::string_view where, std::string_view key);
//     (or std::string_view, when the name is where itself)
//   static constexpr std::string_view kListName;  // the wanted type of a list
//   static constexpr bool kIntegralFloats;        // 2.0 and 1e3 read as integers
//   static constexpr bool kObjectsOnly;           // a kit::JSON or kit::JSONValue member takes an object or null only
//   template <typename T> static kit::Status Decode(const kit::JSON& j, T& out, std::string_view where);
// The last one reads every other member type; it is never given null.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kit/error.h"
#include "kit/json.h"
#include "kit/json_value.h"

namespace kit {

namespace jsondecode {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename Less>
struct IsStringMap<std::map<std::string, T, Less>> : std::true_type {};

// A list: std::vector, or a list type that tells nil from empty through
// SetNil and Empty.
template <typename T>
concept List = requires(T& t, typename T::value_type v) {
  t.push_back(std::move(v));
  t.reserve(size_t{});
} && !std::is_same_v<T, std::string>;

template <typename T>
void SetNil(T& list) {
  if constexpr (requires { list.SetNil(); }) {
    list.SetNil();
  } else {
    list.clear();
  }
}

template <typename T>
T EmptyList() {
  if constexpr (requires { T::Empty(); }) {
    return T::Empty();
  } else {
    return T{};
  }
}

template <typename T>
constexpr std::string_view IntegerName() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 8 ? "int64" : "int";
  } else {
    return sizeof(T) == 8 ? "uint64" : "uint";
  }
}

// An integer of T's range. Only integer literals fit, and integral floats
// when allowed; 1.5 and out-of-range numbers are refused.
template <typename T, bool kIntegralFloats>
bool ReadInteger(const JSON& j, T& out) {
  using Lim = std::numeric_limits<T>;
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(Lim::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<int64_t>(Lim::min()) || v > static_cast<int64_t>(Lim::max())) return false;
    } else {
      if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(Lim::max())) return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  if constexpr (kIntegralFloats) {
    if (j.is_number_float()) {
      double d = j.get<double>();
      // 1e3 or 2.0 carry an integer; 2.5 does not.
      if (!std::isfinite(d) || d != std::trunc(d)) return false;
      if constexpr (std::is_signed_v<T>) {
        if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return false;
        int64_t v = static_cast<int64_t>(d);
        if (v < static_cast<int64_t>(Lim::min()) || v > static_cast<int64_t>(Lim::max())) return false;
        out = static_cast<T>(v);
      } else {
        if (d < 0 || d >= 1.8446744073709552e19) return false;
        uint64_t u = static_cast<uint64_t>(d);
        if (u > static_cast<uint64_t>(Lim::max())) return false;
        out = static_cast<T>(u);
      }
      return true;
    }
  }
  return false;
}

}  // namespace jsondecode

// Reads j into out; where names the member for the policy's messages.
template <typename Policy, typename T>
Status DecodeJSON(const JSON& j, T& out, std::string_view where) {
  namespace jd = jsondecode;
  if constexpr (std::is_same_v<T, JSON> || std::is_same_v<T, JSONValue>) {
    if (Policy::kObjectsOnly && !j.is_null() && !j.is_object()) return Fail(Policy::Mismatch(j, where, "object"));
    out = j;
    return {};
  } else if constexpr (jd::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto st = DecodeJSON<Policy>(j, v, where); !st) return st;
    out = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return Fail(Policy::Mismatch(j, where, "string"));
    out = j.get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return Fail(Policy::Mismatch(j, where, "bool"));
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null()) return {};
    if (!jd::ReadInteger<T, Policy::kIntegralFloats>(j, out)) {
      return Fail(Policy::Mismatch(j, where, jd::IntegerName<T>()));
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return {};
    if (!j.is_number()) return Fail(Policy::Mismatch(j, where, "float64"));
    double d = j.get<double>();
    if (!std::isfinite(d)) return Fail(Policy::Mismatch(j, where, "float64"));
    out = static_cast<T>(d);
    return {};
  } else if constexpr (jd::List<T>) {
    if (j.is_null()) {
      jd::SetNil(out);
      return {};
    }
    if (!j.is_array()) return Fail(Policy::Mismatch(j, where, Policy::kListName));
    T list = jd::EmptyList<T>();
    list.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      if (auto st = DecodeJSON<Policy>(j[i], v, Policy::Element(where, i)); !st) return st;
      list.push_back(std::move(v));
    }
    out = std::move(list);
    return {};
  } else if constexpr (jd::IsStringMap<T>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_object()) return Fail(Policy::Mismatch(j, where, "object"));
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      if (auto st = DecodeJSON<Policy>(it.value(), v, Policy::Entry(where, it.key())); !st) return st;
      out[it.key()] = std::move(v);
    }
    return {};
  } else {
    if (j.is_null()) return {};
    return Policy::Decode(j, out, where);
  }
}

}  // namespace kit
