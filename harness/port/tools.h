// Ports of the tool layer: running the model's tool calls, the permanent
// "auto" grant of a tool, and the catalogue of tools that agent profiles
// name. The tool runner and the tool preference service implement them; the
// turn loop, the instance manager and the agent profiles use them.
// Thread safety: implementations must be safe to call from many threads at
// once (one loop serves every run).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/core/message.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::port {

// Runs tool calls: the tool runner of the tool layer, over the global
// registry or a sub-agent's view of it.
class ToolRunner {
 public:
  virtual ~ToolRunner();
  // One call of the model; ctx carries the call's execution environment. An
  // error only for a call that cannot be run at all (no name, no call id);
  // every tool failure comes back as an error result.
  virtual kit::Result<core::ToolResult> Run(const kit::Context& ctx, const core::ToolCall& call) const = 0;
  // A call the user approved, without the permission check.
  virtual kit::Result<core::ToolResult> ExecuteApproved(const kit::Context& ctx,
                                                        const core::ToolCall& call) const = 0;
  // The ToolSpec of every tool offered, sorted by name.
  virtual std::vector<core::ToolSpec> Specs() const = 0;
};

// Makes a tool's permission "auto" for good (an approval given with
// "always").
class AutoGranter {
 public:
  virtual ~AutoGranter();
  virtual kit::Status GrantAuto(const kit::Context& ctx, std::string_view name) = 0;
};

// The registered tools as far as agent profiles need them.
class ToolCatalog {
 public:
  virtual ~ToolCatalog();
  // Registered, whatever its source and whether enabled.
  virtual bool Has(std::string_view name) const = 0;
  // Enabled non-MCP tools of the group, ascending by name.
  virtual std::vector<std::string> NamesByGroup(std::string_view group) const = 0;
};

}  // namespace harness::port
