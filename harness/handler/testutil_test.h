// The dependency record of a real composed test server, with the services
// the server leaves empty filled by their empty forms; a test swaps the
// members it stands in for.
#pragma once

#include <memory>

#include "harness/handler/capabilities.h"
#include "harness/handler/handler.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {

inline Deps ServerDeps(testing::apiserver::Server& server) {
  auto& s = server.services();
  return Deps{
      .runtime = s.runtime,
      .bus = s.bus,
      .settings = s.model_settings,
      .general = s.general,
      .skills = std::make_shared<Empty<SkillService>>(),
      .experiences = std::make_shared<Empty<ExperienceService>>(),
      .rules = std::make_shared<Empty<RuleService>>(),
      .scheduled = std::make_shared<Empty<ScheduledTaskService>>(),
      .mcps = std::make_shared<Empty<MCPManager>>(),
      .tools = s.tool_prefs,
      .history = s.history,
      .env = s.env,
      .agent_profiles = std::make_shared<Empty<AgentProfileService>>(),
      .chat_files = s.chat_files,
  };
}

}  // namespace harness::handler
