// The initial tool descriptions: the model-facing text of every built-in,
// custom-model and workspace tool whose own spec leaves its description
// empty. The texts live in descriptions.json, compiled into the program, so
// that the preset catalogue can carry the very same texts. The table is read
// once and never changes: safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace harness::tool {

// Tool name to description, exact and case-sensitive.
const std::map<std::string, std::string, std::less<>>& InitialDescriptions();

// The name's text trimmed of white space at both ends; empty when the name
// has none.
std::string_view InitialDescription(std::string_view name);

// The embedded JSON text itself (an object of name to text).
std::string_view InitialDescriptionsJSON();

}  // namespace harness::tool
