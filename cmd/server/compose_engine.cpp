// Steps 15 to 26: tools and the engine.
#include <memory>

#include "cmd/server/capability_adapters.h"
#include "cmd/server/compose_groups.h"
#include "harness/agentprofile/service.h"
#include "harness/eventbus/bus.h"
#include "harness/experience/service.h"
#include "harness/general/service.h"
#include "harness/history/recorder.h"
#include "harness/history/service.h"
#include "harness/loop/loop.h"
#include "harness/persist/engine.h"
#include "harness/rule/service.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "harness/skill/service.h"
#include "harness/tool/builtin/chathistory.h"
#include "harness/tool/builtin/custommodel.h"
#include "harness/tool/builtin/experience.h"
#include "harness/tool/builtin/files.h"
#include "harness/tool/builtin/question.h"
#include "harness/tool/builtin/scheduledtask.h"
#include "harness/tool/builtin/search.h"
#include "harness/tool/builtin/shell.h"
#include "harness/tool/builtin/showpreview.h"
#include "harness/tool/builtin/skill.h"
#include "harness/tool/builtin/sysinfo.h"
#include "harness/tool/builtin/todo.h"
#include "harness/tool/builtin/trash.h"
#include "harness/tool/builtin/webfetch.h"
#include "harness/tool/mcp/catalog.h"
#include "harness/tool/mcp/manager.h"
#include "harness/tool/mcp/tools.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "harness/tool/service.h"
#include "internal/doctext/doctext.h"
#include "kit/clock.h"

namespace cmd::server {

namespace {

namespace builtin = harness::tool::builtin;

// The 17 built-in tools in their registration order.
std::vector<ToolPtr> engineBuiltins(const StorageServices& s) {
  auto trash = s.agent_store->WorkspaceTrash();
  return {
      // Documents and workbooks read as their extracted text, the last few
      // kept, so that reading one page by page extracts it once.
      builtin::NewRead([recent = std::make_shared<internal::doctext::RecentTexts>()](const std::string& abs) {
        return recent->FileText(abs);
      }),
      builtin::NewWrite(),
      builtin::NewStrReplace(),
      builtin::NewDelete(trash),
      builtin::NewRestoreTrash(trash),
      builtin::NewGlob(),
      builtin::NewGrep(),
      // Both over the one shell hub, so that AwaitShell finds what Shell started.
      Must(builtin::NewShell(s.shells), "register tool"),
      Must(builtin::NewAwaitShell(s.shells), "register tool"),
      builtin::NewWebFetch(),
      s.system_info,
      builtin::NewTodoWrite(s.todos),
      builtin::NewAskQuestion(),
      builtin::NewSuggestNextQuestions(),
      builtin::NewRequestConfirmation(),
      builtin::NewShowPreview(s.previews, s.agent_store->Previews()),
      builtin::NewScheduledTask(s.scheduled),
  };
}

// The stored instances load while the server starts; a load that fails
// ends the process as a failed start does. The stores stay open until the
// load is in and every run has ended: the shutdown cancels the runs still
// going and waits for their workers.
std::shared_ptr<harness::runtime::Runtime> engineRuntime(const internal::config::Config& cfg,
                                                         const StorageServices& s, const EngineServices& e,
                                                         Closers& closers) {
  auto runtime = Must(harness::runtime::Runtime::NewLoadingInBackground(
                          e.loop, s.tools, e.recorder, s.model_settings, e.history, e.tool_prefs, cfg.DataDir,
                          [](const kit::Error& err) { kit::Fatal("create runtime: {}", err); }, s.clock),
                      "create runtime");
  // Runs last-registered first: the commands still running are killed once
  // the runs have ended.
  closers.Add("", [shells = s.shells]() -> kit::Status {
    shells->KillAll();
    return {};
  });
  closers.Add("", [runtime]() -> kit::Status {
    runtime->Shutdown();
    return {};
  });
  return runtime;
}

// The turn loop over the router, the tool runner, the recorder and every
// prompt section, with the preview store set before any run.
std::shared_ptr<harness::loop::Loop> engineLoop(const StorageServices& s, const EngineServices& e) {
  auto loop = Must(harness::loop::New(s.model_router,
                                      std::make_shared<harness::tool::Runner>(harness::tool::NewRunner(s.tools)),
                                      e.recorder, s.skills, e.experience_prompt, s.rules,
                                      e.agent_profiles, s.system_info, s.model_settings, s.clock),
                   "create loop");
  loop->SetPreview(s.previews);
  return loop;
}

}  // namespace

EngineServices ComposeEngine(const internal::config::Config& cfg, const StorageServices& s, Closers& closers) {
  namespace mcp = harness::tool::mcp;
  harness::tool::Registry& tools = *s.tools;
  EngineServices e;
  // 15. The 17 built-in tools.
  RegisterAll(tools, engineBuiltins(s), "register tool");
  // 16. The empty MCP catalogue, closed at shutdown, and the MCP manager.
  e.mcp = Must(mcp::NewManager(s.agent_store->MCPServers(), Closing(closers, "close mcp catalog", mcp::NewCatalog()),
                               mcp::RegistryOf(s.tools), s.clock),
               "create mcp manager");
  // 17. ListMCP, ConnectMCP and ActivateMCP over the manager.
  RegisterEach(tools, {{"register ListMCP", mcp::NewListMCP(e.mcp)},
                       {"register ConnectMCP", mcp::NewConnectMCP(e.mcp)},
                       {"register ActivateMCP", mcp::NewActivateMCP(e.mcp)}});
  // 18. The event bus.
  e.bus = harness::eventbus::Bus::New();
  // 19. The history, and the recorder that writes to it and to the bus.
  e.history = Must(harness::history::New(s.agent_store->History(), s.agent_store->SessionCategories(),
                                         s.clock),
                   "create history");
  e.recorder = Must(harness::history::NewRecorder(e.history, e.bus), "create history recorder");
  // 20. The experience prompt.
  e.experience_prompt = Must(harness::experience::NewPrompt(s.experiences, s.general), "create experience prompt");
  // 21. The tool preferences.
  e.tool_prefs =
      Must(harness::tool::NewService(s.tools, s.agent_store->ToolPrefs(), s.clock), "create tool service");
  // 22. The agent profiles.
  e.agent_profiles = Must(
      harness::agentprofile::New(s.agent_store->AgentProfiles(),
                                 std::make_shared<SettingsModelLookup<harness::settings::Service>>(s.model_settings),
                                 s.agent_store->Skills(), s.agent_store->MCPServers(), e.tool_prefs,
                                 s.clock),
      "create agent profiles");
  // 23. The tool runner and the turn loop.
  e.loop = engineLoop(s, e);
  // 24. The instance manager.
  e.runtime = engineRuntime(cfg, s, e, closers);
  // 25. The tools over the history, the experiences, the skills and the rules.
  RegisterEach(tools,
               {{"register SearchChatHistory", builtin::NewSearchChatHistory(e.history)},
                {"register InsertExperience", std::make_shared<builtin::InsertExperience>(s.experiences, s.general)},
                {"register SearchExperiences", std::make_shared<builtin::SearchExperiences>(s.experiences, s.general)},
                {"register GetSkill", std::make_shared<builtin::GetSkill>(s.skills)},
                {"register CreateSkill", std::make_shared<builtin::CreateSkill>(s.skills)},
                {"register CreateRule", std::make_shared<builtin::CreateRule>(s.rules)}});
  // 26. The custom model tools, group "model".
  RegisterGroup(tools, builtin::CustomModelTools(s.model_settings), builtin::kCustomModelGroup,
                "register custom model tool");
  return e;
}

}  // namespace cmd::server
