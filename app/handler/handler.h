// The workspace HTTP API: one Handler whose methods answer the workspace
// routes under /api (file library, knowledge base, datasources, notebooks,
// plans, kanban boards, the relation graph, profile, briefings, discover,
// welcome guide, local paths and the live change sockets), and the helpers
// those routes share. Each route decodes its input, calls one service operation
// and maps a failure to a status with statusForApp. The Handler holds
// references only; its fields are fixed before serving starts, so its
// methods run on many request threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/httpapi/decode.h"
#include "internal/httpapi/reply.h"
#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/timefmt.h"

namespace app::datasource {
class Service;
}
namespace app::archive {
class Service;
}
namespace app::knowledge {
class Service;
}
namespace app::localpath {
struct Service;
}
namespace app::note {
class Service;
class TextAI;
}
namespace app::plan {
class Service;
}
namespace app::kanban {
class Service;
}
namespace app::profile {
class Service;
}
namespace app::discover {
class Service;
}
namespace app::briefing {
class Service;
}
namespace app::graph {
class Service;
}
namespace app::store {
struct NotebookPage;
}

namespace app::handler {

using internal::httpapi::decodeJSON;
using internal::httpapi::fail;
using internal::httpapi::Field;
using internal::httpapi::ok;
using internal::httpapi::reply;
using internal::httpapi::Str;
using internal::httpapi::Strs;

// The instance manager as the profile onboarding route uses it. Instance
// summaries come as their JSON records. Called from many request threads.
class OnboardingSessions {
 public:
  virtual ~OnboardingSessions() = default;
  // The onboarding instance under way, and whether there is one.
  virtual std::pair<kit::OrderedJSON, bool> ActiveOnboarding() = 0;
  virtual kit::Result<kit::OrderedJSON> StartOnboarding(std::string_view workspace, std::string_view model_id,
                                                        std::string_view title, std::string_view kickoff) = 0;
};

// The services a Handler answers from, in the order New checks them. Each
// one is required.
struct Deps {
  std::shared_ptr<datasource::Service> datasources;
  std::shared_ptr<archive::Service> archives;
  std::shared_ptr<knowledge::Service> knowledge;
  std::shared_ptr<note::Service> notes;
  std::shared_ptr<plan::Service> plans;
  std::shared_ptr<kanban::Service> kanban;
  std::shared_ptr<profile::Service> profiles;
  std::shared_ptr<discover::Service> discovers;
  std::shared_ptr<briefing::Service> briefings;
  std::shared_ptr<graph::Service> graph;
  std::shared_ptr<localpath::Service> local_paths;
  std::shared_ptr<OnboardingSessions> onboarding;
  std::shared_ptr<note::TextAI> text_ai;
  std::string data_dir;
};

class Handler {
 public:
  // The members of deps are checked in their declared order and the first
  // missing one is named in the error ("archive service is required").
  static kit::Result<std::shared_ptr<Handler>> New(Deps deps);

  // Live change sockets (live.cpp).
  void LiveArchive(internal::httpx::Exchange& ex);    // GET /archives/live
  void LiveNotebooks(internal::httpx::Exchange& ex);  // GET /notebooks/live
  void LivePlan(internal::httpx::Exchange& ex);       // GET /plan/live
  void LiveKanban(internal::httpx::Exchange& ex);     // GET /kanban/live

  // Welcome guide and local paths (welcome.cpp, localpath.cpp).
  void GetWelcomeGuide(internal::httpx::Exchange& ex);   // GET /welcome-guide
  void SaveWelcomeGuide(internal::httpx::Exchange& ex);  // PUT /welcome-guide
  void OpenLocalPath(internal::httpx::Exchange& ex);     // POST /local-path/open

  // Datasources and their categories (datasource.cpp).
  void ListDatasources(internal::httpx::Exchange& ex);           // GET /datasources
  void CreateDatasource(internal::httpx::Exchange& ex);          // POST /datasources
  void UpdateDatasource(internal::httpx::Exchange& ex);          // PUT /datasources/:id
  void DeleteDatasource(internal::httpx::Exchange& ex);          // DELETE /datasources/:id
  void ConnectDatasource(internal::httpx::Exchange& ex);         // POST /datasources/:id/connect
  void DisconnectDatasource(internal::httpx::Exchange& ex);      // POST /datasources/:id/disconnect
  void ListDatasourceCategories(internal::httpx::Exchange& ex);  // GET /datasource-categories
  void CreateDatasourceCategory(internal::httpx::Exchange& ex);  // POST /datasource-categories
  void UpdateDatasourceCategory(internal::httpx::Exchange& ex);  // PUT /datasource-categories/:id
  void DeleteDatasourceCategory(internal::httpx::Exchange& ex);  // DELETE /datasource-categories/:id

  // File library (archive.cpp).
  void GetArchiveWorkspace(internal::httpx::Exchange& ex);       // GET /archives/workspace
  void SetArchiveWorkspace(internal::httpx::Exchange& ex);       // PUT /archives/workspace
  void PickArchiveWorkspace(internal::httpx::Exchange& ex);      // POST /archives/workspace/pick
  void ScanArchive(internal::httpx::Exchange& ex);               // POST /archives/scan
  void ListArchiveEntries(internal::httpx::Exchange& ex);        // GET /archives/entries
  void SearchArchiveEntries(internal::httpx::Exchange& ex);      // GET /archives/search
  void ListRecentArchiveEntries(internal::httpx::Exchange& ex);  // GET /archives/recent
  void GetArchiveEntry(internal::httpx::Exchange& ex);           // GET /archives/entries/:id
  void ImportArchiveFiles(internal::httpx::Exchange& ex);        // POST /archives/entries/import
  void ImportArchiveFolder(internal::httpx::Exchange& ex);       // POST /archives/entries/import-folder
  void IngestArchiveFiles(internal::httpx::Exchange& ex);        // POST /archives/entries/ingest
  void MkdirArchiveEntry(internal::httpx::Exchange& ex);         // POST /archives/entries/mkdir
  void OpenArchiveEntry(internal::httpx::Exchange& ex);          // POST /archives/entries/:id/open
  void RevealArchiveEntry(internal::httpx::Exchange& ex);        // POST /archives/entries/:id/reveal
  void RenameArchiveEntry(internal::httpx::Exchange& ex);        // POST /archives/entries/:id/rename
  void CopyArchiveEntry(internal::httpx::Exchange& ex);          // POST /archives/entries/:id/copy
  void MoveArchiveEntry(internal::httpx::Exchange& ex);          // POST /archives/entries/:id/move
  void DeleteArchiveEntry(internal::httpx::Exchange& ex);        // DELETE /archives/entries/:id
  void RestoreArchiveTrash(internal::httpx::Exchange& ex);       // POST /archives/trash/:id/restore
  void GetArchiveEntryFile(internal::httpx::Exchange& ex);       // GET /archives/entries/:id/file
  void UpdateArchiveEntry(internal::httpx::Exchange& ex);        // PUT /archives/entries/:id
  void SetArchiveEntryColor(internal::httpx::Exchange& ex);      // PUT /archives/entries/:id/color
  void ListArchiveTags(internal::httpx::Exchange& ex);           // GET /archives/tags

  // Knowledge base (knowledge.cpp).
  void ListKnowledgeTree(internal::httpx::Exchange& ex);        // GET /project/tree
  void CountKnowledge(internal::httpx::Exchange& ex);           // GET /project/count
  void ListKnowledgeTags(internal::httpx::Exchange& ex);        // GET /project/tags
  void ListKnowledgeNodes(internal::httpx::Exchange& ex);       // GET /project/nodes
  void GetKnowledgeAccept(internal::httpx::Exchange& ex);       // GET /project/accept
  void GetKnowledgeWorkspace(internal::httpx::Exchange& ex);    // GET /project/workspace
  void CreateKnowledgeFolder(internal::httpx::Exchange& ex);    // POST /project/folders
  void AddKnowledgeFiles(internal::httpx::Exchange& ex);        // POST /project/files
  void AddKnowledgeFromArchive(internal::httpx::Exchange& ex);  // POST /project/from-archive
  void GetKnowledgeNode(internal::httpx::Exchange& ex);         // GET /project/nodes/:id
  void RenameKnowledgeNode(internal::httpx::Exchange& ex);      // PUT /project/nodes/:id
  void UpdateKnowledgeNodeMeta(internal::httpx::Exchange& ex);  // PUT /project/nodes/:id/meta
  void SetKnowledgeNodeColor(internal::httpx::Exchange& ex);    // PUT /project/nodes/:id/color
  void MoveKnowledgeNode(internal::httpx::Exchange& ex);        // POST /project/nodes/:id/move
  void CopyKnowledgeNode(internal::httpx::Exchange& ex);        // POST /project/nodes/:id/copy
  void DeleteKnowledgeNode(internal::httpx::Exchange& ex);      // DELETE /project/nodes/:id
  void RestoreKnowledgeTrash(internal::httpx::Exchange& ex);    // POST /project/trash/:id/restore
  void GetKnowledgeNodeFile(internal::httpx::Exchange& ex);     // GET /project/nodes/:id/file

  // Profile and briefings (profile.cpp, briefing.cpp).
  void GetProfile(internal::httpx::Exchange& ex);              // GET /profile
  void ClearProfile(internal::httpx::Exchange& ex);            // DELETE /profile
  void StartProfileOnboarding(internal::httpx::Exchange& ex);  // POST /profile/onboarding
  void GetBriefing(internal::httpx::Exchange& ex);             // GET /briefings

  // Notebooks (note.cpp), their images (image.cpp) and the mind-map
  // organising stream (mindmap.cpp).
  void ListNotebooks(internal::httpx::Exchange& ex);            // GET /notebooks
  void CreateNotebook(internal::httpx::Exchange& ex);           // POST /notebooks
  void SearchNotebooks(internal::httpx::Exchange& ex);          // GET /notebooks/search
  void ListRecentNotebookPages(internal::httpx::Exchange& ex);  // GET /notebooks/recent-pages
  void GetNotebook(internal::httpx::Exchange& ex);              // GET /notebooks/:id
  void UpdateNotebook(internal::httpx::Exchange& ex);           // PUT /notebooks/:id
  void MoveNotebook(internal::httpx::Exchange& ex);             // POST /notebooks/:id/move
  void SetNotebookMarkColor(internal::httpx::Exchange& ex);     // PUT /notebooks/:id/color
  void DeleteNotebook(internal::httpx::Exchange& ex);           // DELETE /notebooks/:id
  void ListNotebookPages(internal::httpx::Exchange& ex);        // GET /notebooks/:id/pages
  void CreateNotebookPage(internal::httpx::Exchange& ex);       // POST /notebooks/:id/pages
  void GetNotebookPage(internal::httpx::Exchange& ex);          // GET /notebooks/:id/pages/:pageId
  void UpdateNotebookPage(internal::httpx::Exchange& ex);       // PUT /notebooks/:id/pages/:pageId
  void MoveNotebookPage(internal::httpx::Exchange& ex);         // POST /notebooks/:id/pages/:pageId/move
  void TouchNotebookPage(internal::httpx::Exchange& ex);        // POST /notebooks/:id/pages/:pageId/touch
  void DeleteNotebookPage(internal::httpx::Exchange& ex);       // DELETE /notebooks/:id/pages/:pageId
  void UploadNotebookImage(internal::httpx::Exchange& ex);      // POST /notebooks/:id/images
  void GetNotebookImage(internal::httpx::Exchange& ex);         // GET /notebooks/:id/images/:imageId
  void OrganizeMindmap(internal::httpx::Exchange& ex);          // POST /ai/organize-mindmap

  // Kanban boards, categories and search (kanban.cpp).
  void SearchKanban(internal::httpx::Exchange& ex);            // GET /kanban/search
  void ListKanbanCategories(internal::httpx::Exchange& ex);    // GET /kanban/categories
  void CreateKanbanCategory(internal::httpx::Exchange& ex);    // POST /kanban/categories
  void UpdateKanbanCategory(internal::httpx::Exchange& ex);    // PATCH /kanban/categories/:id
  void SetKanbanCategoryColor(internal::httpx::Exchange& ex);  // PUT /kanban/categories/:id/color
  void MoveKanbanCategory(internal::httpx::Exchange& ex);      // POST /kanban/categories/:id/move
  void DeleteKanbanCategory(internal::httpx::Exchange& ex);    // DELETE /kanban/categories/:id
  void ListKanbanBoards(internal::httpx::Exchange& ex);        // GET /kanban/boards
  void CreateKanbanBoard(internal::httpx::Exchange& ex);       // POST /kanban/boards
  void MoveKanbanBoard(internal::httpx::Exchange& ex);         // POST /kanban/boards/:id/move
  void GetKanban(internal::httpx::Exchange& ex);               // GET /kanban/boards/:id
  void UpdateKanbanBoard(internal::httpx::Exchange& ex);       // PATCH /kanban/boards/:id
  void SetKanbanBoardColor(internal::httpx::Exchange& ex);     // PUT /kanban/boards/:id/color
  void DeleteKanbanBoard(internal::httpx::Exchange& ex);       // DELETE /kanban/boards/:id
  void SaveKanbanViewport(internal::httpx::Exchange& ex);      // PATCH /kanban/boards/:id/viewport
  void SaveKanbanArrange(internal::httpx::Exchange& ex);       // PATCH /kanban/boards/:id/arrange
  // Kanban columns, items and restore.
  void RestoreKanban(internal::httpx::Exchange& ex);       // PUT /kanban/boards/:id/restore
  void CreateKanbanColumn(internal::httpx::Exchange& ex);  // POST /kanban/boards/:id/columns
  void UpdateKanbanColumn(internal::httpx::Exchange& ex);  // PATCH /kanban/columns/:id
  void DeleteKanbanColumn(internal::httpx::Exchange& ex);  // DELETE /kanban/columns/:id
  void CreateKanbanItem(internal::httpx::Exchange& ex);    // POST /kanban/columns/:id/items
  void UpdateKanbanItem(internal::httpx::Exchange& ex);    // PATCH /kanban/items/:id
  void MoveKanbanItem(internal::httpx::Exchange& ex);      // POST /kanban/items/:id/move
  void DeleteKanbanItem(internal::httpx::Exchange& ex);    // DELETE /kanban/items/:id

  // The relation graph (graph.cpp).
  void GetGraph(internal::httpx::Exchange& ex);  // GET /graph

  // Plan items (plan.cpp).
  void ListPlanItems(internal::httpx::Exchange& ex);      // GET /plan/items
  void SearchPlanItems(internal::httpx::Exchange& ex);    // GET /plan/items/search
  void CreatePlanItem(internal::httpx::Exchange& ex);     // POST /plan/items
  void GetPlanItem(internal::httpx::Exchange& ex);        // GET /plan/items/:id
  void UpdatePlanItem(internal::httpx::Exchange& ex);     // PATCH /plan/items/:id
  void DeletePlanItem(internal::httpx::Exchange& ex);     // DELETE /plan/items/:id
  void AddPlanItemRef(internal::httpx::Exchange& ex);     // POST /plan/items/:id/refs
  void DeletePlanItemRef(internal::httpx::Exchange& ex);  // DELETE /plan/items/:id/refs/:refId

  // Discover (discover.cpp).
  void ListDiscoverHots(internal::httpx::Exchange& ex);         // GET /discover/hots
  void ListDiscoverNews(internal::httpx::Exchange& ex);         // GET /discover/news
  void ListDiscoverFollows(internal::httpx::Exchange& ex);      // GET /discover/follows
  void CreateDiscoverFollow(internal::httpx::Exchange& ex);     // POST /discover/follows
  void DeleteDiscoverFollow(internal::httpx::Exchange& ex);     // DELETE /discover/follows/:id
  void ListDiscoverFollowPosts(internal::httpx::Exchange& ex);  // GET /discover/follow-posts

 private:
  Handler() = default;

  // The welcome guide's flag file.
  std::string welcomeGuidePath() const;
  kit::Result<bool> readWelcomeGuideDone() const;
  kit::Status writeWelcomeGuideDone() const;

  // The take-over of a file library folder into the knowledge base.
  kit::Status importArchiveFolder(const kit::Context& ctx, const std::string& entry_rel, const std::string& name,
                                  const std::string& parent, kit::OrderedJSON& out);
  kit::Result<kit::OrderedJSON> importArchiveFile(const kit::Context& ctx, const std::string& entry_id,
                                           const std::string& name, const std::string& parent, bool checked);

  // A page with its links from the graph; the failure to read them is
  // logged ("page links <notebook>/<page>: <error>").
  kit::Result<kit::OrderedJSON> pageView(const kit::Context& ctx, const store::NotebookPage& page);
  void replyPageView(internal::httpx::Exchange& ex, const store::NotebookPage& page);

  // The day of a discover feed: the one named, else the newest with data of
  // the kind, else "".
  kit::Result<std::string> resolveDiscoverDay(const internal::httpx::Request& req, std::string_view kind);

  Deps deps_;
  // Held across the look for a running onboarding and the start of one.
  std::mutex onboarding_mu_;
};

// The status of a failed service operation: the file library's errors
// first, then the fixed error values of the other services, 400 otherwise.
int statusForApp(const kit::Error& err);

// The query parameter limit: default when absent or blank, else 1 to 100
// ("limit must be > 0", "limit must be <= 100", "limit: <parser error>").
kit::Result<int> queryLimit(const internal::httpx::Request& req, int fallback);

// RFC 3339 in UTC with "Z" and the fraction only when not zero; the
// optional form gives "" for the zero time.
std::string formatTime(const kit::Time& t);
std::string formatOptionalTime(const kit::Time& t);

// A plan time from a query or a body: "" is the zero time; else RFC 3339
// with or without a fraction, kept in UTC ("invalid <name>: <cause>").
kit::Result<kit::Time> parsePlanTime(std::string_view value, std::string_view name);
// The zero time as "", else the time text.
std::string formatPlanTime(const kit::Time& t);

// The routes under /api that this handler answers, bound to h; none for
// a null h.
internal::httpx::Routes APIRoutes(std::shared_ptr<Handler> h);

}  // namespace app::handler
