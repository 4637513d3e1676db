// Steps 27 to 45: the workspace services with their agent tools, the
// sub-agents, and the HTTP handlers. An agent works through the same
// service objects as the web UI, so its changes reach the live sockets like
// the UI's own.
#include <chrono>
#include <functional>

#include "app/archive/catalog.h"
#include "app/archive/service.h"
#include "app/archive/tools.h"
#include "app/briefing/service.h"
#include "app/datasource/service.h"
#include "app/discover/service.h"
#include "app/fts/service.h"
#include "app/fts/store.h"
#include "app/graph/service.h"
#include "app/handler/handler.h"
#include "app/kanban/content.h"
#include "app/kanban/service.h"
#include "app/knowledge/service.h"
#include "app/localpath/localpath.h"
#include "app/note/service.h"
#include "app/plan/service.h"
#include "app/profile/service.h"
#include "app/store/store.h"
#include "app/tool/archive.h"
#include "app/tool/briefing.h"
#include "app/tool/discover.h"
#include "app/tool/global_search.h"
#include "app/tool/kanban.h"
#include "app/tool/note.h"
#include "app/tool/plan.h"
#include "app/tool/profile.h"
#include "cmd/server/adapters.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/workspace_adapters.h"
#include "harness/agentprofile/service.h"
#include "harness/chatfile/chatfile.h"
#include "harness/experience/service.h"
#include "harness/general/service.h"
#include "harness/handler/handler.h"
#include "harness/history/recorder.h"
#include "harness/loop/loop.h"
#include "harness/persist/engine.h"
#include "harness/rule/service.h"
#include "harness/runtime/runtime.h"
#include "harness/schedule/runner.h"
#include "harness/schedule/service.h"
#include "harness/settings/service.h"
#include "harness/skill/service.h"
#include "harness/subagent/scheduler.h"
#include "harness/tool/builtin/runagent.h"
#include "harness/tool/builtin/sysinfo.h"
#include "harness/tool/mcp/manager.h"
#include "harness/tool/registry.h"
#include "internal/envinfo/service.h"
#include "internal/platform/staging.h"
#include "internal/platform/disk.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/log.h"
#include "kit/path.h"

namespace cmd::server {

namespace {

// Step 42: the workspace HTTP handler over every workspace
// service, the instance manager for the onboarding route and the text AI.
std::shared_ptr<app::handler::Handler> workspaceAppHandler(const internal::config::Config& cfg,
                                                           const EngineServices& e, const WorkspaceServices& w) {
  return Must(app::handler::Handler::New({
                  .datasources = w.datasources,
                  .archive = w.archive,
                  .knowledge = w.knowledge,
                  .notes = w.notes,
                  .plans = w.plans,
                  .kanban = w.kanban,
                  .profiles = w.profile,
                  .discovers = w.discover,
                  .briefings = w.briefings,
                  .graph = w.graph,
                  .local_paths = w.local_paths,
                  .onboarding = std::make_shared<OnboardingOf>(e.runtime),
                  .text_ai = w.text_ai,
                  .data_dir = cfg.DataDir,
              }),
              "create app handler");
}

// The sub-agent scheduler over the instance manager's host. Its call
// counter comes with the account service (step 55).
std::shared_ptr<harness::subagent::Scheduler> workspaceSubagents(const StorageServices& s, const EngineServices& e) {
  return Must(harness::subagent::New({
                  .host = std::make_shared<harness::runtime::SubagentHost>(e.runtime->Host()),
                  .registry = s.tools,
                  .completer = e.loop->Completer(),
                  .emitter = e.recorder,
                  .skills = s.skills,
                  .experiences = e.experience_prompt,
                  .rules = s.rules,
                  .system_info = s.system_info,
                  .models = s.model_settings,
                  .profiles = e.agent_profiles,
                  .general = s.general,
                  .mcps = s.agent_store->MCPServers(),
                  .clock = s.clock,
              }),
              "create subagent scheduler");
}

// The agent HTTP handler over every agent service, with its preview store.
std::shared_ptr<harness::handler::Handler> workspaceAgentHandler(const internal::config::Config& cfg,
                                                                 const StorageServices& s, const EngineServices& e) {
  auto handler = Must(
      harness::handler::Handler::New({
          .runtime = e.runtime,
          .bus = e.bus,
          .settings = s.model_settings,
          .general = s.general,
          .skills = s.skills,
          .experiences = s.experiences,
          .rules = s.rules,
          .scheduled = s.scheduled,
          .mcps = e.mcp,
          .tools = e.tool_prefs,
          .history = e.history,
          .env = s.env,
          .agent_profiles = e.agent_profiles,
          .chat_files = std::make_shared<harness::chatfile::Service>(),
          .access_token = cfg.LocalAPIToken,
      }),
      "create agent handler");
  if (auto st = handler->SetPreview(s.previews, s.agent_store->Previews()); !st) {
    kit::Fatal("set preview store: {}", st.error());
  }
  return handler;
}

// Before any request or background task: what a kill cut short in a
// many-step file operation is finished or undone, and the file library's
// copies get the journal of their stages. A repair that fails is logged and
// tried again at the next start; the start goes on.
void repairInterrupted(const internal::config::Config& cfg, const StorageServices& s, const WorkspaceServices& w) {
  const kit::Context ctx = kit::Context::Background();
  auto journal = Must(internal::platform::StageJournal::Open(kit::JoinPath(cfg.DataDir, "stages")), "open stage journal");
  if (auto swept = journal->Sweep(); !swept) kit::Log("remove interrupted copies: {}", swept.error());
  w.archive->SetStageJournal(journal);
  if (auto swept = s.skills->SweepFolders(ctx); !swept) kit::Log("sweep skills: {}", swept.error());
  if (auto placed = w.knowledge->RepairCopies(ctx); !placed) kit::Log("repair knowledge copies: {}", placed.error());
  if (auto back = w.knowledge->RepairTrash(ctx); !back) kit::Log("repair knowledge trash: {}", back.error());
  if (auto swept = w.notes->SweepImages(ctx); !swept) kit::Log("sweep notebook images: {}", swept.error());
}

}  // namespace

WorkspaceServices ComposeWorkspace(const internal::config::Config& cfg, const StorageServices& s,
                                   const EngineServices& e, Closers& closers) {
  namespace tool = app::tool;
  harness::tool::Registry& tools = *s.tools;
  app::store::Store& db = *s.app_store;
  WorkspaceServices w;
  // 27. The datasources, reaching the MCP manager through the gateway.
  w.datasources = Must(app::datasource::New(db.Datasources(), db.Categories(), NewMCPGateway(e.mcp), s.clock),
                       "create datasources");
  // 28. The file library, with the desktop's pickers and a scan every 30 minutes.
  w.archive = Must(app::archive::Service::New(db.Archive(), directoryPicker(), filePicker(), std::chrono::minutes(30),
                                               internal::platform::RealDisk(), s.clock),
                    "create archives");
  // 29. The knowledge base, in the folder knowledge.
  w.knowledge = Must(app::knowledge::Service::New(db.Knowledge(), kit::JoinPath(cfg.DataDir, "knowledge"),
                                                  s.clock),
                     "create knowledge");
  // 30. The knowledge base's content index, knowledge_fts.db.
  // It opened beside the stores of steps 3 to 5; its result is taken here.
  w.knowledge_index = Must(app::fts::Service::New(Closing(closers, "close knowledge fts",
                                                          Must(s.knowledge_fts, "open knowledge fts")),
                                                  app::fts::NewFolderSource(), s.clock),
                           "create knowledge fts");
  // 31. The content indexes of the knowledge base and the file library, and
  // the library root as the default workspace of new instances and as the
  // environment report's archive root.
  w.knowledge->SetContentIndex(w.knowledge_index);
  w.archive->SetContentIndex(s.content_index);
  e.runtime->SetDefaultWorkspace(archiveRoot(w.archive));
  s.env->SetArchiveRoot(archiveRoot(w.archive));
  // 32. The file library tools, then SearchContent.
  auto archive_tools = std::make_shared<app::archive::Tools>(w.archive);
  RegisterGroup(tools, tool::ArchiveTools(archive_tools), tool::kArchiveGroup, "register archive tool");
  RegisterEach(tools, {{"register SearchContent", tool::NewSearchContent(archive_tools)}});
  // 33. The profile and its two tools.
  w.profile = Must(app::profile::Service::New(db.Profiles(), s.clock), "create profile");
  RegisterAll(tools, tool::ProfileTools(w.profile), "register profile tool");
  // 34. The notebooks, with their images in notebook-images, and their tools.
  w.notes = Must(app::note::Service::New(db.Notes(), kit::JoinPath(cfg.DataDir, "notebook-images"), s.clock),
                 "create notes");
  RegisterGroup(tools, tool::NoteTools(w.notes), tool::kNoteGroup, "register note tool");
  // 35. The plan items and their tools.
  w.plans = Must(app::plan::Service::New(db.Plans(), s.clock), "create plans");
  RegisterGroup(tools, tool::PlanTools(w.plans), tool::kPlanGroup, "register plan tool");
  // 36. Kanban and its tools.
  w.kanban = Must(app::kanban::Service::New(db.Kanban(), s.clock), "create kanban");
  RegisterGroup(tools, tool::KanbanTools(w.kanban), tool::kKanbanGroup, "register kanban tool");
  // 37. The global search, its sessions from the one history service.
  RegisterEach(tools, {{"register SearchGlobal",
                        tool::NewSearchGlobal(std::bind_front(&app::archive::Catalog::SearchWithContent,
                                                              std::make_shared<app::archive::Catalog>(w.archive)),
                                              std::bind_front(&app::note::Service::Search, w.notes),
                                              std::bind_front(&app::plan::Service::Search, w.plans),
                                              std::bind_front(&app::kanban::Content::Search,
                                                              std::make_shared<app::kanban::Content>(w.kanban)),
                                              std::make_shared<mainSessionSearch>(e.history))}});
  // 38. Discover and its tools.
  w.discover = Must(app::discover::Service::New(db.Discover(), s.clock), "create discover");
  RegisterGroup(tools, tool::DiscoverTools(w.discover), tool::kDiscoverGroup,
                "register discover tool");
  // 39. The briefings and their tools.
  w.briefings = Must(app::briefing::Service::New(db.Briefings(), s.clock), "create briefing");
  RegisterGroup(tools, tool::BriefingTools(w.briefings), tool::kBriefingGroup,
                "register briefing tool");
  // 40. The relation graph over the notebooks, the file library and the plan items.
  w.graph = Must(app::graph::Service::New(db.Graph(), w.notes, w.archive, w.plans, s.clock), "create graph");
  // 41. The text AI of the workspace features, over the one history service.
  w.text_ai = Must(newMainTextAI(s.model_settings, e.history), "create text AI");
  // 42. The local-path service, then the workspace HTTP handler.
  w.local_paths = std::make_shared<app::localpath::Service>(
      app::localpath::Service{app::localpath::Open, app::localpath::Reveal});
  w.app_handler = workspaceAppHandler(cfg, e, w);
  // 43. The sub-agent scheduler, as the instance manager's child canceller,
  // behind RunAgent, and as the main loop's compactor.
  w.subagents = workspaceSubagents(s, e);
  e.runtime->SetChildCanceller(w.subagents);
  RegisterEach(tools,
               {{"register RunAgent", harness::tool::builtin::NewRunAgent(w.subagents)}});
  e.loop->SetCompactor(w.subagents);
  // 44. The agent HTTP handler.
  w.agent_handler = workspaceAgentHandler(cfg, s, e);
  // 45. The scheduled-task runner, starting its runs through the instance manager.
  w.schedule_runner = Must(
      harness::schedule::NewRunner(s.scheduled, e.runtime, {.clock = s.clock}), "create schedule runner");
  repairInterrupted(cfg, s, w);
  return w;
}

}  // namespace cmd::server
