// The one JSON writer and reader of the system. Records are built as
// OrderedJSON (members in insertion order); objects built as maps use JSON
// (keys in ascending byte order). Dump writes the same text on every path:
// "<", ">" and "&" as \u003c, \u003e and \u0026 (unless turned off), each
// invalid UTF-8 byte as \ufffd, U+2028/U+2029 escaped, integers exact and
// other numbers in their shortest round-trip form. All functions are pure.
#pragma once

#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "kit/json_fwd.h"

namespace kit {

struct JSONOptions {
  // Write "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // Empty: compact. Otherwise each level is indented by this text, with
  // "key": value pairs and one element per line.
  std::string indent;
  // Write the members of every object in ascending byte order of the keys,
  // also for OrderedJSON (a decoded dynamic object written back as a map).
  bool sort_keys = false;
};

std::string Dump(const OrderedJSON& v, const JSONOptions& opts = {});
std::string Dump(const JSON& v, const JSONOptions& opts = {});
// Dump with a two-space indent.
std::string DumpIndent(const OrderedJSON& v);
std::string DumpIndent(const JSON& v);

// One text as the writer writes a string (quotes and escapes included),
// appended to out: for writers that stream a record without building a
// value first.
void AppendJSONString(std::string& out, std::string_view s, const JSONOptions& opts = {});

// A number in the writer's form: shortest text that reads back as the same
// double, fixed notation for magnitudes in [1e-6, 1e21), else exponent
// notation ("1e+21", "1e-7"). Integral values carry no fraction ("1", not
// "1.0"). Not-a-number and infinities give "null".
std::string FormatFloat(double v);

// A number that Dump writes as the given text, for numbers held as the text
// they came with (an id beyond 64 bits, "1.50"): an integer when 64 bits
// hold the text as written, else a value that carries the text itself (a
// binary value to nlohmann, never a number). A text that is no JSON number
// gives 0.
OrderedJSON NumberText(std::string_view text);

// The deepest nesting of arrays and objects that any reader of outside JSON
// accepts. Deeper texts are refused before they are parsed, so that no walk
// over a parsed value can run out of stack.
inline constexpr int kMaxJSONDepth = 256;

// An error when the first JSON value of text nests arrays and objects deeper
// than max_depth. A flat scan of the bytes: it never recurses, and it leaves
// every other fault of the text to the parser.
Status CheckJSONDepth(std::string_view text, int max_depth = kMaxJSONDepth);
// The same scan: the byte at which the first value passes max_depth, if it
// does.
std::optional<size_t> JSONTooDeepAt(std::string_view text, int max_depth = kMaxJSONDepth);

// A \uXXXX escape of a UTF-16 surrogate inside a string of a JSON text that
// is not one half of a pair: at is the backslash's offset; the escape is six
// bytes. at_start and at_end say that it opens or closes its string, where a
// peer that cut a pair in two left its halves.
struct LoneSurrogate {
  size_t at = 0;
  bool high = false;
  bool at_start = false;
  bool at_end = false;
};
// The lone surrogate escapes of text, in order; one linear pass.
std::vector<LoneSurrogate> FindLoneSurrogates(std::string_view text);

// The text with each invalid UTF-8 byte as U+FFFD and each lone surrogate
// escape as \ufffd, every other byte as it came: for a JSON text passed on
// from a peer, so that what leaves is valid whatever the peer sent.
std::string RepairJSONText(std::string_view text);

// Parses one JSON text. Invalid UTF-8 inside strings reads as U+FFFD, one per
// invalid byte, and so does a lone surrogate escape. Trailing text after the
// value is an error, and so is a nesting deeper than kMaxJSONDepth.
Result<JSON> ParseJSON(std::string_view text);
Result<OrderedJSON> ParseOrderedJSON(std::string_view text);

// A short name of the value's JSON type for messages: "string", "number",
// "bool", "array", "object", "null".
std::string_view JSONTypeName(const JSON& v);
std::string_view JSONTypeName(const OrderedJSON& v);

}  // namespace kit
