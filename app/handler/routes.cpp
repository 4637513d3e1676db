/*
 * Joins the route tables of the features into the one table that the router serves, giving each
 * feature the services it needs from the handler.
 */
#include "app/handler/features.h"
#include "app/handler/handler.h"

namespace app::handler {

using internal::httpx::Append;
using internal::httpx::Routes;

Routes APIRoutes(const std::shared_ptr<Handler>& h) {
  // A null handler gives an empty table instead of a crash on deps().
  if (!h) return {};
  const Deps& d = h->deps();
  Routes all;
  Append(all, LocalPathRoutes(d.local_paths));
  Append(all, DatasourceRoutes(d.datasources));
  Append(all, ArchiveRoutes(d.archive));
  Append(all, KnowledgeRoutes(d.knowledge, d.archive));
  Append(all, WelcomeRoutes(d.data_dir));
  Append(all, MindmapRoutes(d.text_ai));
  Append(all, NotebookRoutes(d.notes, d.graph));
  Append(all, NotebookImageRoutes(d.notes));
  Append(all, ProfileRoutes(d.profiles, d.onboarding));
  Append(all, PlanRoutes(d.plans));
  Append(all, KanbanRoutes(d.kanban));
  Append(all, BriefingRoutes(d.briefings));
  Append(all, GraphRoutes(d.graph));
  Append(all, DiscoverRoutes(d.discovers));
  // These services and the shop are taken from the handler while the table is built, so set them
  // on it first, as the test server does.
  const douyin::Services& pieces = h->douyin();
  Append(all, DouyinResearchRoutes(pieces.gateway, pieces.analyses, pieces.copies, h->shop()));
  Append(all, DouyinDownloadRoutes(pieces.downloads));
  Append(all, CustomerFindRoutes(h->customer_find()));
  return all;
}

}  // namespace app::handler
