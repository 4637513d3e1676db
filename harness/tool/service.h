// The tool preference service: keeps the user's and the account service's
// choices about tools (enabled flag, permission, description override, group)
// in step between the registry's in-memory preferences and the stored rows of
// tool_prefs. MCP tools belong to the MCP manager: nothing is stored for
// them here. The service takes no lock of its own (the registry and the store
// lock for themselves), so it may be called from any thread; a lookup, a
// store and a registry change of one update are not atomic together.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/persist/tool_prefs.h"
#include "harness/port/tools.h"
#include "harness/tool/registry.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool {

// UpdateEnabled with an empty list of names.
extern const kit::Error ErrToolNamesRequired;  // "tool names are required"

// One tool preset pushed by the account service.
struct CloudTool {
  std::string Name;
  std::string Description;
  std::string Group;  // may be empty: no group
  bool Enabled = false;
  std::string Permission;
};

// The instance manager's auto granter and the agent profiles' catalogue.
class Service : public port::AutoGranter, public port::ToolCatalog {
 public:
  Service(std::shared_ptr<Registry> registry, std::shared_ptr<persist::ToolPrefRepository> repo,
          std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  // Applies every stored row to the registry, in name order. Rows of
  // registered MCP tools are skipped; rows with a bad permission are logged
  // and skipped.
  kit::Status Restore(const kit::Context& ctx);
  // The same over the rows the store holds, read by the caller in name
  // order (the start's seeding reads them once for both).
  kit::Status Restore(const std::vector<persist::ToolPref>& rows);
  // Applies and stores the presets; every other built-in and app tool goes
  // back to its defaults and loses its stored row. Presets for tools the
  // program lacks are named in the error after everything else is done.
  kit::Status ApplyCloud(const kit::Context& ctx, const std::vector<CloudTool>& tools);
  // Stores the row unless one of that name exists; the registry is untouched.
  kit::Status InsertPrefIfAbsent(const kit::Context& ctx, const persist::ToolPref& row);
  // The same for many rows, in one transaction of the store.
  kit::Status InsertPrefsIfAbsent(const kit::Context& ctx, const std::vector<persist::ToolPref>& rows);
  kit::Status ApplyDescription(std::string_view name, std::string_view description);
  // The stored rows.
  kit::Result<std::vector<persist::ToolPref>> Prefs(const kit::Context& ctx);

  // Every registered tool except MCP tools, in name order.
  std::vector<ListedTool> List() const;
  bool Has(std::string_view name) const override;
  // Enabled non-MCP tools whose current group is exactly group; none for "".
  std::vector<std::string> NamesByGroup(std::string_view group) const override;

  // Stores (non-MCP tools) and applies the new enabled flag and permission;
  // the stored description is the current effective one and the stored group
  // is cleared. Gives the tool's row after the change.
  kit::Result<ListedTool> Update(const kit::Context& ctx, std::string_view name, bool enabled,
                                 std::string_view permission);
  // Update of each name with the flag and its current permission; stops at
  // the first failure, keeping the names before it changed.
  kit::Result<std::vector<ListedTool>> UpdateEnabled(const kit::Context& ctx, const std::vector<std::string>& names,
                                                     bool enabled);
  // A permanent approval: permission "auto", enabled flag kept.
  kit::Status GrantAuto(const kit::Context& ctx, std::string_view name) override;

 private:
  kit::Result<ListedTool> lookup(std::string_view name) const;

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<persist::ToolPrefRepository> repo_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the stored preferences
};

// "tool registry is required" / "tool pref repository is required".
kit::Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Registry> registry,
                                                 std::shared_ptr<persist::ToolPrefRepository> repo,
                                                 std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

}  // namespace harness::tool
