// The tool registry: every agent tool of the server by name, with its source
// ("builtin", "app", "mcp"), group and scope, and beside it the in-memory
// preferences (enabled flag, permission, description override) that answer
// what each tool effectively looks like. One readers-writer lock guards both
// maps, so every method may be called from any thread. A tool's Spec runs
// under that lock and must not call back into the registry; Execute never
// runs under it.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "harness/core/tool.h"
#include "kit/error.h"
#include "kit/json_fwd.h"
#include "kit/json_value.h"
#include "kit/mutex.h"

namespace harness::tool {

// Where a tool comes from.
inline constexpr char kSourceBuiltin[] = "builtin";
inline constexpr char kSourceApp[] = "app";
inline constexpr char kSourceMCP[] = "mcp";

// Every "unknown tool: <name>" error wraps this value, so callers can test
// for it with kit::Is.
extern const kit::Error ErrUnknownTool;       // "unknown tool"
extern const kit::Error ErrToolNameRequired;  // "tool name is required"

using ToolPtr = std::shared_ptr<core::Tool>;

// One row of the full tool list.
struct ListedTool {
  std::string Name;
  std::string Description;             // effective
  core::Permission Permission;         // effective
  core::Permission DefaultPermission;  // the tool's own
  bool Enabled = false;
  std::string Source;
  std::string Group;  // current group
  std::string Scope;
  std::string Type;
  kit::JSONValue Parameters;  // null when the tool has none
  friend bool operator==(const ListedTool&, const ListedTool&) = default;
};

// The tool view of the settings page: name, description, permission,
// default_permission, enabled, source, group, type, parameters (the scope is
// not shown).
kit::OrderedJSON ToJSON(const ListedTool& t);

// What a runner reads tools from: the registry itself or a sub-agent's view.
class Source {
 public:
  virtual ~Source() = default;
  virtual kit::Result<core::ToolSpec> EffectiveSpec(std::string_view name) const = 0;
  virtual kit::Result<ToolPtr> Get(std::string_view name) const = 0;
  virtual kit::Result<bool> IsEnabled(std::string_view name) const = 0;
  // The tools offered to the model, sorted by name in byte order.
  virtual std::vector<core::ToolSpec> Specs() const = 0;
};

class LiveSubset;

// Names are compared byte for byte and never trimmed. Build it with
// NewRegistry (LiveMCPSubset needs the registry to be held by a shared_ptr).
class Registry : public Source, public std::enable_shared_from_this<Registry> {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // RegisterWithSource with the source "builtin".
  kit::Status Register(ToolPtr tool);
  // Adds a tool of source "builtin" or "mcp" with no group; "app" is refused.
  kit::Status RegisterWithSource(ToolPtr tool, std::string_view source);
  // Adds a tool of source "app" in a non-empty group.
  kit::Status RegisterApp(ToolPtr tool, std::string_view group);
  // Removes the tool; its preference stays for a later registration.
  kit::Status Unregister(std::string_view name);

  kit::Result<ToolPtr> Get(std::string_view name) const override;
  bool Has(std::string_view name) const;

  // Opaque scope text of a tool ("global" or "subagent" for MCP tools).
  kit::Status SetScope(std::string_view name, std::string_view scope);
  // Replaces the current group; the registered group stays.
  kit::Status SetGroup(std::string_view name, std::string_view group);
  // Back to the registered group, and the name's preference dropped.
  kit::Status ClearCloudOverride(std::string_view name);
  // Sets enabled and permission of the name's preference (kept description);
  // the name need not be registered.
  kit::Status ApplyPref(std::string_view name, bool enabled, std::string_view permission);
  // Sets the description override, trimmed; a blank text clears it. A name
  // with neither a preference nor a registration is refused as unknown.
  kit::Status ApplyDescription(std::string_view name, std::string_view description);

  kit::Result<bool> IsEnabled(std::string_view name) const override;
  // The source of a registered tool, without asking the tool for its spec.
  kit::Result<std::string> SourceOf(std::string_view name) const;
  // The tool's own spec with source, group, scope, the preferred permission
  // and the effective description applied.
  kit::Result<core::ToolSpec> EffectiveSpec(std::string_view name) const override;
  // Enabled tools, without hosted tools (non-empty Type) that are denied.
  std::vector<core::ToolSpec> Specs() const override;
  // Every registered tool, enabled or not, sorted by name.
  std::vector<ListedTool> ListAll() const;
  // The row of ListAll of the tool registered under the name.
  kit::Result<ListedTool> Listed(std::string_view name) const;
  // The names of the enabled tools of a group that are not MCP tools, sorted:
  // what ListAll would give, without building every tool's listing.
  std::vector<std::string> EnabledNamesInGroup(std::string_view group) const;

  // A snapshot registry of the named tools for a sub-agent: each keeps its
  // source, current group and scope; a preference is copied switched on;
  // only MCP tools keep their description override.
  kit::Result<std::shared_ptr<Registry>> Subset(const std::vector<std::string>& names) const;
  // Subset of names plus live MCP tools of the given scope whose names begin
  // with one of the prefixes.
  kit::Result<std::shared_ptr<LiveSubset>> LiveMCPSubset(const std::vector<std::string>& names,
                                                       std::string_view mcp_scope,
                                                       const std::vector<std::string>& prefixes) const;

 private:
  struct Entry {
    ToolPtr tool;
    std::string source;
    std::string group;
    std::string registered_group;
    std::string scope;
  };
  struct Pref {
    bool enabled = false;
    core::Permission permission;
    std::string description;  // trimmed; empty: no override
  };

  kit::Status add(ToolPtr tool, std::string_view source, std::string_view group, std::string_view scope);
  // The ...Locked helpers run with mu_ held (shared is enough).
  const Pref* prefLocked(std::string_view name) const REQUIRES_SHARED(mu_);  // null: none
  static bool enabledLocked(const Entry& e, const Pref* p);
  bool enabledLocked(const std::string& name, const Entry& e) const REQUIRES_SHARED(mu_);
  // Replaces the tool's own description with the effective one.
  static void describeLocked(const Pref* p, std::string& description);
  core::ToolSpec effectiveLocked(const std::string& name, const Entry& e) const REQUIRES_SHARED(mu_);
  // The effective spec made from the tool's own spec, already asked for.
  core::ToolSpec effectiveFromLocked(const std::string& name, const Entry& e, core::ToolSpec spec) const
      REQUIRES_SHARED(mu_);
  ListedTool listedLocked(const std::string& name, const Entry& e) const REQUIRES_SHARED(mu_);

  mutable kit::SharedMutex mu_;  // guards tools_ and prefs_
  std::map<std::string, Entry, std::less<>> tools_ GUARDED_BY(mu_);
  std::map<std::string, Pref, std::less<>> prefs_ GUARDED_BY(mu_);
};

// An empty registry.
std::shared_ptr<Registry> NewRegistry();

// The tool set of one sub-agent run: a fixed snapshot of the profile's tools,
// plus the live registry's MCP tools of the subset's scope on the profile's
// servers (by name prefix), so that tools connected later reach the run. It
// has no lock of its own; both registries lock for themselves.
class LiveSubset : public Source {
 public:
  LiveSubset(std::shared_ptr<Registry> fixed, std::shared_ptr<const Registry> src, std::string mcp_scope,
             std::vector<std::string> prefixes);

  kit::Result<core::ToolSpec> EffectiveSpec(std::string_view name) const override;
  kit::Result<ToolPtr> Get(std::string_view name) const override;
  kit::Result<bool> IsEnabled(std::string_view name) const override;
  std::vector<core::ToolSpec> Specs() const override;

  const std::shared_ptr<Registry>& Fixed() const { return fixed_; }

 private:
  bool liveSpec(const core::ToolSpec& spec) const;
  bool live(std::string_view name) const;

  std::shared_ptr<Registry> fixed_;
  std::shared_ptr<const Registry> src_;
  std::string mcp_scope_;
  std::vector<std::string> prefixes_;
};

}  // namespace harness::tool
