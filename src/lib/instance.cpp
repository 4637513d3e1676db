#include "src/lib/instance.h"

#include <cstdint>

#include <fmt/format.h>

namespace src::lib {

std::string InstanceAppId(std::string_view identifier, std::string_view folder) {
  // FNV-1a, 64 bits: stable across builds, unlike std::hash.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : folder) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("{}.d{:016x}", identifier, hash);
}

}  // namespace src::lib
