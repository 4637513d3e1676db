// The one writer of typed members straight into JSON text, for record
// writers that stream a record instead of building its JSON value first:
// it appends the text kit::Dump gives for the value the record's encoder
// would build. Strings, bools, integers, floats, std::optional (null when
// absent) and lists (null when a list that tells nil from empty is nil) are
// written here; a Policy writes every other type (records, times) and calls
// back into Write and WriteMembers for what they hold. Pure functions.
//
// A Policy is a type with
//   template <typename T> static void Write(std::string& out, const T& v);
// which is given every type not written here.
#pragma once

#include <charconv>
#include <string>
#include <tuple>
#include <type_traits>

#include "kit/json.h"
#include "kit/jsondecode.h"

namespace kit::jsonencode {

template <typename Policy, typename T>
void Write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendJSONString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += FormatFloat(v);
  } else if constexpr (jsondecode::IsOptional<T>::value) {
    if (!v) {
      out += "null";
    } else {
      Write<Policy>(out, *v);
    }
  } else if constexpr (jsondecode::List<T>) {
    if constexpr (requires { v.IsNil(); }) {
      if (v.IsNil()) {
        out += "null";
        return;
      }
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      Write<Policy>(out, e);
    }
    out += ']';
  } else {
    Policy::Write(out, v);
  }
}

// Appends v as an object of its members, in order. members is a tuple of
// member descriptions, each with a key and a pointer to member ptr;
// omit(member, value) tells whether a member is left out.
template <typename Policy, typename T, typename Members, typename Omit>
void WriteMembers(std::string& out, const T& v, const Members& members, Omit omit) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& member) {
          const auto& value = v.*(member.ptr);
          if (omit(member, value)) return;
          if (!first) out += ',';
          first = false;
          AppendJSONString(out, member.key);
          out += ':';
          Write<Policy>(out, value);
        };
        (one(m), ...);
      },
      members);
  out += '}';
}

}  // namespace kit::jsonencode
