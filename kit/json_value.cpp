/*
 * Holds a JSON value behind a shared pointer; no pointer and a held null read alike in Get, IsNull
 * and comparison.
 */
#include "kit/json_value.h"

#include <utility>

#include "kit/json.h"

namespace kit {

JSONValue::JSONValue(const JSON& v) : v_(std::make_shared<const JSON>(v)) {}
JSONValue::JSONValue(JSON&& v) : v_(std::make_shared<const JSON>(std::move(v))) {}

const JSON& JSONValue::Get() const {
  // Static, so the reference returned for null outlives the call.
  static const JSON null_value;
  return v_ ? *v_ : null_value;
}

void JSONValue::Set(JSON v) { v_ = std::make_shared<const JSON>(std::move(v)); }

bool JSONValue::IsNull() const { return !v_ || v_->is_null(); }

bool operator==(const JSONValue& a, const JSONValue& b) {
  return a.Get() == b.Get();
}

}  // namespace kit
