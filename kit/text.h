// Text helpers shared by every package: quoting as in messages ("%q"),
// white-space trimming and UTF-8 code points. All functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kit {

// The text in double quotes with backslash escapes: printable characters stay
// as they are, control and non-printable characters become \n, \t, \x1b,
// \u00ad and the like, and each invalid UTF-8 byte becomes \x.. .
std::string Quote(std::string_view s);

// ASCII white space, U+0085, U+00A0 and the Unicode space separators.
bool IsSpace(int32_t r);
// White space at both ends removed (ASCII white space and Unicode spaces).
std::string_view TrimSpace(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// True when s holds CR, LF or NUL: text that would end a line of an HTTP
// head, or a C string, before its end.
bool HasLineBreakOrNUL(std::string_view s);

// Number of code points; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// The first n code points (the whole text when it is shorter).
std::string_view CutRunes(std::string_view s, size_t n);
// Simple lower case, one code point to one.
std::string ToLower(std::string_view s);
// ASCII lower case only.
std::string AsciiLower(std::string_view s);
// Equal when ASCII letters are compared without case.
bool AsciiEqualFold(std::string_view a, std::string_view b);
// The value of one hexadecimal digit, either case; -1 for any other byte.
int HexValue(char c);

bool ValidUTF8(std::string_view s);
// Each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Decodes one code point at s[i]; returns it and advances i. An invalid byte
// gives -1 and advances by one.
int32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, int32_t r);

}  // namespace kit
