// The HTTP handlers, over the services of the groups before.
#include "cmd/server/compose_groups.h"
#include "harness/agentprofile/service.h"
#include "harness/chatfile/chatfile.h"
#include "harness/experience/service.h"
#include "harness/handler/handler.h"
#include "harness/persist/engine.h"
#include "harness/rule/service.h"
#include "harness/skill/service.h"

namespace cmd::server {

namespace {

// The agent HTTP handler. Scheduled tasks and MCP servers come with their
// own services; until then the handler lists none.
std::shared_ptr<harness::handler::Handler> NewAgentHandler(const StorageServices& s, const EngineServices& e,
                                                           const HandlerServices& h) {
  using harness::handler::Empty;
  harness::handler::Deps deps{
      .runtime = e.runtime,
      .bus = e.bus,
      .settings = s.model_settings,
      .general = s.general,
      .skills = std::make_shared<harness::handler::SkillServiceOf<harness::skill::Service>>(e.skills),
      .experiences =
          std::make_shared<harness::handler::ExperienceServiceOf<harness::experience::Service>>(e.experiences),
      .rules = std::make_shared<harness::handler::RuleServiceOf<harness::rule::Service>>(e.rules),
      .scheduled = std::make_shared<Empty<harness::handler::ScheduledTaskService>>(),
      .mcps = std::make_shared<Empty<harness::handler::MCPManager>>(),
      .tools = e.tool_prefs,
      .history = e.history,
      .env = s.env,
      .agent_profiles =
          std::make_shared<harness::handler::AgentProfileServiceOf<harness::agentprofile::Service>>(e.agent_profiles),
      .chat_files = h.chat_files,
  };
  return Must(harness::handler::Handler::New(std::move(deps)), "create agent handler");
}

}  // namespace

HandlerServices ComposeHandlers(const StorageServices& storage, const EngineServices& engine) {
  HandlerServices s;
  s.chat_files = std::make_shared<harness::chatfile::Service>();
  s.agent_handler = NewAgentHandler(storage, engine, s);
  if (auto st = s.agent_handler->SetPreview(storage.previews, storage.agent_store->Previews()); !st) {
    kit::Fatal("set preview store: {}", st.error());
  }
  return s;
}

}  // namespace cmd::server
