// Member lookup of the lenient JSON readers: a key matches a member of the
// same name or, failing that, the first member whose name equals it without
// regard to letter case ("MCPServers" for "mcpServers"). Pure functions.
#pragma once

#include <string_view>

#include "kit/json.h"

namespace kit {

// Case-insensitive comparison by simple lower-case mapping, code point by
// code point.
bool KeyEqualFold(std::string_view a, std::string_view b);

// The member's value, or nullptr when obj is no object or has no such member.
template <typename J>
const J* FindKey(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (KeyEqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace kit
