// Search helpers over stored text: LIKE escaping and the short excerpt around
// a hit that search results show. Case is folded one code point to one
// (simple lower case), so positions in the folded text are positions in the
// given text. All functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kit {

// Every backslash, "%" and "_" preceded by a backslash, in one pass, for
// LIKE ... ESCAPE '\'.
std::string EscapeLike(std::string_view s);
// The LIKE ... ESCAPE '\' pattern of a contains search: the escaped text
// enclosed in "%".
std::string LikeContains(std::string_view s);

// The code-point position of the first occurrence of part in text, both
// compared in simple lower case; -1 when there is none. An empty part is
// found at 0.
int64_t IndexFold(std::string_view text, std::string_view part);

// Up to 24 code points before the first case-insensitive occurrence of query
// in text, the hit in 「」, up to 24 code points after it, and "…" at a side
// where text goes on. The hit keeps the case of text. "" when text or query
// is empty or the query does not occur.
std::string SnippetAround(std::string_view text, std::string_view query);

}  // namespace kit
