// The HTTP handlers, over the services of the groups before.
#include "cmd/server/compose_groups.h"
#include "harness/chatfile/chatfile.h"
#include "harness/handler/handler.h"
#include "harness/persist/engine.h"

namespace cmd::server {

namespace {

// The agent HTTP handler. Skills, experiences, rules, scheduled tasks, MCP
// servers and agent profiles come with their own services; until then the
// handler lists none.
std::shared_ptr<harness::handler::Handler> NewAgentHandler(const StorageServices& s, const EngineServices& e,
                                                           const HandlerServices& h) {
  using harness::handler::Empty;
  return Must(
      harness::handler::Handler::New(
          e.runtime, e.bus, s.model_settings, s.general, std::make_shared<Empty<harness::handler::SkillService>>(),
          std::make_shared<Empty<harness::handler::ExperienceService>>(),
          std::make_shared<Empty<harness::handler::RuleService>>(),
          std::make_shared<Empty<harness::handler::ScheduledTaskService>>(),
          std::make_shared<Empty<harness::handler::MCPManager>>(), e.tool_prefs, e.history, s.env,
          std::make_shared<Empty<harness::handler::AgentProfileService>>(), h.chat_files),
      "create agent handler");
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
