/*
 * Moves tool preferences between the stored rows and the in-memory registry. Restore replays rows
 * into the registry, ApplyCloud writes presets to the registry and then to the store, and Update
 * writes to the store and then to the registry. UpdateEnabled and GrantAuto go through Update, so
 * its checks and storing rules hold for them too. Permission text is parsed before ApplyPref hands
 * it to the registry, and a bad value never gets there.
 */
#include "harness/tool/service.h"

#include <set>
#include <utility>
#include <vector>

#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::tool {

const kit::Error ErrToolNamesRequired(kit::ErrorKind::kInvalid, "tool names are required");

namespace {

// Gives "A, B" for two names, the bare name for one and an empty string for none.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

// A null clock falls back to the real one, so nullptr may be passed explicitly. The registry and
// repository are taken as they come; NewService is the place that refuses null for them.
Service::Service(std::shared_ptr<Registry> registry, std::shared_ptr<persist::ToolPrefRepository> repo,
                 std::shared_ptr<const kit::WallClock> clock)
    : registry_(std::move(registry)), repo_(std::move(repo)), clock_(clock ? std::move(clock) : kit::RealClock()) {}

kit::Result<std::shared_ptr<Service>> NewService(std::shared_ptr<Registry> registry,
                                                 std::shared_ptr<persist::ToolPrefRepository> repo,
                                                 std::shared_ptr<const kit::WallClock> clock) {
  // Checked first, so with both dependencies missing the error names the registry.
  if (!registry) return kit::Fail("tool registry is required");
  if (!repo) return kit::Fail("tool pref repository is required");
  return std::make_shared<Service>(std::move(registry), std::move(repo), std::move(clock));
}

// The empty name is tested before the registry is asked, so callers get ErrToolNameRequired for it
// and not an unknown tool error.
kit::Result<ListedTool> Service::lookup(std::string_view name) const {
  if (name.empty()) return kit::Fail(ErrToolNameRequired);
  return registry_->Listed(name);
}

// A failed read returns before the registry is touched.
kit::Status Service::Restore(const kit::Context& ctx) {
  kit::Result<std::vector<persist::ToolPref>> rows = repo_->List(ctx);
  if (!rows) return kit::Fail(rows.error());
  return Restore(*rows);
}

// Flag and permission go in first, then the description, then the group. A bad permission or a
// failed ApplyPref costs only that row. A failed description, or a group failure other than an
// unknown tool, ends the whole restore with the earlier rows already applied.
kit::Status Service::Restore(const std::vector<persist::ToolPref>& rows) {
  for (const persist::ToolPref& row : rows) {
    // MCP tools keep their state with their server; a row of a tool that is
    // not registered yet waits in the registry for it. Only the tool's source
    // is looked up, never its spec: a start restores every tool's row.
    kit::Result<std::string> source = registry_->SourceOf(row.name);
    // A failed source lookup is no reason to skip: the row goes on to ApplyPref, which can hold it
    // for a tool registered later.
    if (source && *source == kSourceMCP) continue;
    kit::Result<core::Permission> perm = core::ParsePermission(row.permission);
    if (!perm) {
      kit::Log("restore tool pref {}: {}", row.name, perm.error().message());
      continue;
    }
    if (auto st = registry_->ApplyPref(row.name, row.enabled, *perm); !st) {
      kit::Log("restore tool pref {}: {}", row.name, st.error().message());
      continue;
    }
    // An empty stored description means there is no override, so the registry keeps the text it
    // has.
    if (!row.description.empty()) {
      if (auto st = registry_->ApplyDescription(row.name, row.description); !st) {
        kit::Error err = kit::Wrap(st.error(), "restore tool pref {} description", row.name);
        kit::LogLine(err.message());
        return kit::Fail(err);
      }
    }
    // The flag tells a stored empty group from no stored group: true with "" puts the tool in no
    // group, false leaves the group it was registered with.
    if (row.group_set) {
      if (auto st = registry_->SetGroup(row.name, row.group); !st) {
        kit::Error err = kit::Wrap(st.error(), "restore tool pref {} group", row.name);
        kit::LogLine(err.message());
        // A group row outlives its tool (a removed app tool, an MCP bridge
        // that registers later); it must not keep the server from starting.
        if (kit::Is(st.error(), ErrUnknownTool)) continue;
        return kit::Fail(err);
      }
    }
  }
  return {};
}

// Each preset is finished on both sides before the next is examined. An incomplete or failing one
// therefore ends the call with the earlier presets in effect and the reset loop not run.
kit::Status Service::ApplyCloud(const kit::Context& ctx, const std::vector<CloudTool>& tools) {
  if (!ctx) return kit::Fail("context is required");
  // Read once, so all rows of one sync carry the same time.
  const kit::Time now = clock_->Now().UTC();
  std::set<std::string, std::less<>> kept;
  std::vector<std::string> missing;
  for (const CloudTool& ct : tools) {
    // Group is left out of this check because an empty group is a valid choice. The check comes
    // before the registry lookup, so an incomplete preset is refused even for an unknown tool.
    if (ct.Name.empty() || ct.Description.empty() || ct.Permission.empty()) {
      return kit::Failf("cloud tool {} is missing name, description, or permission", kit::Quote(ct.Name));
    }
    // Collected instead of returned, so one unknown name does not hold back the presets after it.
    if (!registry_->Has(ct.Name)) {
      missing.push_back(ct.Name);
      continue;
    }
    kit::Result<core::Permission> perm = core::ParsePermission(ct.Permission);
    if (!perm) return kit::Fail(kit::Wrap(perm.error(), "cloud tool {}", ct.Name));
    if (auto st = registry_->ApplyPref(ct.Name, ct.Enabled, *perm); !st) return st;
    if (auto st = registry_->ApplyDescription(ct.Name, ct.Description); !st) return st;
    if (auto st = registry_->SetGroup(ct.Name, ct.Group); !st) return st;
    persist::ToolPref row;
    row.name = ct.Name;
    row.enabled = ct.Enabled;
    row.permission = ct.Permission;
    row.description = ct.Description;
    // Set even for an empty group, so that a later Restore takes the tool out of its default group
    // again.
    row.group_set = true;
    row.group = ct.Group;
    row.updated_at = now;
    if (auto st = repo_->Save(ctx, row); !st) return st;
    kept.insert(ct.Name);
  }
  // Walks the registry and not the stored rows, so a row whose tool is not registered stays. An
  // empty preset list keeps no name and thus resets each listed tool that is not from MCP.
  for (const ListedTool& t : registry_->ListAll()) {
    if (t.Source == kSourceMCP || kept.contains(t.Name)) continue;
    if (auto st = registry_->ClearCloudOverride(t.Name); !st) return st;
    if (auto st = repo_->Delete(ctx, t.Name); !st) return st;
  }
  // Reported last: the status is a failure although the known presets and the resets have taken
  // effect.
  if (!missing.empty()) {
    return kit::Failf("cloud tools are not implemented by this program: {}", joinNames(missing));
  }
  return {};
}

kit::Status Service::InsertPrefIfAbsent(const kit::Context& ctx, const persist::ToolPref& row) {
  if (!ctx) return kit::Fail("context is required");
  return repo_->InsertIfAbsent(ctx, row);
}

kit::Status Service::InsertPrefsIfAbsent(const kit::Context& ctx, const std::vector<persist::ToolPref>& rows) {
  if (!ctx) return kit::Fail("context is required");
  return repo_->InsertManyIfAbsent(ctx, rows);
}

kit::Status Service::ApplyDescription(std::string_view name, std::string_view description) {
  return registry_->ApplyDescription(name, description);
}

kit::Result<std::vector<persist::ToolPref>> Service::Prefs(const kit::Context& ctx) { return repo_->List(ctx); }

// The filter works on the returned vector, so the registry itself loses nothing.
std::vector<ListedTool> Service::List() const {
  std::vector<ListedTool> out = registry_->ListAll();
  std::erase_if(out, [](const ListedTool& t) { return t.Source == kSourceMCP; });
  return out;
}

bool Service::Has(std::string_view name) const { return registry_->Has(name); }

std::vector<std::string> Service::NamesByGroup(std::string_view group) const {
  // An empty group means "in no group", so it must not match the tools that have none.
  if (group.empty()) return {};
  return registry_->EnabledNamesInGroup(group);
}

// Name and permission are both checked before anything is written, so a refused call changes
// neither side.
kit::Result<ListedTool> Service::Update(const kit::Context& ctx, std::string_view name, bool enabled,
                                        std::string_view permission) {
  kit::Result<ListedTool> current = lookup(name);
  if (!current) return kit::Fail(current.error());
  kit::Result<core::Permission> perm = core::ParsePermission(permission);
  if (!perm) return kit::Fail(perm.error());
  if (current->Source != kSourceMCP) {
    // Stored first, so that a failed store leaves both sides as they were.
    // The effective description is stored with it (the tool's own text when
    // there is no override), and a group from the presets is not kept.
    persist::ToolPref row;
    row.name = current->Name;
    row.enabled = enabled;
    row.permission = *perm;
    row.description = current->Description;
    row.group_set = false;
    row.updated_at = clock_->Now().UTC();
    if (auto st = repo_->Save(ctx, row); !st) return kit::Fail(st.error());
  }
  if (auto st = registry_->ApplyPref(name, enabled, *perm); !st) return kit::Fail(st.error());
  // Read again so that the caller sees what the registry now holds, not the arguments.
  return lookup(name);
}

// Results follow the order of the names given, and a name given twice is updated and returned
// twice.
kit::Result<std::vector<ListedTool>> Service::UpdateEnabled(const kit::Context& ctx,
                                                            const std::vector<std::string>& names, bool enabled) {
  if (names.empty()) return kit::Fail(ErrToolNamesRequired);
  std::vector<ListedTool> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    kit::Result<ListedTool> current = lookup(name);
    if (!current) return kit::Fail(current.error());
    kit::Result<ListedTool> updated = Update(ctx, name, enabled, current->Permission);
    if (!updated) return kit::Fail(updated.error());
    out.push_back(std::move(*updated));
  }
  return out;
}

// The current enabled flag is read only to be handed back unchanged. For an MCP tool the grant
// lands in the registry alone, since Update stores no row for it.
kit::Status Service::GrantAuto(const kit::Context& ctx, std::string_view name) {
  if (name.empty()) return kit::Fail(ErrToolNameRequired);
  kit::Result<ListedTool> current = lookup(name);
  if (!current) return kit::Fail(current.error());
  kit::Result<ListedTool> updated = Update(ctx, name, current->Enabled, core::kPermissionAuto);
  if (!updated) return kit::Fail(updated.error());
  return {};
}

}  // namespace harness::tool
