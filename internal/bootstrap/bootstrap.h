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
#include "harness/persist/mcp.h"
#include "harness/persist/rules.h"
#include "harness/persist/settings.h"
#include "harness/persist/skills.h"
#include "harness/tool/service.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace internal::bootstrap {

// The rows of the catalogue; a JSON key that is absent reads as empty.
struct dictSeed {
  std::string key, value;
};
struct ruleSeed {
  std::string id, name, content;
  bool enabled = false;
};
struct skillSeed {
  std::string id, name, description, content, scope;
  bool enabled = false;
};
struct toolSeed {
  std::string name, description;
  bool enabled = false;
  std::string permission;
};
struct mcpSeed {
  std::string id, name, url, transport, scope, command;
  std::vector<std::string> args;
};
using agentSeed = harness::agentprofile::CatalogAgent;

struct seedCatalog {
  std::vector<dictSeed> dict;
  std::vector<ruleSeed> rules;
  std::vector<skillSeed> skills;
  std::vector<toolSeed> tools;
  std::vector<mcpSeed> mcp;
  std::vector<agentSeed> agents;
};

// The agent-profile service as seeding reaches it.
using harness::agentprofile::SpecialistEnsuring;

// The embedded catalogue document.
std::string_view CatalogJSON();
// Reads a catalogue document ("parse bootstrap catalog: %w").
kit::Result<seedCatalog> ParseCatalog(std::string_view json);
// The embedded catalogue, parsed.
kit::Result<seedCatalog> loadCatalog();

// Seeds the embedded catalogue. The specialist service may be null (then
// the agent rows are not looked at).
kit::Status Apply(const kit::Context& ctx, harness::persist::RuleRepository* rules,
                  harness::persist::SkillRepository* skills, harness::tool::Service* tools,
                  harness::persist::DictRepository* dict, harness::persist::MCPRepository* mcp,
                  SpecialistEnsuring* specialists, const kit::Time& now);
// The same over a given catalogue.
kit::Status ApplyCatalog(const kit::Context& ctx, const seedCatalog& catalog, harness::persist::RuleRepository* rules,
                         harness::persist::SkillRepository* skills, harness::tool::Service* tools,
                         harness::persist::DictRepository* dict, harness::persist::MCPRepository* mcp,
                         SpecialistEnsuring* specialists, const kit::Time& now);

}  // namespace internal::bootstrap
