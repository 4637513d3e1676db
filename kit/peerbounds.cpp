/*
 * Words the error for an exceeded bound and wraps ErrPeerBound in it.
 */
#include "kit/peerbounds.h"

#include <fmt/format.h>

namespace kit {

const Error ErrPeerBound("peer answer exceeds a bound");

std::string BoundText(size_t bound) {
  constexpr size_t kMiB = size_t{1} << 20;
  // 1572864 is one and a half MiB, so it prints as bytes.
  if (bound >= kMiB && bound % kMiB == 0) return fmt::format("{} MiB", bound / kMiB);
  return fmt::format("{} bytes", bound);
}

Error PeerTooLarge(std::string_view what, size_t bound) {
  return Error(fmt::format("{} exceeds {}", what, BoundText(bound)), {ErrPeerBound});
}

}  // namespace kit
