// Agent capabilities: skills, experiences, rules and agent profiles, the
// agent tools over them, and the built-in specialists.
#include "cmd/server/capability_adapters.h"
#include "cmd/server/compose_groups.h"
#include "harness/agentprofile/service.h"
#include "harness/experience/service.h"
#include "harness/general/service.h"
#include "harness/persist/engine.h"
#include "harness/rule/service.h"
#include "harness/settings/service.h"
#include "harness/skill/service.h"
#include "harness/tool/registry.h"
#include "harness/tool/service.h"
#include "kit/context.h"
#include "kit/log.h"

namespace cmd::server {

// Fills the capability fields of the engine record, reading some of them as it goes. The tool
// preferences must be set before the call because the profiles' tool catalogue wraps them, and the
// experience service must be made before its prompt.
void ComposeCapabilities(const internal::config::Config& cfg, const StorageServices& storage, EngineServices& engine) {
  auto& store = *storage.agent_store;
  engine.skills = Must(harness::skill::New(store.Skills(), cfg.DataDir), "create skills");
  engine.experiences = Must(harness::experience::New(store.Experiences()), "create experiences");
  // Wraps the pointer assigned just above; moved earlier, it would receive a null service.
  engine.experience_prompt =
      Must(harness::experience::NewPrompt(engine.experiences,
                                          std::make_shared<ExperienceConfigOf<harness::general::Service>>(storage.general)),
           "create experience prompt");
  engine.rules = Must(harness::rule::New(store.Rules()), "create rules");
  // Model ids pass through SettingsModelLookup, which trims them and refuses an empty one: an id
  // of two spaces fails there and never reaches the settings.
  engine.agent_profiles =
      Must(harness::agentprofile::New(store.AgentProfiles(),
                                      std::make_shared<SettingsModelLookup<harness::settings::Service>>(storage.model_settings),
                                      store.Skills(), store.MCPServers(),
                                      std::make_shared<ToolCatalogOf<harness::tool::Service>>(engine.tool_prefs)),
           "create agent profiles");
}

// Adds the capability tools to the registry held by the storage group. Call it after
// ComposeCapabilities, since the adapters copy the experience, skill and rule pointers as they are
// at that moment.
void RegisterCapabilityTools(const StorageServices& storage, const EngineServices& engine) {
  namespace builtin = harness::tool::builtin;
  // One adapter serves both experience tools, and likewise the configuration and skill adapters
  // below are shared, so tools of a pair work on the same service.
  auto experiences = std::make_shared<ExperienceStoreOf<harness::experience::Service>>(engine.experiences);
  auto config = std::make_shared<ExperienceToolConfigOf<harness::general::Service>>(storage.general);
  auto skills = std::make_shared<SkillStoreOf<harness::skill::Service>>(engine.skills);
  // Each tool is paired with the label of its step, which opens the fatal line if registration
  // fails, as in "register GetSkill: " followed by the error. The array order is the registration
  // order.
  const std::pair<const char*, std::shared_ptr<harness::core::Tool>> tools[] = {
      {"register InsertExperience", std::make_shared<builtin::InsertExperience>(experiences, config)},
      {"register SearchExperiences", std::make_shared<builtin::SearchExperiences>(experiences, config)},
      {"register GetSkill", std::make_shared<builtin::GetSkill>(skills)},
      {"register CreateSkill", std::make_shared<builtin::CreateSkill>(skills)},
      {"register CreateRule",
       std::make_shared<builtin::CreateRule>(std::make_shared<RuleStoreOf<harness::rule::Service>>(engine.rules))},
  };
  for (const auto& [step, tool] : tools) {
    if (auto st = storage.tools->Register(tool); !st) kit::Fatal("{}: {}", step, st.error());
  }
}

// Needs the profile service from ComposeCapabilities. A failure here is fatal to the start rather
// than leaving the server up with specialists absent.
void EnsureSpecialists(const EngineServices& engine) {
  if (auto st = engine.agent_profiles->EnsureAppSpecialists(kit::Context::Background()); !st) {
    kit::Fatal("bootstrap: {}", st.error());
  }
}

}  // namespace cmd::server
