// Lexical path handling on "/"-separated paths. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kit {

// The shortest equivalent path: repeated slashes, "." and ".." elements
// resolved lexically; "" becomes ".". A rooted path stays rooted and ".."
// never climbs above "/".
std::string CleanPath(std::string_view p);
// Joins elements with "/" and cleans the result; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
// The last element, as after cleaning ("" gives ".", "/" gives "/").
std::string BaseName(std::string_view p);
// Everything but the last element, cleaned.
std::string DirName(std::string_view p);

// True when child is root or lies below it, comparing cleaned paths element
// by element (so /a/bc is not below /a/b). Both must be absolute or both
// relative; no link is resolved here.
bool PathWithin(std::string_view root, std::string_view child);

}  // namespace kit
