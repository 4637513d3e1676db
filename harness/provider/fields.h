// Lenient readers of members of a streamed JSON event: a member that is
// missing or of another type reads as empty, zero or absent. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/json.h"

namespace harness::provider {

// The member's JSON value, or nullptr when j is no object or lacks it.
inline const kit::OrderedJSON* Member(const kit::OrderedJSON& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

inline std::string String(const kit::OrderedJSON& j, std::string_view key) {
  const kit::OrderedJSON* v = Member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline int64_t Integer(const kit::OrderedJSON& j, std::string_view key) {
  const kit::OrderedJSON* v = Member(j, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_float()) {
    // A figure past the range of int64 reads as zero, like one of another type.
    double d = v->get<double>();
    return d > -9.2233720368547758e18 && d < 9.2233720368547758e18 ? static_cast<int64_t>(d) : 0;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  return v->get<int64_t>();
}

// The member when it is an object, else an empty object.
inline const kit::OrderedJSON& Object(const kit::OrderedJSON& j, std::string_view key) {
  static const kit::OrderedJSON empty = kit::OrderedJSON::object();
  const kit::OrderedJSON* v = Member(j, key);
  return v && v->is_object() ? *v : empty;
}

// The member when it is an array, else an empty array.
inline const kit::OrderedJSON& Array(const kit::OrderedJSON& j, std::string_view key) {
  static const kit::OrderedJSON empty = kit::OrderedJSON::array();
  const kit::OrderedJSON* v = Member(j, key);
  return v && v->is_array() ? *v : empty;
}

}  // namespace harness::provider
