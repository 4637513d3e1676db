#include "cmd/server/compose.h"

#include "harness/chatfile/chatfile.h"
#include "harness/eventbus/bus.h"
#include "harness/general/service.h"
#include "harness/handler/handler.h"
#include "harness/history/recorder.h"
#include "harness/history/service.h"
#include "harness/loop/adapt.h"
#include "harness/loop/loop.h"
#include "harness/persist/engine.h"
#include "harness/persist/settings.h"
#include "harness/persist/workspace_trash.h"
#include "harness/preview/preview.h"
#include "harness/provider/mode/router.h"
#include "harness/provider/openaichat/provider.h"
#include "harness/provider/openairesp/provider.h"
#include "harness/runtime/adapters.h"
#include "harness/runtime/loop_adapter.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "harness/tool/builtin/chathistory.h"
#include "harness/tool/builtin/custommodel.h"
#include "harness/tool/builtin/files.h"
#include "harness/tool/builtin/question.h"
#include "harness/tool/builtin/search.h"
#include "harness/tool/builtin/shell.h"
#include "harness/tool/builtin/showpreview.h"
#include "harness/tool/builtin/sysinfo.h"
#include "harness/tool/builtin/todo.h"
#include "harness/tool/builtin/trash.h"
#include "harness/tool/builtin/webfetch.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "harness/tool/service.h"
#include "internal/envinfo/service.h"
#include "kit/log.h"
#include "kit/timefmt.h"

namespace cmd::server {

namespace builtin = harness::tool::builtin;

// Unwraps a constructor's result, or ends the start with "<step>: <error>".
template <typename T>
T Must(kit::Result<T> r, const char* step) {
  if (!r) kit::Fatal("{}: {}", step, r.error());
  return std::move(*r);
}

Services Compose(const internal::config::Config& cfg, Closers& closers) {
  Services s;

  // Storage and settings.
  s.env = Must(internal::envinfo::New(kit::Now(), cfg), "create envinfo");
  auto system_info = Must(builtin::NewGetSystemInfo(s.env), "create GetSystemInfo");
  s.agent_store = Must(harness::persist::Open(cfg.DBDriver, cfg.DBDSN), "open persist");
  closers.Add("close persist", [store = s.agent_store] { return store->Close(); });
  s.model_settings =
      Must(harness::settings::New(s.agent_store->Settings(), s.agent_store->Models()), "create settings");
  s.general = Must(harness::general::New(s.agent_store->Dict()), "create general settings");
  s.model_router = Must(harness::provider::mode::Router::New(std::make_shared<harness::provider::openairesp::Provider>(),
                                                             std::make_shared<harness::provider::openaichat::Provider>()),
                        "create mode router");
  s.tools = harness::tool::NewRegistry();
  auto shells = builtin::NewShellHub();
  auto todos = builtin::NewTodoStore();
  s.previews = std::make_shared<harness::preview::Store>(
      Must(harness::preview::Store::New(cfg.DataDir), "create preview store"));

  // Tools and the engine. The built-in tools, in the order the tool list shows them.
  auto trash = builtin::NewRepositoryTrash(s.agent_store->WorkspaceTrash());
  const std::vector<std::shared_ptr<harness::core::Tool>> builtins = {
      builtin::NewRead(),
      builtin::NewWrite(),
      builtin::NewStrReplace(),
      builtin::NewDelete(trash),
      builtin::NewRestoreTrash(trash),
      builtin::NewGlob(),
      builtin::NewGrep(),
      Must(builtin::NewShell(shells), "register tool"),
      Must(builtin::NewAwaitShell(shells), "register tool"),
      builtin::NewWebFetch(),
      system_info,
      builtin::NewTodoWrite(todos),
      builtin::NewAskQuestion(),
      builtin::NewSuggestNextQuestions(),
      builtin::NewRequestConfirmation(),
      builtin::NewShowPreview(s.previews, builtin::PreviewCatalogOf(s.agent_store->Previews())),
  };
  for (const auto& t : builtins) {
    if (auto st = s.tools->Register(t); !st) kit::Fatal("register tool: {}", st.error());
  }
  s.bus = harness::eventbus::Bus::New();
  s.history = Must(harness::history::New(s.agent_store->History()), "create history");
  s.recorder = Must(harness::history::NewRecorder(s.history, s.bus), "create history recorder");
  s.tool_prefs = Must(harness::tool::NewService(s.tools, s.agent_store->ToolPrefs()), "create tool service");

  // Skills, experiences, rules and agent profiles come with their own
  // services; until then their prompt sections are left out.
  auto none = std::make_shared<harness::loop::EmptyPrompt>();
  s.loop = Must(harness::loop::New(s.model_router, harness::loop::RunnerFrom(harness::tool::NewRunner(s.tools)),
                                   s.recorder, none, none, none, none, harness::loop::PromptFrom(system_info),
                                   harness::loop::ResolverFrom(s.model_settings)),
                "create loop");
  s.loop->SetPreview(s.previews);
  s.runtime = Must(harness::runtime::Runtime::New(std::make_shared<harness::runtime::LoopAdapter>(s.loop), s.tools,
                                                  s.recorder,
                                                  std::make_shared<harness::runtime::ModelSourceAdapter>(s.model_settings),
                                                  std::make_shared<harness::runtime::HistorianAdapter>(s.history),
                                                  std::make_shared<harness::runtime::AutoGranterAdapter>(s.tool_prefs),
                                                  cfg.DataDir),
                   "create runtime");

  if (auto st = s.tools->Register(builtin::NewSearchChatHistory(builtin::HistoryListerOf(s.history))); !st) {
    kit::Fatal("register SearchChatHistory: {}", st.error());
  }
  for (const auto& t : builtin::CustomModelTools(builtin::CustomModelsOf(s.model_settings))) {
    if (auto st = s.tools->RegisterApp(t, builtin::kCustomModelGroup); !st) {
      kit::Fatal("register custom model tool: {}", st.error());
    }
  }

  // Stored tool preferences, once every tool is registered.
  if (auto st = s.tool_prefs->Restore(kit::Context::Background()); !st) kit::Fatal("restore tool prefs: {}", st.error());

  // HTTP handlers.
  using harness::handler::Empty;
  s.chat_files = std::make_shared<harness::chatfile::Service>();
  s.agent_handler = Must(
      harness::handler::Handler::New(
          s.runtime, s.bus, s.model_settings, s.general, std::make_shared<Empty<harness::handler::SkillService>>(),
          std::make_shared<Empty<harness::handler::ExperienceService>>(),
          std::make_shared<Empty<harness::handler::RuleService>>(),
          std::make_shared<Empty<harness::handler::ScheduledTaskService>>(),
          std::make_shared<Empty<harness::handler::MCPManager>>(), s.tool_prefs, s.history, s.env,
          std::make_shared<Empty<harness::handler::AgentProfileService>>(), s.chat_files),
      "create agent handler");
  if (auto st = s.agent_handler->SetPreview(s.previews, s.agent_store->Previews()); !st) {
    kit::Fatal("set preview store: {}", st.error());
  }
  return s;
}

}  // namespace cmd::server
