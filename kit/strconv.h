// Whole-text decimal integers with the error texts users of this system see
// in messages: parsing "x": invalid syntax / value out of range. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/error.h"

namespace kit {

// Base 10 with an optional sign, digits only, into 64 bits.
Result<int64_t> ParseInt(std::string_view s);

// ParseInt with the error prefixed "strconv.Atoi: ".
Result<int64_t> Atoi(std::string_view s);

}  // namespace kit
