// Dates in HTTP headers: the preferred IMF-fixdate form, and the two older
// forms that readers must still accept (RFC 850 and asctime). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kit {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given Unix second.
std::string FormatHTTPDate(int64_t unix_sec);
// The Unix second of a date in any of the three forms; nullopt otherwise.
std::optional<int64_t> ParseHTTPDate(std::string_view s);

}  // namespace kit
