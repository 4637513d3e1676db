// The HTTP handlers, over the services of the groups before.
#include "cmd/server/compose_groups.h"
#include "harness/chatfile/chatfile.h"
#include "harness/handler/handler.h"
#include "harness/persist/engine.h"
#include "harness/tool/mcp/manager.h"

namespace cmd::server {

namespace {

// The agent HTTP handler. Skills, experiences, rules, scheduled tasks, MCP
// servers and agent profiles come with their own services; until then the
// handler lists none.
std::shared_ptr<harness::handler::Handler> NewAgentHandler(const StorageServices& s, const EngineServices& e,
                                                           const HandlerServices& h) {
  using harness::handler::Empty;
  harness::handler::Deps deps{
      .runtime = e.runtime,
      .bus = e.bus,
      .settings = s.model_settings,
      .general = s.general,
      .skills = std::make_shared<Empty<harness::handler::SkillService>>(),
      .experiences = std::make_shared<Empty<harness::handler::ExperienceService>>(),
      .rules = std::make_shared<Empty<harness::handler::RuleService>>(),
      .scheduled = std::make_shared<Empty<harness::handler::ScheduledTaskService>>(),
      .mcps = e.mcp,
      .tools = e.tool_prefs,
      .history = e.history,
      .env = s.env,
      .agent_profiles = std::make_shared<Empty<harness::handler::AgentProfileService>>(),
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
