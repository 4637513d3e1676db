// The platform gateway tools: one tool per row of the platform tool
// catalogue, each turning the model's arguments into the query (and for
// POST the JSON body) of one gateway action and handing the reply body back
// unchanged. The tools keep no state and may be called from several agent
// instances at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/shopapi/gateway.h"
#include "harness/core/tool.h"
#include "kit/json_fwd.h"

namespace app::tool {

// The 79 tools in catalogue order, all over gateway (null: every call fails
// with "shop gateway is not configured"). Each is registered as an app tool
// of the group its ToolSpec names.
std::vector<std::shared_ptr<harness::core::Tool>> PlatformGatewayTools(std::shared_ptr<internal::shopapi::Gateway> gateway);

// The query text of one decoded argument: "" for null, "true"/"false", a
// whole number within int64 as an integer ("-0" as "0"), any other number
// in its shortest round-trip decimal form without an exponent, a string
// trimmed, an array or object as compact JSON.
std::string queryValue(const kit::JSON& v);

}  // namespace app::tool
