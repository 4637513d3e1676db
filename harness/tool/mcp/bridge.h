// The bridge tools: each tool a connected MCP server lists becomes one agent
// tool named after the server and the tool, described with the server's
// name, whose calls go to the server's live client in the catalogue. A
// bridge never changes after it is made; Execute may run from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "harness/core/tool.h"
#include "kit/error.h"
#include "kit/json_fwd.h"

namespace internal::mcpclient {
struct Tool;
}

namespace harness::tool::mcp {

class Catalog;

// Letters of any script, decimal digits, "_" and "-" stay; every other code
// point (an invalid byte counts as one) becomes "_". Empty gives "tool".
std::string sanitize(std::string_view text);
// sanitize(server) "__" sanitize(tool).
std::string functionName(std::string_view server, std::string_view tool);
// The name prefix of a server's tools: sanitize(server) "__".
std::string ToolPrefix(std::string_view server);

// The content items of a call answer as one compact JSON array in the
// protocol's own form ("type" first), "<", ">" and "&" escaped. An array
// longer than the runner's cut on tool output is made to fit it and stay
// JSON: an item that does not fit becomes a note of its kind and size (a
// text keeps the start that fits).
kit::Result<std::string> renderResult(const kit::JSON& content);

std::shared_ptr<core::Tool> NewBridge(std::weak_ptr<Catalog> catalog, std::string server,
                                      const internal::mcpclient::Tool& tool);

}  // namespace harness::tool::mcp
