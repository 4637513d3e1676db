// Shared pieces of the route tests: the dependency record of a real
// composed test server, with the services the server leaves empty filled by
// their empty forms (a test swaps the members it stands in for), a route run
// directly on an exchange, and the deadline of what a test waits for.
#pragma once

#include <chrono>
#include <memory>

#include "harness/agentprofile/service.h"
#include "harness/chatfile/chatfile.h"
#include "harness/experience/service.h"
#include "harness/handler/capabilities.h"
#include "harness/handler/handler.h"
#include "harness/rule/service.h"
#include "harness/skill/service.h"
#include "internal/httpx/exchange.h"
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {

inline Deps ServerDeps(testing::apiserver::Server& server) {
  auto& s = server.services();
  return Deps{
      .runtime = s.runtime,
      .bus = s.bus,
      .settings = s.model_settings,
      .general = s.general,
      .skills = std::make_shared<SkillServiceOf<skill::Service>>(s.skills),
      .experiences = std::make_shared<ExperienceServiceOf<experience::Service>>(s.experiences),
      .rules = std::make_shared<RuleServiceOf<rule::Service>>(s.rules),
      .scheduled = std::make_shared<Empty<ScheduledTaskService>>(),
      .mcps = std::make_shared<Empty<MCPManager>>(),
      .tools = s.tool_prefs,
      .history = s.history,
      .env = s.env,
      .agent_profiles = std::make_shared<AgentProfileServiceOf<agentprofile::Service>>(s.agent_profiles),
      .chat_files = std::make_shared<chatfile::Service>(),
  };
}

// How long a test waits for what it expects to happen.
inline constexpr std::chrono::seconds kWait{20};

// The status and the parsed body (null when it is no JSON) of one answer.
struct Answer {
  int status;
  kit::JSON body;
};

// Runs one route of the handler on req, as the router would.
inline Answer RunExchange(Handler& h, void (Handler::*route)(internal::httpx::Exchange&),
                          internal::httpx::Request req) {
  internal::httpx::Exchange ex(req, nullptr);
  (h.*route)(ex);
  auto parsed = kit::ParseJSON(ex.response_body());
  return {ex.status(), parsed ? *parsed : kit::JSON()};
}

}  // namespace harness::handler
