// The names of the JSON types without their definitions, for headers that
// only pass JSON values by reference or declare functions over them. Code
// that builds, reads or dumps a value includes kit/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kit {

using JSON = nlohmann::json;                // object keys sorted
using OrderedJSON = nlohmann::ordered_json;  // object keys as inserted

}  // namespace kit
