// Tools and the engine: the built-in tools first, in the order the tool list
// shows them, then the services a run goes through, then the tools over
// those services.
#include <vector>

#include "cmd/server/capability_adapters.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/loop_adapters.h"
#include "cmd/server/runtime_adapters.h"
#include "cmd/server/tool_adapters.h"
#include "harness/agentprofile/service.h"
#include "harness/eventbus/bus.h"
#include "harness/history/recorder.h"
#include "harness/history/service.h"
#include "harness/loop/loop.h"
#include "harness/persist/engine.h"
#include "harness/rule/service.h"
#include "harness/skill/service.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "harness/tool/builtin/chathistory.h"
#include "harness/tool/builtin/custommodel.h"
#include "harness/tool/builtin/files.h"
#include "harness/tool/builtin/question.h"
#include "harness/tool/builtin/scheduledtask.h"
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
#include "internal/doctext/doctext.h"
#include "kit/context.h"

namespace cmd::server {

namespace builtin = harness::tool::builtin;

namespace {

void RegisterBuiltins(const StorageServices& s) {
  auto trash = NewRepositoryTrash(s.agent_store->WorkspaceTrash());
  const std::vector<std::shared_ptr<harness::core::Tool>> builtins = {
      // Documents and workbooks read as their extracted text.
      builtin::NewRead([](const std::string& abs) { return internal::doctext::FileText(abs); }),
      builtin::NewWrite(),
      builtin::NewStrReplace(),
      builtin::NewDelete(trash),
      builtin::NewRestoreTrash(trash),
      builtin::NewGlob(),
      builtin::NewGrep(),
      Must(builtin::NewShell(s.shells), "register tool"),
      Must(builtin::NewAwaitShell(s.shells), "register tool"),
      builtin::NewWebFetch(),
      s.system_info,
      builtin::NewTodoWrite(s.todos),
      builtin::NewAskQuestion(),
      builtin::NewSuggestNextQuestions(),
      builtin::NewRequestConfirmation(),
      builtin::NewShowPreview(s.previews, PreviewCatalogOf(s.agent_store->Previews())),
      builtin::NewScheduledTask(s.scheduled),
  };
  for (const auto& t : builtins) {
    if (auto st = s.tools->Register(t); !st) kit::Fatal("register tool: {}", st.error());
  }
}

}  // namespace

EngineServices ComposeEngine(const internal::config::Config& cfg, const StorageServices& storage) {
  RegisterBuiltins(storage);

  EngineServices s;
  s.bus = harness::eventbus::Bus::New();
  s.history = Must(harness::history::New(storage.agent_store->History()), "create history");
  s.recorder = Must(harness::history::NewRecorder(s.history, s.bus), "create history recorder");
  s.tool_prefs =
      Must(harness::tool::NewService(storage.tools, storage.agent_store->ToolPrefs()), "create tool service");

  ComposeCapabilities(cfg, storage, s);
  s.loop = Must(harness::loop::New(storage.model_router, RunnerFrom(harness::tool::NewRunner(storage.tools)),
                                   s.recorder, SkillsFrom(s.skills), ExperiencePromptFrom(s.experience_prompt),
                                   PromptFrom(s.rules), PromptFrom(s.agent_profiles), PromptFrom(storage.system_info),
                                   ResolverFrom(storage.model_settings)),
                "create loop");
  s.loop->SetPreview(storage.previews);
  // The stored instances load while the server starts; a load that fails
  // ends the process as a failed start does.
  s.runtime = Must(harness::runtime::Runtime::NewLoadingInBackground(
                       std::make_shared<LoopAdapter>(s.loop), storage.tools, s.recorder,
                       std::make_shared<ModelSourceAdapter>(storage.model_settings),
                       std::make_shared<HistorianAdapter>(s.history),
                       std::make_shared<AutoGranterAdapter>(s.tool_prefs), cfg.DataDir,
                       [](const kit::Error& e) { kit::Fatal("create runtime: {}", e); }),
                   "create runtime");

  if (auto st = storage.tools->Register(builtin::NewSearchChatHistory(HistoryListerOf(s.history))); !st) {
    kit::Fatal("register SearchChatHistory: {}", st.error());
  }
  RegisterCapabilityTools(storage, s);
  for (const auto& t : builtin::CustomModelTools(CustomModelsOf(storage.model_settings))) {
    if (auto st = storage.tools->RegisterApp(t, builtin::kCustomModelGroup); !st) {
      kit::Fatal("register custom model tool: {}", st.error());
    }
  }
  return s;
}

void RestoreToolPrefs(const EngineServices& engine) {
  if (auto st = engine.tool_prefs->Restore(kit::Context::Background()); !st) {
    kit::Fatal("restore tool prefs: {}", st.error());
  }
}

}  // namespace cmd::server
