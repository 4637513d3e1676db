// The HTTP handlers, over the services of the groups before.
#include "cmd/server/compose_groups.h"
#include "harness/agentprofile/service.h"
#include "harness/chatfile/chatfile.h"
#include "harness/experience/service.h"
#include "harness/handler/handler.h"
#include "harness/persist/engine.h"
#include "harness/rule/service.h"
#include "harness/runtime/runtime.h"
#include "harness/schedule/runner.h"
#include "harness/skill/service.h"
#include "harness/tool/mcp/manager.h"

namespace cmd::server {

namespace {

// The agent HTTP handler over every agent service.
std::shared_ptr<harness::handler::Handler> NewAgentHandler(const StorageServices& s, const EngineServices& e,
                                                           const HandlerServices& h) {
  // Designated initializers must follow the order in which Deps declares its fields, so a new
  // entry goes in its declared place. The Of wrappers adapt concrete services to the handler's
  // interfaces, while the other entries share the engine's and storage's own pointers.
  harness::handler::Deps deps{
      .runtime = e.runtime,
      .bus = e.bus,
      .settings = s.model_settings,
      .general = s.general,
      .skills = std::make_shared<harness::handler::SkillServiceOf<harness::skill::Service>>(e.skills),
      .experiences =
          std::make_shared<harness::handler::ExperienceServiceOf<harness::experience::Service>>(e.experiences),
      .rules = std::make_shared<harness::handler::RuleServiceOf<harness::rule::Service>>(e.rules),
      .scheduled = harness::handler::ScheduledTasksOf(s.scheduled),
      .mcps = e.mcp,
      .tools = e.tool_prefs,
      .history = e.history,
      .env = s.env,
      .agent_profiles =
          std::make_shared<harness::handler::AgentProfileServiceOf<harness::agentprofile::Service>>(e.agent_profiles),
      .chat_files = h.chat_files,
  };
  // deps is moved from here and must not be read afterwards; a failed New ends the start through
  // Must.
  return Must(harness::handler::Handler::New(std::move(deps)), "create agent handler");
}

// The instance manager as the scheduled-task runner's way to start runs.
class ScheduledStarter : public harness::schedule::Starter {
 public:
  explicit ScheduledStarter(std::shared_ptr<harness::runtime::Runtime> rt) : rt_(std::move(rt)) {}
  // Forwards the arguments unchanged, the string views uncopied, and hands back the runtime's
  // string and status as they come.
  std::pair<std::string, kit::Status> StartScheduled(const kit::Context& ctx, std::string_view title,
                                                     std::string_view goal, std::string_view workspace,
                                                     std::string_view model_id, std::string_view label) override {
    return rt_->StartScheduled(ctx, title, goal, workspace, model_id, label);
  }

 private:
  // Shared ownership keeps the runtime alive for as long as the starter exists.
  std::shared_ptr<harness::runtime::Runtime> rt_;
};

}  // namespace

// Needs engine.runtime already built, since both the agent handler and the schedule runner take
// it.
HandlerServices ComposeHandlers(const StorageServices& storage, const EngineServices& engine) {
  HandlerServices s;
  s.chat_files = std::make_shared<harness::chatfile::Service>();
  // s is passed half filled: only chat_files is read from it, so that field must be set first or
  // the handler would get a null pointer.
  s.agent_handler = NewAgentHandler(storage, engine, s);
  // The same preview objects that the ShowPreview tool receives in ComposeEngine, so tool and
  // handler share them. SetPreview returns a bare status, which Must cannot unwrap, hence the
  // explicit fatal line.
  if (auto st = s.agent_handler->SetPreview(storage.previews, storage.agent_store->Previews()); !st) {
    kit::Fatal("set preview store: {}", st.error());
  }
  // The starter wraps the runtime the agent handler also uses, so scheduled runs and those
  // requested over HTTP share one instance manager.
  s.schedule_runner = Must(
      harness::schedule::NewRunner(storage.scheduled, std::make_shared<ScheduledStarter>(engine.runtime)),
      "create schedule runner");
  return s;
}

}  // namespace cmd::server
