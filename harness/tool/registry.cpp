/*
 * Answers what each agent tool looks like at the moment by laying a stored preference over the
 * tool's own spec. Registered tools and preferences sit in two maps keyed by name, so either can
 * exist without the other. Registration goes through one checked insert, and lookups read under a
 * shared lock. A sub-agent gets a copied registry, or a view that tries such a copy first and then
 * the source registry, filtered by MCP source, scope and name prefix.
 */
#include "harness/tool/registry.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "kit/json.h"
#include "kit/text.h"

namespace harness::tool {

const kit::Error ErrUnknownTool(kit::ErrorKind::kInvalid, "unknown tool");
const kit::Error ErrToolNameRequired(kit::ErrorKind::kInvalid, "tool name is required");

namespace {

kit::Error unknownTool(std::string_view name) {
  return kit::Error(fmt::format("unknown tool: {}", name), {ErrUnknownTool});
}

bool knownSource(std::string_view source) {
  return source == kSourceBuiltin || source == kSourceApp || source == kSourceMCP;
}

// Lists made from the name-ordered map come out sorted unless a tool's spec
// names it otherwise, so the sort is skipped when there is nothing to do.
template <typename T>
void sortByName(std::vector<T>& items) {
  // Names compare byte by byte, so "Zed" comes before "alpha__tool". The stable sort keeps the
  // map's key order between items whose specs give the same name.
  auto by_name = [](const T& a, const T& b) { return a.Name < b.Name; };
  if (!std::is_sorted(items.begin(), items.end(), by_name)) std::stable_sort(items.begin(), items.end(), by_name);
}

}  // namespace

// The ordered object keeps members in the order they are assigned here, so moving a line changes
// the output. A null schema is written as null, and invalid UTF-8 in a schema is replaced during
// the dump instead of making it throw.
kit::OrderedJSON ToJSON(const ListedTool& t) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["name"] = t.Name;
  j["description"] = t.Description;
  j["permission"] = t.Permission;
  j["default_permission"] = t.DefaultPermission;
  j["enabled"] = t.Enabled;
  j["source"] = t.Source;
  j["group"] = t.Group;
  j["type"] = t.Type;
  // A schema read from a tool is a map: its members are written in key order.
  j["parameters"] =
      kit::OrderedJSON::parse(t.Parameters.Get().dump(-1, ' ', false, kit::JSON::error_handler_t::replace));
  return j;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

// ---- Registration ----

kit::Status Registry::Register(ToolPtr tool) { return RegisterWithSource(std::move(tool), kSourceBuiltin); }

// Refuses "app" here because this path has no group to give; other unknown sources are caught in
// add.
kit::Status Registry::RegisterWithSource(ToolPtr tool, std::string_view source) {
  if (source == kSourceApp) return kit::Fail("app tools must be registered with RegisterApp");
  return add(std::move(tool), source, "", "");
}

kit::Status Registry::RegisterApp(ToolPtr tool, std::string_view group) {
  if (group.empty()) return kit::Fail("app tool group is required");
  return add(std::move(tool), kSourceApp, group, "");
}

// The single way into tools_. Checks run in a fixed order, so a call with several faults reports
// the first: null tool, source, name, schema, MCP description, duplicate. Nothing is stored until
// all have passed.
kit::Status Registry::add(ToolPtr tool, std::string_view source, std::string_view group,
                          std::string_view scope) {
  if (!tool) return kit::Fail("tool is nil");
  if (!knownSource(source)) return kit::Failf("unknown tool source: {}", source);
  // Asked before the lock is taken, so a slow Spec does not hold up readers here. The name it
  // gives now becomes the map key and stays the key even if a later Spec call returns another
  // name.
  core::ToolSpec spec = tool->Spec();
  if (spec.Name.empty()) return kit::Fail(ErrToolNameRequired);
  if (!spec.Parameters.Get().is_object()) return kit::Failf("tool {} parameters schema is required", spec.Name);
  // An MCP tool must bring its description; the tools this program declares
  // carry theirs in their declarations.
  if (source == kSourceMCP && spec.Description.empty()) {
    return kit::Failf("tool {} description is required", spec.Name);
  }
  kit::WriterLock lk(mu_);
  // try_emplace leaves an existing entry untouched, so the tool registered first stays. The new
  // tool is moved in only after the insert is known to have happened.
  auto [it, added] = tools_.try_emplace(spec.Name);
  if (!added) return kit::Failf("tool already registered: {}", spec.Name);
  // The group is stored twice, as the current and as the registered one; SetGroup changes the
  // first and ClearCloudOverride restores it from the second.
  it->second = Entry{std::move(tool), std::string(source), std::string(group), std::string(group), std::string(scope)};
  return {};
}

// Drops the registry's reference to the tool. A caller that already holds the pointer from Get, or
// a subset that copied it, keeps the tool alive.
kit::Status Registry::Unregister(std::string_view name) {
  if (name.empty()) return kit::Fail(ErrToolNameRequired);
  kit::WriterLock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return kit::Fail(unknownTool(name));
  tools_.erase(it);
  return {};
}

// ---- Lookups ----

kit::Result<ToolPtr> Registry::Get(std::string_view name) const {
  kit::ReaderLock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return kit::Fail(unknownTool(name));
  // Returns a copy of the shared pointer, so the tool outlives the lock and a later Unregister.
  return it->second.tool;
}

bool Registry::Has(std::string_view name) const {
  kit::ReaderLock lk(mu_);
  return tools_.contains(name);
}

// The pointer leads into prefs_ and is valid only while the lock is held; copy what must last
// longer.
const Registry::Pref* Registry::prefLocked(std::string_view name) const {
  auto p = prefs_.find(name);
  return p == prefs_.end() ? nullptr : &p->second;
}

// A preference decides alone, whatever the source. Without one the source decides: a built-in or
// app tool is on, an MCP tool is off.
bool Registry::enabledLocked(const Entry& e, const Pref* p) {
  if (p) return p->enabled;
  // MCP tools stay off until something switches them on.
  return e.source != kSourceMCP;
}

bool Registry::enabledLocked(const std::string& name, const Entry& e) const {
  return enabledLocked(e, prefLocked(name));
}

void Registry::describeLocked(const Pref* p, std::string& description) {
  if (p && !kit::TrimSpace(p->description).empty()) description = p->description;
}

core::ToolSpec Registry::effectiveLocked(const std::string& name, const Entry& e) const {
  return effectiveFromLocked(name, e, e.tool->Spec());
}

// Source, group and scope come from the entry and overwrite whatever the tool's spec says about
// them. The name is left as the spec gives it, which may differ from the key used to find the
// preference.
core::ToolSpec Registry::effectiveFromLocked(const std::string& name, const Entry& e, core::ToolSpec spec) const {
  spec.Source = e.source;
  spec.Group = e.group;
  spec.Scope = e.scope;
  const Pref* p = prefLocked(name);
  if (p) spec.Permission = p->permission;
  describeLocked(p, spec.Description);
  return spec;
}

ListedTool Registry::listedLocked(const std::string& name, const Entry& e) const {
  // One Spec call serves both the tool's own fields and the effective ones.
  core::ToolSpec own = e.tool->Spec();
  const Pref* p = prefLocked(name);
  ListedTool t;
  t.Name = std::move(own.Name);
  t.Description = std::move(own.Description);
  describeLocked(p, t.Description);
  // Copies the tool's own permission; the next line moves it away, so these two must keep their
  // order.
  t.Permission = p ? p->permission : own.Permission;
  t.DefaultPermission = std::move(own.Permission);
  t.Enabled = enabledLocked(e, p);
  t.Source = e.source;
  t.Group = e.group;
  t.Scope = e.scope;
  t.Type = std::move(own.Type);
  t.Parameters = std::move(own.Parameters);
  return t;
}

// An unregistered name is an error, not false, even when a preference for it is stored.
kit::Result<bool> Registry::IsEnabled(std::string_view name) const {
  kit::ReaderLock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return kit::Fail(unknownTool(name));
  return enabledLocked(it->first, it->second);
}

kit::Result<std::string> Registry::SourceOf(std::string_view name) const {
  kit::ReaderLock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return kit::Fail(unknownTool(name));
  return it->second.source;
}

kit::Result<core::ToolSpec> Registry::EffectiveSpec(std::string_view name) const {
  kit::ReaderLock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return kit::Fail(unknownTool(name));
  return effectiveLocked(it->first, it->second);
}

// Builds the list under the lock and sorts it after release, since by then it is a private copy.
// Disabled tools are skipped before their Spec is called.
std::vector<core::ToolSpec> Registry::Specs() const {
  std::vector<core::ToolSpec> out;
  {
    kit::ReaderLock lk(mu_);
    out.reserve(tools_.size());
    for (const auto& [name, e] : tools_) {
      if (!enabledLocked(name, e)) continue;
      core::ToolSpec spec = effectiveLocked(name, e);
      // A denied function tool stays offered (the runner refuses its calls);
      // a denied hosted tool would run at the provider, so it leaves the list.
      if (!spec.Type.empty() && spec.Permission == core::kPermissionDeny) continue;
      out.push_back(std::move(spec));
    }
  }
  sortByName(out);
  return out;
}

std::vector<ListedTool> Registry::ListAll() const {
  std::vector<ListedTool> out;
  {
    kit::ReaderLock lk(mu_);
    out.reserve(tools_.size());
    for (const auto& [name, e] : tools_) out.push_back(listedLocked(name, e));
  }
  sortByName(out);
  return out;
}

kit::Result<ListedTool> Registry::Listed(std::string_view name) const {
  kit::ReaderLock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return kit::Fail(unknownTool(name));
  return listedLocked(it->first, it->second);
}

// Returns registry keys, already in order from the map, and never calls Spec. An empty group
// matches the tools that have none, such as built-in ones whose group was not set.
std::vector<std::string> Registry::EnabledNamesInGroup(std::string_view group) const {
  std::vector<std::string> out;
  kit::ReaderLock lk(mu_);
  for (const auto& [name, e] : tools_) {
    if (e.source != kSourceMCP && e.group == group && enabledLocked(name, e)) out.push_back(name);
  }
  return out;
}

// ---- Changes ----

kit::Status Registry::SetScope(std::string_view name, std::string_view scope) {
  if (name.empty()) return kit::Fail(ErrToolNameRequired);
  kit::WriterLock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return kit::Fail(unknownTool(name));
  // The text is stored unchecked. LiveSubset compares it byte for byte, so "Subagent" would not
  // match a view made for "subagent".
  it->second.scope = std::string(scope);
  return {};
}

kit::Status Registry::SetGroup(std::string_view name, std::string_view group) {
  if (name.empty()) return kit::Fail(ErrToolNameRequired);
  kit::WriterLock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return kit::Fail(unknownTool(name));
  it->second.group = std::string(group);
  return {};
}

// Needs a registered tool; for an unregistered name the stored preference stays. Group and
// preference change under one lock, so no reader sees half of it. Afterwards an MCP tool is off
// again, having lost the preference that switched it on. The scope is not touched.
kit::Status Registry::ClearCloudOverride(std::string_view name) {
  if (name.empty()) return kit::Fail(ErrToolNameRequired);
  kit::WriterLock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return kit::Fail(unknownTool(name));
  it->second.group = it->second.registered_group;
  if (auto p = prefs_.find(name); p != prefs_.end()) prefs_.erase(p);
  return {};
}

kit::Status Registry::ApplyPref(std::string_view name, bool enabled, std::string_view permission) {
  if (name.empty()) return kit::Fail(ErrToolNameRequired);
  // Parsed before the lock and before any change, so a bad permission leaves the old preference as
  // it was.
  kit::Result<core::Permission> perm = core::ParsePermission(permission);
  if (!perm) return kit::Fail(perm.error());
  kit::WriterLock lk(mu_);
  auto p = prefs_.find(name);
  if (p == prefs_.end()) p = prefs_.emplace(std::string(name), Pref{}).first;
  p->second.enabled = enabled;
  p->second.permission = std::move(*perm);
  return {};
}

kit::Status Registry::ApplyDescription(std::string_view name, std::string_view description) {
  if (name.empty()) return kit::Fail(ErrToolNameRequired);
  kit::WriterLock lk(mu_);
  auto p = prefs_.find(name);
  if (p == prefs_.end()) {
    auto it = tools_.find(name);
    // A description alone cannot say whether a tool not yet registered is
    // on or how it may run, so it waits for a preference or a registration.
    if (it == tools_.end()) return kit::Fail(unknownTool(name));
    // A preference overrides the source's default and the tool's permission, so a new one must
    // start from both. With a bare Pref, whose enabled is false, describing a built-in tool would
    // also switch it off. The permission is copied at this moment and no longer follows the tool's
    // spec.
    Pref fresh;
    fresh.enabled = it->second.source != kSourceMCP;
    fresh.permission = it->second.tool->Spec().Permission;
    p = prefs_.emplace(std::string(name), std::move(fresh)).first;
  }
  p->second.description = std::string(kit::TrimSpace(description));
  return {};
}

// ---- Sub-agent tool sets ----

kit::Result<std::shared_ptr<Registry>> Registry::Subset(const std::vector<std::string>& names) const {
  // Names are handled one at a time. Each entry and preference is copied under the source's lock,
  // then added after release, so that lock is not held while add calls the tool's Spec and locks
  // the new registry. The first failure ends the whole call without a result.
  auto out = NewRegistry();
  for (const std::string& name : names) {
    Entry entry;
    std::optional<Pref> pref;
    {
      kit::ReaderLock lk(mu_);
      auto it = tools_.find(name);
      if (it == tools_.end()) return kit::Fail(unknownTool(name));
      // Copies the pointer, not the tool: the subset and the source share the same tool object.
      entry = it->second;
      if (auto p = prefs_.find(name); p != prefs_.end()) pref = p->second;
    }
    // A name given twice fails here as already registered. The current group is passed as the
    // group, so it also becomes the registered group in the subset.
    if (auto st = out->add(entry.tool, entry.source, entry.group, entry.scope); !st) return kit::Fail(st.error());
    // Without a preference the defaults hold in the subset too, so a named MCP tool that nothing
    // switched on remains off.
    if (!pref) continue;
    // A tool the profile names is on in the sub-agent, even when the user
    // switched it off for the main instance.
    if (auto st = out->ApplyPref(name, true, pref->permission); !st) return kit::Fail(st.error());
    if (entry.source == kSourceMCP && !kit::TrimSpace(pref->description).empty()) {
      if (auto st = out->ApplyDescription(name, pref->description); !st) return kit::Fail(st.error());
    }
  }
  return out;
}

kit::Result<std::shared_ptr<LiveSubset>> Registry::LiveMCPSubset(const std::vector<std::string>& names,
                                                               std::string_view mcp_scope,
                                                               const std::vector<std::string>& prefixes) const {
  // Yields null when no shared_ptr owns the registry, for example one on the stack. The view keeps
  // this pointer, so the source registry lives at least as long as the view.
  std::shared_ptr<const Registry> self = weak_from_this().lock();
  if (!self) return kit::Fail("registry is required");
  if (mcp_scope.empty()) return kit::Fail("mcp scope is required");
  kit::Result<std::shared_ptr<Registry>> fixed = Subset(names);
  if (!fixed) return kit::Fail(fixed.error());
  return std::make_shared<LiveSubset>(std::move(*fixed), std::move(self), std::string(mcp_scope), prefixes);
}

// ---- LiveSubset ----

LiveSubset::LiveSubset(std::shared_ptr<Registry> fixed, std::shared_ptr<const Registry> src, std::string mcp_scope,
                       std::vector<std::string> prefixes)
    : fixed_(std::move(fixed)), src_(std::move(src)), mcp_scope_(std::move(mcp_scope)), prefixes_(std::move(prefixes)) {}

// An empty prefix is skipped because each name begins with it, which would open the view to all
// servers. With the prefix "docs__", "docs__find" passes and "other__find" does not.
bool LiveSubset::liveSpec(const core::ToolSpec& spec) const {
  if (spec.Source != kSourceMCP || spec.Scope != mcp_scope_) return false;
  for (const std::string& prefix : prefixes_) {
    if (!prefix.empty() && kit::HasPrefix(spec.Name, prefix)) return true;
  }
  return false;
}

// Asks the source registry on each call, so a tool that is removed or given another scope drops
// out at once. It does not test whether the tool is enabled: one that is switched off is still
// known here, and IsEnabled reports false for it.
bool LiveSubset::live(std::string_view name) const {
  if (prefixes_.empty() || !src_) return false;
  kit::Result<core::ToolSpec> spec = src_->EffectiveSpec(name);
  if (!spec) return false;
  // The prefix is tested on the name asked for, which is the registry key.
  core::ToolSpec probe = std::move(*spec);
  probe.Name = std::string(name);
  return liveSpec(probe);
}

// The fixed set wins, so changes in the source do not reach a tool it holds. For a live tool the
// check and the second lookup lock separately; if the tool is unregistered between them, the
// second lookup returns the unknown tool error itself.
kit::Result<core::ToolSpec> LiveSubset::EffectiveSpec(std::string_view name) const {
  if (fixed_->Has(name)) return fixed_->EffectiveSpec(name);
  if (live(name)) return src_->EffectiveSpec(name);
  return kit::Fail(unknownTool(name));
}

kit::Result<ToolPtr> LiveSubset::Get(std::string_view name) const {
  if (fixed_->Has(name)) return fixed_->Get(name);
  if (live(name)) return src_->Get(name);
  return kit::Fail(unknownTool(name));
}

kit::Result<bool> LiveSubset::IsEnabled(std::string_view name) const {
  if (fixed_->Has(name)) return fixed_->IsEnabled(name);
  if (live(name)) return src_->IsEnabled(name);
  return kit::Fail(unknownTool(name));
}

std::vector<core::ToolSpec> LiveSubset::Specs() const {
  std::vector<core::ToolSpec> out = fixed_->Specs();
  if (!prefixes_.empty() && src_) {
    for (core::ToolSpec& spec : src_->Specs()) {
      // Tests Has rather than the list built so far: a fixed tool left out of that list, such as a
      // denied hosted one, must not come back through the source. Disabled live tools are already
      // missing, since the source's Specs leaves them out.
      if (fixed_->Has(spec.Name) || !liveSpec(spec)) continue;
      out.push_back(std::move(spec));
    }
  }
  // The live tools were appended after the fixed ones, so the joined list needs sorting again.
  sortByName(out);
  return out;
}

}  // namespace harness::tool
