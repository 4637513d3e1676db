// JSONValue: one kit::JSON held out of line, so that records can carry a
// dynamic JSON member (a tool's schema, an extra request body) without
// making every includer compile the JSON library. Null by default; copies
// share the held value, which is never changed in place, so a JSONValue is
// as safe between threads as any plain value. Get and Set need kit/json.h.
#pragma once

#include <memory>

#include "kit/json_fwd.h"

namespace kit {

class JSONValue {
 public:
  JSONValue() = default;  // null
  JSONValue(const JSON& v);  // NOLINT: implicit on purpose, a value holding v
  JSONValue(JSON&& v);       // NOLINT

  // The held value; a null JSON when none is held.
  const JSON& Get() const;
  void Set(JSON v);
  bool IsNull() const;

  friend bool operator==(const JSONValue& a, const JSONValue& b);

 private:
  std::shared_ptr<const JSON> v_;  // nullptr: null
};

}  // namespace kit
