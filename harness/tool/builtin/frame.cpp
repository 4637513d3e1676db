/*
 * Copies a tool's declaration into a core::ToolSpec with strings of its own, so the spec does not
 * depend on the string views it was made from.
 */
#include "harness/tool/builtin/frame.h"

#include <string>

#include "kit/json.h"

namespace harness::tool::builtin {

core::ToolSpec DeclaredSpec(const Declaration& d, kit::JSONValue schema) {
  core::ToolSpec spec;
  spec.Name = std::string(d.name);
  spec.Description = std::string(d.description);
  spec.Parameters = std::move(schema);
  spec.Permission = std::string(d.permission);
  spec.Parallel = d.parallel;
  spec.Timeout = d.timeout;
  return spec;
}

core::ToolSpec DeclaredSpec(const Declaration& d, kit::JSON (*schema)()) { return DeclaredSpec(d, schema()); }

}  // namespace harness::tool::builtin
