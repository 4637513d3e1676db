/*
 * Compares two keys, trying exact bytes before lower-casing both whole strings.
 */
#include "kit/jsonkey.h"

#include "kit/text.h"

namespace kit {

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  return ToLower(a) == ToLower(b);
}

}  // namespace kit
