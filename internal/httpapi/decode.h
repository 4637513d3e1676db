// Reading the JSON bodies of API requests, shared by the agent and the
// workspace handlers: the first JSON value of a body, the member type checks
// of a request record, and the members read with their zero values. Pure
// functions over the request; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/request.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/timefmt.h"

namespace internal::httpapi {

// Reads a JSON body. A declared length of zero reads nothing and succeeds
// with an empty object; anything after the first JSON value is ignored.
// Failures are logged ("decode json <path>: <cause>") and returned as
// "decode json: <cause>". No message quotes the body.
kit::Result<kit::JSON> decodeJSON(const httpx::Request& req);

// The JSON type a member of a request record takes.
enum class Field { kString, kBool, kInt, kNumber, kStrings, kStringMap, kObject, kAny };
struct FieldSpec {
  std::string_view key;
  Field kind;
};
// decodeJSON, then the record's members are checked against their types:
// absent and null members read as zero values, other keys are ignored, and
// a member of the wrong type fails like any other decoding error
// ("decode json: json: cannot unmarshal number into field title of type
// string"). A body that is not an object (nor null) fails the same way.
kit::Result<kit::JSON> decodeJSON(const httpx::Request& req, std::initializer_list<FieldSpec> fields);

// Members of a decoded record; absent or null members give zero values.
std::string Str(const kit::JSON& body, std::string_view key);
bool Flag(const kit::JSON& body, std::string_view key);
int64_t Int(const kit::JSON& body, std::string_view key);
double Num(const kit::JSON& body, std::string_view key);
std::vector<std::string> Strs(const kit::JSON& body, std::string_view key);
std::map<std::string, std::string> StrMap(const kit::JSON& body, std::string_view key);
// Whether the member is present and not null.
bool Present(const kit::JSON& body, std::string_view key);

// The version a save edits (kit/version.h): the body's optional "version"
// member, the record's updated_at as the caller read it, declared as a
// string member of the record. Absent, null or "": none, and the save is not
// checked. Any other text that is no RFC 3339 time is refused ("decode json:
// version: <cause>").
kit::Result<std::optional<kit::Time>> Version(const kit::JSON& body);

// The first JSON value of a text, and the reader's own error otherwise
// (without the text it last read).
kit::Result<kit::JSON> ReadFirstJSON(std::string_view text);

}  // namespace internal::httpapi
