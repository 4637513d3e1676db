// The MCP server manager: keeps each configured server in step in three
// places (its row in the agent store, its live connection in the catalogue,
// its bridge tools in the tool registry), undoing what it did when a later
// step fails; reconnects the stored servers at start-up; keeps each
// server's per-tool enabled states in its row. Every operation on one
// server name holds that name's lock (a rename holds both, in byte order),
// so two operations on one server never interleave. Safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/core/tool.h"
#include "harness/tool/mcp/catalog.h"
#include "harness/tool/mcp/item.h"
#include "harness/tool/mcp/config.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace harness::tool {
class Registry;
}

namespace harness::tool::mcp {

// What the manager uses of the tool registry.
class ToolRegistry {
 public:
  virtual ~ToolRegistry() = default;
  virtual kit::Status RegisterWithSource(ToolPtr tool, std::string_view source) = 0;
  virtual kit::Status Unregister(std::string_view name) = 0;
  virtual bool Has(std::string_view name) const = 0;
  virtual kit::Result<bool> IsEnabled(std::string_view name) const = 0;
  virtual kit::Result<core::ToolSpec> EffectiveSpec(std::string_view name) const = 0;
  virtual kit::Status SetScope(std::string_view name, std::string_view scope) = 0;
  virtual kit::Status ApplyPref(std::string_view name, bool enabled, std::string_view permission) = 0;
};

// The agent tool registry as the manager's ToolRegistry.
std::shared_ptr<ToolRegistry> RegistryOf(std::shared_ptr<tool::Registry> registry);

class Manager : public MCPControl, public ServerAdmin {
 public:
  Manager(std::shared_ptr<persist::MCPRepository> repo, std::shared_ptr<Connections> catalog,
          std::shared_ptr<ToolRegistry> registry, std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  kit::Result<std::vector<Item>> List(const kit::Context& ctx) override;
  kit::Result<Item> Get(const kit::Context& ctx, std::string_view id) override;
  kit::Result<Item> GetByName(const kit::Context& ctx, std::string_view name);
  kit::Result<std::vector<Item>> ImportJSON(const kit::Context& ctx, std::string_view body,
                                            std::string_view scope) override;
  // Adds one server in the given scope (the datasource gateway's way in).
  kit::Result<Item> addWithScope(const kit::Context& ctx, std::string_view scope, const ServerSpec& spec);
  kit::Result<Item> UpdateJSON(const kit::Context& ctx, std::string_view id, std::string_view body) override;
  kit::Result<Item> Update(const kit::Context& ctx, std::string_view id, const ServerSpec& spec);
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override;

  // Connects every stored server, one after another; a failure is logged and
  // the next one goes on. Ends early with the context's error.
  kit::Status Restore(const kit::Context& ctx);
  kit::Result<Item> Connect(const kit::Context& ctx, std::string_view mcp_id, std::string_view name) override;
  kit::Result<Item> Activate(const kit::Context& ctx, std::string_view mcp_id, std::string_view name,
                             const std::vector<std::string>& tool_names) override;
  kit::Status SetToolEnabled(const kit::Context& ctx, std::string_view tool_name, bool enabled) override;
  kit::Result<Item> SetScope(const kit::Context& ctx, std::string_view id, std::string_view scope) override;

 private:
  using States = std::vector<persist::MCPTool>;

  // The lock that serialises the changes of the server named name.
  kit::Mutex& serverLock(std::string_view name);
  // The second half of Update, under the locks of both names; nothing when
  // the row was renamed meanwhile and the update must start over.
  std::optional<kit::Result<Item>> updateUnderLocks(const kit::Context& ctx, std::string_view id,
                                                 const persist::MCPServer& first, const ServerSpec& spec);
  kit::Result<persist::MCPServer> lookup(const kit::Context& ctx, std::string_view mcp_id, std::string_view name);
  // The row to delete: as Get reads it, or, when it does not read, as List
  // refuses it, so that a broken row can still be removed.
  kit::Result<persist::MCPServer> rowToDelete(const kit::Context& ctx, std::string_view id);
  kit::Result<Item> connectRow(const kit::Context& ctx, bool force, const persist::MCPServer& row);
  kit::Result<Item> addLocked(const kit::Context& ctx, const std::string& scope, const ServerSpec& spec);
  kit::Result<Item> updateLocked(const kit::Context& ctx, const persist::MCPServer& row, const ServerSpec& spec);

  kit::Status applyPref(std::string_view name, bool enabled);
  kit::Status registerAll(const std::vector<ToolPtr>& tools, std::string_view scope);
  kit::Status registerMissing(const std::vector<ToolPtr>& tools, std::string_view scope);
  kit::Status detach(std::string_view name);
  kit::Status attach(const kit::Context& ctx, std::string_view scope, const ServerSpec& spec);
  kit::Status applyStoredEnabled(const States& states);
  kit::Result<States> persistToolStates(std::string_view name, const States* previous,
                                        const std::vector<std::string>& live);
  kit::Result<std::vector<ToolInfo>> toolInfos(const std::vector<std::string>& names);
  kit::Status applyToolScope(const persist::MCPServer& row);
  kit::Result<Item> itemFromRow(const persist::MCPServer& row);

  std::shared_ptr<persist::MCPRepository> repo_;
  std::shared_ptr<Connections> catalog_;
  std::shared_ptr<ToolRegistry> registry_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the stored rows

  kit::Mutex locks_mu_;
  std::map<std::string, std::shared_ptr<kit::Mutex>, std::less<>> locks_ GUARDED_BY(locks_mu_);
};

// clock stamps the stored rows (the real one when null).
kit::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<persist::MCPRepository> repo,
                                                 std::shared_ptr<Connections> catalog,
                                                 std::shared_ptr<ToolRegistry> registry,
                                                 std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

// The server settings of a stored row: every field copied, an empty transport read as
// "http" with a URL, else "stdio".
ServerSpec SpecFromRow(const persist::MCPServer& row);

// The scope as stored: trimmed, "" as "global"; "global" and "subagent" only.
kit::Result<std::string> normalizeMCPScope(std::string_view scope);

}  // namespace harness::tool::mcp
