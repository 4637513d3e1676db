// The cloud preset sync: makes the agent store's system items (source
// "system") match the presets the account service publishes, tools first,
// then rules, skills and agents. A cloud item updates the system item of
// its id, which it may rename, else the one of its name. Items of any other
// source are the user's: never changed, never deleted, and their names are
// never taken over. The reply it applies carries no authentication, so the
// sync does exactly this and no more: it never creates an MCP server and
// refuses tool names that are not registered. The tools are applied first,
// on their own; the rules, skills and agents then in one transaction of the
// store, all of them or none. No state of its own; safe from any thread
// (the repositories and the registry lock for themselves).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "harness/persist/agent_profiles.h"
#include "harness/persist/rules.h"
#include "harness/persist/skills.h"
#include "harness/port/tools.h"
#include "harness/tool/service.h"
#include "internal/shopauth/wire.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"

namespace internal::clientpreset {

using internal::shopauth::PresetAgent;
using internal::shopauth::PresetRule;
using internal::shopauth::PresetSkill;
using internal::shopauth::PresetTool;

// The tool catalogue: whether a name is registered (the tool Service).
using Tools = harness::port::ToolCatalog;
using ApplyToolsFunc =
    std::function<kit::Status(const kit::Context&, const std::vector<harness::tool::CloudTool>&)>;

struct SyncSource {
  std::shared_ptr<harness::persist::RuleRepository> Rules;
  std::shared_ptr<harness::persist::SkillRepository> Skills;
  std::shared_ptr<harness::persist::AgentProfileRepository> Agents;
  std::shared_ptr<internal::clientpreset::Tools> Tools;
  ApplyToolsFunc ApplyTools;
  std::vector<PresetRule> PresetRules;
  std::vector<PresetSkill> PresetSkills;
  std::vector<PresetAgent> PresetAgents;
  std::vector<PresetTool> PresetTools;
  // Stamps the synced rows; the real one when null.
  std::shared_ptr<const kit::WallClock> Clock = kit::RealClock();
};

// "client preset repositories are required" without one of the first five.
kit::Status Sync(const kit::Context& ctx, const SyncSource& src);

// The tool list of a cloud agent: its tool_names in order, repeats dropped;
// an empty or unregistered name fails.
kit::Result<std::vector<std::string>> explicitTools(const Tools& tools, const PresetAgent& agent);

}  // namespace internal::clientpreset
