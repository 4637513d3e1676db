// The JSON reading that the account service's wire files share: a parse
// that refuses deep nesting and keeps the text of member numbers, and the
// readers of one member of a record. Not for use outside internal/shopauth.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kit/error.h"
#include "kit/json.h"
#include "kit/jsonkey.h"

namespace internal::shopauth::detail {

inline bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the numbers that are no 64-bit integers, as they came, by the
// address of the object member that holds each.
using NumberTexts = std::unordered_map<const kit::JSON*, std::string>;

// A reply read: its value, with the text of its member numbers.
struct Doc {
  kit::JSON value;
  NumberTexts numbers;
};

// Parses a reply as ParseJSON does, with the text of its member numbers.
kit::Result<Doc> ParseDoc(std::string_view text);

kit::Error Mismatch(const kit::JSON& j, std::string_view field, std::string_view want);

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

// A reply's value, which must be an object or null; what names it in errors.
kit::Result<Doc> Top(std::string_view body, std::string_view what);

}  // namespace internal::shopauth::detail
