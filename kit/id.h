// Identifiers of stored records and random bytes from the system's secure
// source. Safe from any thread.
#pragma once

#include <string>

namespace kit {

// 16 random bytes as 32 lower-case hexadecimal characters.
std::string NewID();
// n random bytes. Aborts the process when the system source fails, since no
// identifier or key may ever come from a weaker one.
std::string RandomBytes(size_t n);
std::string HexEncode(std::string_view bytes);

}  // namespace kit
