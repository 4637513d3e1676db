#include "app/handler/handler.h"

namespace app::handler {

using internal::httpx::Bind;
using internal::httpx::Routes;

Routes APIRoutes(std::shared_ptr<Handler> h) {
  if (!h) return {};
  return {
      // Local paths.
      {"POST", "/local-path/open", Bind(h, &Handler::OpenLocalPath)},

      // Datasources and their categories.
      {"GET", "/datasources", Bind(h, &Handler::ListDatasources)},
      {"POST", "/datasources", Bind(h, &Handler::CreateDatasource)},
      {"PUT", "/datasources/:id", Bind(h, &Handler::UpdateDatasource)},
      {"DELETE", "/datasources/:id", Bind(h, &Handler::DeleteDatasource)},
      {"POST", "/datasources/:id/connect", Bind(h, &Handler::ConnectDatasource)},
      {"POST", "/datasources/:id/disconnect", Bind(h, &Handler::DisconnectDatasource)},
      {"GET", "/datasource-categories", Bind(h, &Handler::ListDatasourceCategories)},
      {"POST", "/datasource-categories", Bind(h, &Handler::CreateDatasourceCategory)},
      {"PUT", "/datasource-categories/:id", Bind(h, &Handler::UpdateDatasourceCategory)},
      {"DELETE", "/datasource-categories/:id", Bind(h, &Handler::DeleteDatasourceCategory)},

      // File library.
      {"GET", "/archives/live", Bind(h, &Handler::LiveArchive)},
      {"GET", "/archives/workspace", Bind(h, &Handler::GetArchiveWorkspace)},
      {"PUT", "/archives/workspace", Bind(h, &Handler::SetArchiveWorkspace)},
      {"POST", "/archives/workspace/pick", Bind(h, &Handler::PickArchiveWorkspace)},
      {"POST", "/archives/scan", Bind(h, &Handler::ScanArchive)},
      {"GET", "/archives/entries", Bind(h, &Handler::ListArchiveEntries)},
      {"GET", "/archives/search", Bind(h, &Handler::SearchArchiveEntries)},
      {"GET", "/archives/recent", Bind(h, &Handler::ListRecentArchiveEntries)},
      {"GET", "/archives/entries/:id", Bind(h, &Handler::GetArchiveEntry)},
      {"POST", "/archives/entries/import", Bind(h, &Handler::ImportArchiveFiles)},
      {"POST", "/archives/entries/import-folder", Bind(h, &Handler::ImportArchiveFolder)},
      {"POST", "/archives/entries/ingest", Bind(h, &Handler::IngestArchiveFiles)},
      {"POST", "/archives/entries/mkdir", Bind(h, &Handler::MkdirArchiveEntry)},
      {"POST", "/archives/entries/:id/open", Bind(h, &Handler::OpenArchiveEntry)},
      {"POST", "/archives/entries/:id/reveal", Bind(h, &Handler::RevealArchiveEntry)},
      {"POST", "/archives/entries/:id/rename", Bind(h, &Handler::RenameArchiveEntry)},
      {"POST", "/archives/entries/:id/copy", Bind(h, &Handler::CopyArchiveEntry)},
      {"POST", "/archives/entries/:id/move", Bind(h, &Handler::MoveArchiveEntry)},
      {"DELETE", "/archives/entries/:id", Bind(h, &Handler::DeleteArchiveEntry)},
      {"POST", "/archives/trash/:id/restore", Bind(h, &Handler::RestoreArchiveTrash)},
      {"GET", "/archives/entries/:id/file", Bind(h, &Handler::GetArchiveEntryFile)},
      {"PUT", "/archives/entries/:id", Bind(h, &Handler::UpdateArchiveEntry)},
      {"PUT", "/archives/entries/:id/color", Bind(h, &Handler::SetArchiveEntryColor)},
      {"GET", "/archives/tags", Bind(h, &Handler::ListArchiveTags)},

      // Knowledge base.
      {"GET", "/project/tree", Bind(h, &Handler::ListKnowledgeTree)},
      {"GET", "/project/count", Bind(h, &Handler::CountKnowledge)},
      {"GET", "/project/tags", Bind(h, &Handler::ListKnowledgeTags)},
      {"GET", "/project/nodes", Bind(h, &Handler::ListKnowledgeNodes)},
      {"GET", "/project/accept", Bind(h, &Handler::GetKnowledgeAccept)},
      {"GET", "/project/workspace", Bind(h, &Handler::GetKnowledgeWorkspace)},
      {"POST", "/project/folders", Bind(h, &Handler::CreateKnowledgeFolder)},
      {"POST", "/project/files", Bind(h, &Handler::AddKnowledgeFiles)},
      {"POST", "/project/from-archive", Bind(h, &Handler::AddKnowledgeFromArchive)},
      {"GET", "/project/nodes/:id", Bind(h, &Handler::GetKnowledgeNode)},
      {"PUT", "/project/nodes/:id", Bind(h, &Handler::RenameKnowledgeNode)},
      {"PUT", "/project/nodes/:id/meta", Bind(h, &Handler::UpdateKnowledgeNodeMeta)},
      {"PUT", "/project/nodes/:id/color", Bind(h, &Handler::SetKnowledgeNodeColor)},
      {"POST", "/project/nodes/:id/move", Bind(h, &Handler::MoveKnowledgeNode)},
      {"POST", "/project/nodes/:id/copy", Bind(h, &Handler::CopyKnowledgeNode)},
      {"DELETE", "/project/nodes/:id", Bind(h, &Handler::DeleteKnowledgeNode)},
      {"POST", "/project/trash/:id/restore", Bind(h, &Handler::RestoreKnowledgeTrash)},
      {"GET", "/project/nodes/:id/file", Bind(h, &Handler::GetKnowledgeNodeFile)},

      // Welcome guide.
      {"GET", "/welcome-guide", Bind(h, &Handler::GetWelcomeGuide)},
      {"PUT", "/welcome-guide", Bind(h, &Handler::SaveWelcomeGuide)},

      // Mind-map organising.
      {"POST", "/ai/organize-mindmap", Bind(h, &Handler::OrganizeMindmap)},

      // Notebooks.
      {"GET", "/notebooks", Bind(h, &Handler::ListNotebooks)},
      {"POST", "/notebooks", Bind(h, &Handler::CreateNotebook)},
      {"GET", "/notebooks/search", Bind(h, &Handler::SearchNotebooks)},
      {"GET", "/notebooks/recent-pages", Bind(h, &Handler::ListRecentNotebookPages)},
      {"GET", "/notebooks/live", Bind(h, &Handler::LiveNotebooks)},
      {"GET", "/notebooks/:id", Bind(h, &Handler::GetNotebook)},
      {"PUT", "/notebooks/:id", Bind(h, &Handler::UpdateNotebook)},
      {"POST", "/notebooks/:id/move", Bind(h, &Handler::MoveNotebook)},
      {"PUT", "/notebooks/:id/color", Bind(h, &Handler::SetNotebookMarkColor)},
      {"DELETE", "/notebooks/:id", Bind(h, &Handler::DeleteNotebook)},
      {"GET", "/notebooks/:id/pages", Bind(h, &Handler::ListNotebookPages)},
      {"POST", "/notebooks/:id/pages", Bind(h, &Handler::CreateNotebookPage)},
      {"GET", "/notebooks/:id/pages/:pageId", Bind(h, &Handler::GetNotebookPage)},
      {"PUT", "/notebooks/:id/pages/:pageId", Bind(h, &Handler::UpdateNotebookPage)},
      {"POST", "/notebooks/:id/pages/:pageId/move", Bind(h, &Handler::MoveNotebookPage)},
      {"POST", "/notebooks/:id/pages/:pageId/touch", Bind(h, &Handler::TouchNotebookPage)},
      {"DELETE", "/notebooks/:id/pages/:pageId", Bind(h, &Handler::DeleteNotebookPage)},
      {"POST", "/notebooks/:id/images", Bind(h, &Handler::UploadNotebookImage)},
      {"GET", "/notebooks/:id/images/:imageId", Bind(h, &Handler::GetNotebookImage)},

      // Profile.
      {"GET", "/profile", Bind(h, &Handler::GetProfile)},
      {"DELETE", "/profile", Bind(h, &Handler::ClearProfile)},
      {"POST", "/profile/onboarding", Bind(h, &Handler::StartProfileOnboarding)},

      // Plan items.
      {"GET", "/plan/live", Bind(h, &Handler::LivePlan)},
      {"GET", "/plan/items", Bind(h, &Handler::ListPlanItems)},
      {"GET", "/plan/items/search", Bind(h, &Handler::SearchPlanItems)},
      {"POST", "/plan/items", Bind(h, &Handler::CreatePlanItem)},
      {"GET", "/plan/items/:id", Bind(h, &Handler::GetPlanItem)},
      {"PATCH", "/plan/items/:id", Bind(h, &Handler::UpdatePlanItem)},
      {"DELETE", "/plan/items/:id", Bind(h, &Handler::DeletePlanItem)},
      {"POST", "/plan/items/:id/refs", Bind(h, &Handler::AddPlanItemRef)},
      {"DELETE", "/plan/items/:id/refs/:refId", Bind(h, &Handler::DeletePlanItemRef)},

      // Kanban.
      {"GET", "/kanban/live", Bind(h, &Handler::LiveKanban)},
      {"GET", "/kanban/search", Bind(h, &Handler::SearchKanban)},
      {"GET", "/kanban/categories", Bind(h, &Handler::ListKanbanCategories)},
      {"POST", "/kanban/categories", Bind(h, &Handler::CreateKanbanCategory)},
      {"PATCH", "/kanban/categories/:id", Bind(h, &Handler::UpdateKanbanCategory)},
      {"PUT", "/kanban/categories/:id/color", Bind(h, &Handler::SetKanbanCategoryColor)},
      {"POST", "/kanban/categories/:id/move", Bind(h, &Handler::MoveKanbanCategory)},
      {"DELETE", "/kanban/categories/:id", Bind(h, &Handler::DeleteKanbanCategory)},
      {"GET", "/kanban/boards", Bind(h, &Handler::ListKanbanBoards)},
      {"POST", "/kanban/boards", Bind(h, &Handler::CreateKanbanBoard)},
      {"POST", "/kanban/boards/:id/move", Bind(h, &Handler::MoveKanbanBoard)},
      {"GET", "/kanban/boards/:id", Bind(h, &Handler::GetKanban)},
      {"PATCH", "/kanban/boards/:id", Bind(h, &Handler::UpdateKanbanBoard)},
      {"PUT", "/kanban/boards/:id/color", Bind(h, &Handler::SetKanbanBoardColor)},
      {"DELETE", "/kanban/boards/:id", Bind(h, &Handler::DeleteKanbanBoard)},
      {"PATCH", "/kanban/boards/:id/viewport", Bind(h, &Handler::SaveKanbanViewport)},
      {"PATCH", "/kanban/boards/:id/arrange", Bind(h, &Handler::SaveKanbanArrange)},
      {"PUT", "/kanban/boards/:id/restore", Bind(h, &Handler::RestoreKanban)},
      {"POST", "/kanban/boards/:id/columns", Bind(h, &Handler::CreateKanbanColumn)},
      {"PATCH", "/kanban/columns/:id", Bind(h, &Handler::UpdateKanbanColumn)},
      {"DELETE", "/kanban/columns/:id", Bind(h, &Handler::DeleteKanbanColumn)},
      {"POST", "/kanban/columns/:id/items", Bind(h, &Handler::CreateKanbanItem)},
      {"PATCH", "/kanban/items/:id", Bind(h, &Handler::UpdateKanbanItem)},
      {"POST", "/kanban/items/:id/move", Bind(h, &Handler::MoveKanbanItem)},
      {"DELETE", "/kanban/items/:id", Bind(h, &Handler::DeleteKanbanItem)},

      // Briefings and the relation graph.
      {"GET", "/briefings", Bind(h, &Handler::GetBriefing)},
      {"GET", "/graph", Bind(h, &Handler::GetGraph)},

      // Discover.
      {"GET", "/discover/hots", Bind(h, &Handler::ListDiscoverHots)},
      {"GET", "/discover/news", Bind(h, &Handler::ListDiscoverNews)},
      {"GET", "/discover/follows", Bind(h, &Handler::ListDiscoverFollows)},
      {"POST", "/discover/follows", Bind(h, &Handler::CreateDiscoverFollow)},
      {"DELETE", "/discover/follows/:id", Bind(h, &Handler::DeleteDiscoverFollow)},
      {"GET", "/discover/follow-posts", Bind(h, &Handler::ListDiscoverFollowPosts)},
  };
}

}  // namespace app::handler
