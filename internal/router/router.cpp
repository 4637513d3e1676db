#include "internal/router/router.h"

#include "app/handler/handler.h"
#include "harness/handler/handler.h"
#include "internal/middleware/middleware.h"
#include "internal/httpx/multipart.h"
#include "internal/webui/webui.h"

namespace internal::router {

namespace {

// Binds a handler method to a route.
template <typename H>
httpx::HandlerFunc Bind(const std::shared_ptr<H>& h, void (H::*method)(httpx::Exchange&)) {
  return [h, method](httpx::Exchange& ex) { ((*h).*method)(ex); };
}

// The routes of the workspace handler.
struct WorkspaceRoute {
  const char* method;
  const char* path;
  httpx::HandlerFunc handler;
};
std::vector<WorkspaceRoute> WorkspaceRoutes(const std::shared_ptr<app::handler::Handler>& app) {
  using app::handler::Handler;
  return {
      // Local paths.
      {"POST", "/local-path/open", Bind(app, &Handler::OpenLocalPath)},

      // Datasources and their categories.
      {"GET", "/datasources", Bind(app, &Handler::ListDatasources)},
      {"POST", "/datasources", Bind(app, &Handler::CreateDatasource)},
      {"PUT", "/datasources/:id", Bind(app, &Handler::UpdateDatasource)},
      {"DELETE", "/datasources/:id", Bind(app, &Handler::DeleteDatasource)},
      {"POST", "/datasources/:id/connect", Bind(app, &Handler::ConnectDatasource)},
      {"POST", "/datasources/:id/disconnect", Bind(app, &Handler::DisconnectDatasource)},
      {"GET", "/datasource-categories", Bind(app, &Handler::ListDatasourceCategories)},
      {"POST", "/datasource-categories", Bind(app, &Handler::CreateDatasourceCategory)},
      {"PUT", "/datasource-categories/:id", Bind(app, &Handler::UpdateDatasourceCategory)},
      {"DELETE", "/datasource-categories/:id", Bind(app, &Handler::DeleteDatasourceCategory)},

      // File library.
      {"GET", "/archives/live", Bind(app, &Handler::LiveArchive)},
      {"GET", "/archives/workspace", Bind(app, &Handler::GetArchiveWorkspace)},
      {"PUT", "/archives/workspace", Bind(app, &Handler::SetArchiveWorkspace)},
      {"POST", "/archives/workspace/pick", Bind(app, &Handler::PickArchiveWorkspace)},
      {"POST", "/archives/scan", Bind(app, &Handler::ScanArchive)},
      {"GET", "/archives/entries", Bind(app, &Handler::ListArchiveEntries)},
      {"GET", "/archives/search", Bind(app, &Handler::SearchArchiveEntries)},
      {"GET", "/archives/recent", Bind(app, &Handler::ListRecentArchiveEntries)},
      {"GET", "/archives/entries/:id", Bind(app, &Handler::GetArchiveEntry)},
      {"POST", "/archives/entries/import", Bind(app, &Handler::ImportArchiveFiles)},
      {"POST", "/archives/entries/import-folder", Bind(app, &Handler::ImportArchiveFolder)},
      {"POST", "/archives/entries/ingest", Bind(app, &Handler::IngestArchiveFiles)},
      {"POST", "/archives/entries/mkdir", Bind(app, &Handler::MkdirArchiveEntry)},
      {"POST", "/archives/entries/:id/open", Bind(app, &Handler::OpenArchiveEntry)},
      {"POST", "/archives/entries/:id/reveal", Bind(app, &Handler::RevealArchiveEntry)},
      {"POST", "/archives/entries/:id/rename", Bind(app, &Handler::RenameArchiveEntry)},
      {"POST", "/archives/entries/:id/copy", Bind(app, &Handler::CopyArchiveEntry)},
      {"POST", "/archives/entries/:id/move", Bind(app, &Handler::MoveArchiveEntry)},
      {"DELETE", "/archives/entries/:id", Bind(app, &Handler::DeleteArchiveEntry)},
      {"POST", "/archives/trash/:id/restore", Bind(app, &Handler::RestoreArchiveTrash)},
      {"GET", "/archives/entries/:id/file", Bind(app, &Handler::GetArchiveEntryFile)},
      {"PUT", "/archives/entries/:id", Bind(app, &Handler::UpdateArchiveEntry)},
      {"PUT", "/archives/entries/:id/color", Bind(app, &Handler::SetArchiveEntryColor)},
      {"GET", "/archives/tags", Bind(app, &Handler::ListArchiveTags)},

      // Knowledge base.
      {"GET", "/project/tree", Bind(app, &Handler::ListKnowledgeTree)},
      {"GET", "/project/count", Bind(app, &Handler::CountKnowledge)},
      {"GET", "/project/tags", Bind(app, &Handler::ListKnowledgeTags)},
      {"GET", "/project/nodes", Bind(app, &Handler::ListKnowledgeNodes)},
      {"GET", "/project/accept", Bind(app, &Handler::GetKnowledgeAccept)},
      {"GET", "/project/workspace", Bind(app, &Handler::GetKnowledgeWorkspace)},
      {"POST", "/project/folders", Bind(app, &Handler::CreateKnowledgeFolder)},
      {"POST", "/project/files", Bind(app, &Handler::AddKnowledgeFiles)},
      {"POST", "/project/from-archive", Bind(app, &Handler::AddKnowledgeFromArchive)},
      {"GET", "/project/nodes/:id", Bind(app, &Handler::GetKnowledgeNode)},
      {"PUT", "/project/nodes/:id", Bind(app, &Handler::RenameKnowledgeNode)},
      {"PUT", "/project/nodes/:id/meta", Bind(app, &Handler::UpdateKnowledgeNodeMeta)},
      {"PUT", "/project/nodes/:id/color", Bind(app, &Handler::SetKnowledgeNodeColor)},
      {"POST", "/project/nodes/:id/move", Bind(app, &Handler::MoveKnowledgeNode)},
      {"POST", "/project/nodes/:id/copy", Bind(app, &Handler::CopyKnowledgeNode)},
      {"DELETE", "/project/nodes/:id", Bind(app, &Handler::DeleteKnowledgeNode)},
      {"POST", "/project/trash/:id/restore", Bind(app, &Handler::RestoreKnowledgeTrash)},
      {"GET", "/project/nodes/:id/file", Bind(app, &Handler::GetKnowledgeNodeFile)},

      // Welcome guide.
      {"GET", "/welcome-guide", Bind(app, &Handler::GetWelcomeGuide)},
      {"PUT", "/welcome-guide", Bind(app, &Handler::SaveWelcomeGuide)},

      // Mind-map organising.
      {"POST", "/ai/organize-mindmap", Bind(app, &Handler::OrganizeMindmap)},

      // Notebooks.
      {"GET", "/notebooks", Bind(app, &Handler::ListNotebooks)},
      {"POST", "/notebooks", Bind(app, &Handler::CreateNotebook)},
      {"GET", "/notebooks/search", Bind(app, &Handler::SearchNotebooks)},
      {"GET", "/notebooks/recent-pages", Bind(app, &Handler::ListRecentNotebookPages)},
      {"GET", "/notebooks/live", Bind(app, &Handler::LiveNotebooks)},
      {"GET", "/notebooks/:id", Bind(app, &Handler::GetNotebook)},
      {"PUT", "/notebooks/:id", Bind(app, &Handler::UpdateNotebook)},
      {"POST", "/notebooks/:id/move", Bind(app, &Handler::MoveNotebook)},
      {"PUT", "/notebooks/:id/color", Bind(app, &Handler::SetNotebookMarkColor)},
      {"DELETE", "/notebooks/:id", Bind(app, &Handler::DeleteNotebook)},
      {"GET", "/notebooks/:id/pages", Bind(app, &Handler::ListNotebookPages)},
      {"POST", "/notebooks/:id/pages", Bind(app, &Handler::CreateNotebookPage)},
      {"GET", "/notebooks/:id/pages/:pageId", Bind(app, &Handler::GetNotebookPage)},
      {"PUT", "/notebooks/:id/pages/:pageId", Bind(app, &Handler::UpdateNotebookPage)},
      {"POST", "/notebooks/:id/pages/:pageId/move", Bind(app, &Handler::MoveNotebookPage)},
      {"POST", "/notebooks/:id/pages/:pageId/touch", Bind(app, &Handler::TouchNotebookPage)},
      {"DELETE", "/notebooks/:id/pages/:pageId", Bind(app, &Handler::DeleteNotebookPage)},
      {"POST", "/notebooks/:id/images", Bind(app, &Handler::UploadNotebookImage)},
      {"GET", "/notebooks/:id/images/:imageId", Bind(app, &Handler::GetNotebookImage)},

      // Profile.
      {"GET", "/profile", Bind(app, &Handler::GetProfile)},
      {"DELETE", "/profile", Bind(app, &Handler::ClearProfile)},
      {"POST", "/profile/onboarding", Bind(app, &Handler::StartProfileOnboarding)},

      // Plan items.
      {"GET", "/plan/live", Bind(app, &Handler::LivePlan)},
      {"GET", "/plan/items", Bind(app, &Handler::ListPlanItems)},
      {"GET", "/plan/items/search", Bind(app, &Handler::SearchPlanItems)},
      {"POST", "/plan/items", Bind(app, &Handler::CreatePlanItem)},
      {"GET", "/plan/items/:id", Bind(app, &Handler::GetPlanItem)},
      {"PATCH", "/plan/items/:id", Bind(app, &Handler::UpdatePlanItem)},
      {"DELETE", "/plan/items/:id", Bind(app, &Handler::DeletePlanItem)},
      {"POST", "/plan/items/:id/refs", Bind(app, &Handler::AddPlanItemRef)},
      {"DELETE", "/plan/items/:id/refs/:refId", Bind(app, &Handler::DeletePlanItemRef)},

      // Kanban.
      {"GET", "/kanban/live", Bind(app, &Handler::LiveKanban)},
      {"GET", "/kanban/search", Bind(app, &Handler::SearchKanban)},
      {"GET", "/kanban/categories", Bind(app, &Handler::ListKanbanCategories)},
      {"POST", "/kanban/categories", Bind(app, &Handler::CreateKanbanCategory)},
      {"PATCH", "/kanban/categories/:id", Bind(app, &Handler::UpdateKanbanCategory)},
      {"PUT", "/kanban/categories/:id/color", Bind(app, &Handler::SetKanbanCategoryColor)},
      {"POST", "/kanban/categories/:id/move", Bind(app, &Handler::MoveKanbanCategory)},
      {"DELETE", "/kanban/categories/:id", Bind(app, &Handler::DeleteKanbanCategory)},
      {"GET", "/kanban/boards", Bind(app, &Handler::ListKanbanBoards)},
      {"POST", "/kanban/boards", Bind(app, &Handler::CreateKanbanBoard)},
      {"POST", "/kanban/boards/:id/move", Bind(app, &Handler::MoveKanbanBoard)},
      {"GET", "/kanban/boards/:id", Bind(app, &Handler::GetKanban)},
      {"PATCH", "/kanban/boards/:id", Bind(app, &Handler::UpdateKanbanBoard)},
      {"PUT", "/kanban/boards/:id/color", Bind(app, &Handler::SetKanbanBoardColor)},
      {"DELETE", "/kanban/boards/:id", Bind(app, &Handler::DeleteKanbanBoard)},
      {"PATCH", "/kanban/boards/:id/viewport", Bind(app, &Handler::SaveKanbanViewport)},
      {"PATCH", "/kanban/boards/:id/arrange", Bind(app, &Handler::SaveKanbanArrange)},
      {"PUT", "/kanban/boards/:id/restore", Bind(app, &Handler::RestoreKanban)},
      {"POST", "/kanban/boards/:id/columns", Bind(app, &Handler::CreateKanbanColumn)},
      {"PATCH", "/kanban/columns/:id", Bind(app, &Handler::UpdateKanbanColumn)},
      {"DELETE", "/kanban/columns/:id", Bind(app, &Handler::DeleteKanbanColumn)},
      {"POST", "/kanban/columns/:id/items", Bind(app, &Handler::CreateKanbanItem)},
      {"PATCH", "/kanban/items/:id", Bind(app, &Handler::UpdateKanbanItem)},
      {"POST", "/kanban/items/:id/move", Bind(app, &Handler::MoveKanbanItem)},
      {"DELETE", "/kanban/items/:id", Bind(app, &Handler::DeleteKanbanItem)},

      // Briefings and the relation graph.
      {"GET", "/briefings", Bind(app, &Handler::GetBriefing)},
      {"GET", "/graph", Bind(app, &Handler::GetGraph)},

      // Discover.
      {"GET", "/discover/hots", Bind(app, &Handler::ListDiscoverHots)},
      {"GET", "/discover/news", Bind(app, &Handler::ListDiscoverNews)},
      {"GET", "/discover/follows", Bind(app, &Handler::ListDiscoverFollows)},
      {"POST", "/discover/follows", Bind(app, &Handler::CreateDiscoverFollow)},
      {"DELETE", "/discover/follows/:id", Bind(app, &Handler::DeleteDiscoverFollow)},
      {"GET", "/discover/follow-posts", Bind(app, &Handler::ListDiscoverFollowPosts)},
  };
}

}  // namespace

kit::Result<std::unique_ptr<httpx::Engine>> New(std::shared_ptr<harness::handler::Handler> agent,
                                                std::shared_ptr<app::handler::Handler> app,
                                                std::shared_ptr<const webui::FS> web_ui, std::string token,
                                                Options options) {
  using harness::handler::Handler;
  if (!agent) return kit::Fail("agent handler is required");
  if (!app) return kit::Fail("app handler is required");
  if (!options.port) return kit::Fail("listen port is required");

  auto engine = std::make_unique<httpx::Engine>();
  engine->SetMultipartMemory(httpx::kMultipartMemory);
  engine->Guard(middleware::HostGuard(options.port));
  engine->Guard(middleware::OriginGuard(options.port));
  engine->Use(middleware::Recovery());
  engine->Use(middleware::RequestLogger());

  httpx::HandlerFunc not_found = Bind(agent, &Handler::NotFound);
  if (web_ui) {
    auto spa = webui::SPA(web_ui, not_found, token);
    if (!spa) return kit::Fail(kit::Wrap(spa.error(), "web ui"));
    engine->NoRoute(*spa);
  } else {
    engine->NoRoute(not_found);
  }

  auto& api = engine->Group("/api");
  if (!token.empty()) api.Use(middleware::LocalAPIToken(token));

  struct Route {
    const char* method;
    const char* path;
    httpx::HandlerFunc handler;
    // Answers at once from memory: runs on the thread that read it.
    httpx::Runs runs = httpx::Runs::kOnWorker;
  };
  const std::vector<Route> routes = {
      // Service and local actions.
      {"GET", "/health", Bind(agent, &Handler::Health), httpx::Runs::kOnReader},
      {"GET", "/me", Bind(agent, &Handler::Me)},
      {"GET", "/environment", Bind(agent, &Handler::Environment)},
      {"POST", "/local/open-url", Bind(agent, &Handler::OpenLocalURL)},
      {"POST", "/workspace/pick", Bind(agent, &Handler::PickWorkspace)},

      // Instances and their live events.
      {"POST", "/instances", Bind(agent, &Handler::CreateInstance)},
      {"GET", "/instances", Bind(agent, &Handler::ListInstances)},
      {"GET", "/instances/live", Bind(agent, &Handler::Live)},
      {"GET", "/instances/:id", Bind(agent, &Handler::GetInstance)},
      {"PATCH", "/instances/:id", Bind(agent, &Handler::RenameInstance)},
      {"DELETE", "/instances/:id", Bind(agent, &Handler::DeleteInstance)},
      {"POST", "/instances/:id/messages", Bind(agent, &Handler::SendMessage)},
      {"PUT", "/instances/:id/color", Bind(agent, &Handler::SetInstanceColor)},
      {"PUT", "/instances/:id/workspace", Bind(agent, &Handler::SetInstanceWorkspace)},
      {"PUT", "/instances/:id/category", Bind(agent, &Handler::SetInstanceCategory)},
      {"POST", "/instances/:id/cancel", Bind(agent, &Handler::Cancel)},
      {"POST", "/instances/:id/approve", Bind(agent, &Handler::Approve)},
      {"POST", "/instances/:id/answers", Bind(agent, &Handler::Answer)},
      {"POST", "/instances/:id/uploads", Bind(agent, &Handler::UploadChatFile)},
      {"GET", "/instances/:id/uploads/:fileId", Bind(agent, &Handler::GetChatFile)},
      {"GET", "/instances/:id/preview/*filepath", Bind(agent, &Handler::GetPreview)},

      // Previews.
      {"GET", "/previews", Bind(agent, &Handler::ListPreviews)},
      {"GET", "/preview/script/:name", Bind(agent, &Handler::GetPreviewScript)},

      // History.
      {"GET", "/history", Bind(agent, &Handler::ListHistory)},
      {"DELETE", "/history", Bind(agent, &Handler::DeleteHistory)},
      {"GET", "/history/usage", Bind(agent, &Handler::HistoryTokenUsage)},
      {"GET", "/history/:id", Bind(agent, &Handler::GetHistory)},
      {"PATCH", "/history/:id", Bind(agent, &Handler::RenameHistory)},
      {"GET", "/history/:id/usage", Bind(agent, &Handler::HistoryInstanceTokenUsage)},

      // Instance categories.
      {"GET", "/session-categories", Bind(agent, &Handler::ListSessionCategories)},
      {"POST", "/session-categories", Bind(agent, &Handler::CreateSessionCategory)},
      {"PATCH", "/session-categories/:id", Bind(agent, &Handler::UpdateSessionCategory)},
      {"PUT", "/session-categories/:id/color", Bind(agent, &Handler::SetSessionCategoryColor)},
      {"POST", "/session-categories/:id/move", Bind(agent, &Handler::MoveSessionCategory)},
      {"DELETE", "/session-categories/:id", Bind(agent, &Handler::DeleteSessionCategory)},

      // Model settings and custom models.
      {"GET", "/settings", Bind(agent, &Handler::GetSettings)},
      {"PUT", "/settings", Bind(agent, &Handler::SaveSettings)},
      {"GET", "/models", Bind(agent, &Handler::ListModels)},
      {"POST", "/models", Bind(agent, &Handler::CreateModel)},
      {"PUT", "/models/:id", Bind(agent, &Handler::UpdateModel)},
      {"DELETE", "/models/:id", Bind(agent, &Handler::DeleteModel)},

      // General settings and tools.
      {"GET", "/general", Bind(agent, &Handler::GetGeneral)},
      {"PUT", "/general", Bind(agent, &Handler::SaveGeneral)},
      {"GET", "/tools", Bind(agent, &Handler::ListTools)},
      {"PUT", "/tools/batch", Bind(agent, &Handler::UpdateToolsBatch)},
      {"PUT", "/tools/:name", Bind(agent, &Handler::UpdateTool)},

      // Skills.
      {"GET", "/skills", Bind(agent, &Handler::ListSkills)},
      {"POST", "/skills", Bind(agent, &Handler::CreateSkill)},
      {"POST", "/skills/import", Bind(agent, &Handler::ImportSkill)},
      {"GET", "/skills/:id", Bind(agent, &Handler::GetSkill)},
      {"PUT", "/skills/:id", Bind(agent, &Handler::UpdateSkill)},
      {"POST", "/skills/:id/import", Bind(agent, &Handler::ReplaceSkillZip)},
      {"DELETE", "/skills/:id", Bind(agent, &Handler::DeleteSkill)},

      // Experiences and rules.
      {"GET", "/experiences", Bind(agent, &Handler::ListExperiences)},
      {"POST", "/experiences", Bind(agent, &Handler::CreateExperience)},
      {"GET", "/experiences/:id", Bind(agent, &Handler::GetExperience)},
      {"PUT", "/experiences/:id", Bind(agent, &Handler::UpdateExperience)},
      {"DELETE", "/experiences/:id", Bind(agent, &Handler::DeleteExperience)},
      {"GET", "/rules", Bind(agent, &Handler::ListRules)},
      {"POST", "/rules", Bind(agent, &Handler::CreateRule)},
      {"GET", "/rules/:id", Bind(agent, &Handler::GetRule)},
      {"PUT", "/rules/:id", Bind(agent, &Handler::UpdateRule)},
      {"DELETE", "/rules/:id", Bind(agent, &Handler::DeleteRule)},

      // Agent profiles.
      {"GET", "/agent-profiles", Bind(agent, &Handler::ListAgentProfiles)},
      {"POST", "/agent-profiles", Bind(agent, &Handler::CreateAgentProfile)},
      {"GET", "/agent-profiles/:id", Bind(agent, &Handler::GetAgentProfile)},
      {"PUT", "/agent-profiles/:id", Bind(agent, &Handler::UpdateAgentProfile)},
      {"DELETE", "/agent-profiles/:id", Bind(agent, &Handler::DeleteAgentProfile)},
      {"PUT", "/agent-profiles/:id/tools", Bind(agent, &Handler::SetAgentProfileTools)},
      {"POST", "/agent-profiles/:id/tools", Bind(agent, &Handler::AddAgentProfileTool)},
      {"DELETE", "/agent-profiles/:id/tools/:name", Bind(agent, &Handler::RemoveAgentProfileTool)},
      {"PUT", "/agent-profiles/:id/skills", Bind(agent, &Handler::SetAgentProfileSkills)},
      {"POST", "/agent-profiles/:id/skills", Bind(agent, &Handler::AddAgentProfileSkill)},
      {"DELETE", "/agent-profiles/:id/skills/:skillId", Bind(agent, &Handler::RemoveAgentProfileSkill)},
      {"PUT", "/agent-profiles/:id/mcp", Bind(agent, &Handler::SetAgentProfileMCP)},
      {"POST", "/agent-profiles/:id/mcp", Bind(agent, &Handler::AddAgentProfileMCP)},
      {"DELETE", "/agent-profiles/:id/mcp/:mcpId", Bind(agent, &Handler::RemoveAgentProfileMCP)},
      // Scheduled tasks.
      {"GET", "/scheduled-tasks", Bind(agent, &Handler::ListScheduledTasks)},
      {"POST", "/scheduled-tasks", Bind(agent, &Handler::CreateScheduledTask)},
      {"GET", "/scheduled-tasks/:id", Bind(agent, &Handler::GetScheduledTask)},
      {"PUT", "/scheduled-tasks/:id", Bind(agent, &Handler::UpdateScheduledTask)},
      {"DELETE", "/scheduled-tasks/:id", Bind(agent, &Handler::DeleteScheduledTask)},
      // MCP servers.
      {"GET", "/mcp", Bind(agent, &Handler::ListMCP)},
      {"POST", "/mcp", Bind(agent, &Handler::CreateMCP)},
      {"PUT", "/mcp/:id/scope", Bind(agent, &Handler::SetMCPScope)},
      {"PUT", "/mcp/:id", Bind(agent, &Handler::UpdateMCP)},
      {"DELETE", "/mcp/:id", Bind(agent, &Handler::DeleteMCP)},
  };
  std::vector<Route> all = routes;
  for (auto& r : WorkspaceRoutes(app)) all.push_back({r.method, r.path, std::move(r.handler)});
  for (const auto& r : all) {
    if (auto st = api.Handle(r.method, r.path, r.handler, r.runs); !st) return kit::Fail(st.error());
  }
  return engine;
}

}  // namespace internal::router
