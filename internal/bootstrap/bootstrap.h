// Preset seeding at start-up: the seed catalogue carried in the program
// (dictionary entries, rules, skills, tool preferences, MCP servers and the
// specialist agents) and Apply, which creates whatever of it is missing.
// Seeding only adds: an item found by id or by name is left as it is,
// whatever its source, so a user's edit survives every restart and a
// deleted seeded item comes back. Every registered non-MCP tool gets a
// stored preference, from its catalogue row or from its own defaults.
// Apply runs once on the start-up thread, before the server listens.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agentprofile/service.h"
#include "internal/bootstrap/catalog.h"
#include "harness/persist/mcp.h"
#include "harness/persist/rules.h"
#include "harness/persist/settings.h"
#include "harness/persist/skills.h"
#include "harness/tool/service.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace internal::bootstrap {

// The agent-profile service as seeding reaches it.
using harness::agentprofile::SpecialistEnsuring;

// The embedded catalogue document, and its flat records.
std::string_view CatalogJSON();
std::string_view CatalogFlat();
// The embedded catalogue, read from the flat records written beside the
// document at build time.
kit::Result<seedCatalog> loadCatalog();

// Seeds the embedded catalogue. The specialist service may be null (then
// the agent rows are not looked at).
kit::Status Apply(const kit::Context& ctx, harness::persist::RuleRepository* rules,
                  harness::persist::SkillRepository* skills, harness::tool::Service* tools,
                  harness::persist::DictRepository* dict, harness::persist::MCPRepository* mcp,
                  SpecialistEnsuring* specialists, const kit::Time& now);
// The same over a given catalogue. Where stored_prefs is given, it receives
// the tool preferences that the store holds once the seeding is done, in
// name order: the rows the seeding read and the ones it added, so that the
// restore after it need not read them again. No one else writes them
// meanwhile.
kit::Status ApplyCatalog(const kit::Context& ctx, const seedCatalog& catalog, harness::persist::RuleRepository* rules,
                         harness::persist::SkillRepository* skills, harness::tool::Service* tools,
                         harness::persist::DictRepository* dict, harness::persist::MCPRepository* mcp,
                         SpecialistEnsuring* specialists, const kit::Time& now,
                         std::vector<harness::persist::ToolPref>* stored_prefs = nullptr);

}  // namespace internal::bootstrap
