#include "kit/strconv.h"

#include <limits>

#include "kit/text.h"

namespace kit {

Result<int64_t> ParseInt(std::string_view s) {
  auto fail = [&](std::string_view why) { return Failf("parsing {}: {}", Quote(s), why); };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  // The digits are read as an unsigned magnitude first, so a bad character
  // after a value past 2^64 is a range error and one after 2^63 a syntax
  // error; then the sign's bound applies.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return fail("value out of range");
    n = n * 10 + d;
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (negative) {
    if (n > kMinMagnitude) return fail("value out of range");
    return n == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  if (n >= kMinMagnitude) return fail("value out of range");
  return static_cast<int64_t>(n);
}

Result<int64_t> Atoi(std::string_view s) {
  auto n = ParseInt(s);
  if (!n) return Failf("strconv.Atoi: {}", n.error().message());
  return n;
}

}  // namespace kit
