#include "harness/tool/builtin/frame.h"

#include <string>

#include "harness/tool/builtin/args.h"
#include "kit/json.h"

namespace harness::tool::builtin {

core::ToolSpec DeclaredSpec(const Declaration& d) {
  core::ToolSpec spec = AutoSpec(std::string(d.name), d.schema(), d.parallel);
  spec.Description = d.description;
  spec.Permission = d.permission;
  spec.Timeout = d.timeout;
  return spec;
}

}  // namespace harness::tool::builtin
