// The route tables of the workspace features, one per feature, each bound
// to a small handler of its own that holds only the services it answers
// from. The workspace table (APIRoutes) joins them in a fixed order. Built
// once at start-up; the handlers only read their references afterwards,
// so their routes run on many request threads at once.
#pragma once

#include <memory>
#include <string>

#include "internal/httpx/route.h"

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
namespace app::douyin {
class Analyses;
class Copies;
class Downloads;
class Gateway;
}
namespace app::customerfind {
class Service;
}
namespace internal::shopauth {
class Service;
}

namespace app::handler {

class OnboardingSessions;

// POST /local-path/open.
internal::httpx::Routes LocalPathRoutes(std::shared_ptr<localpath::Service> local_paths);
// /datasources and /datasource-categories.
internal::httpx::Routes DatasourceRoutes(std::shared_ptr<datasource::Service> datasources);
// The file library under /archives, its live socket first.
internal::httpx::Routes ArchiveRoutes(std::shared_ptr<archive::Service> archive);
// The knowledge base under /project; it takes files over from the library.
internal::httpx::Routes KnowledgeRoutes(std::shared_ptr<knowledge::Service> knowledge,
                                        std::shared_ptr<archive::Service> archive);
// The welcome guide's flag file in data_dir.
internal::httpx::Routes WelcomeRoutes(std::string data_dir);
// POST /ai/organize-mindmap.
internal::httpx::Routes MindmapRoutes(std::shared_ptr<note::TextAI> text_ai);
// Notebooks and their pages with the pages' links, and the live socket.
internal::httpx::Routes NotebookRoutes(std::shared_ptr<note::Service> notes, std::shared_ptr<graph::Service> graph);
// The images of notebooks.
internal::httpx::Routes NotebookImageRoutes(std::shared_ptr<note::Service> notes);
// The user profile and its onboarding conversation.
internal::httpx::Routes ProfileRoutes(std::shared_ptr<profile::Service> profiles,
                                      std::shared_ptr<OnboardingSessions> onboarding);
// Plan items and their references, the live socket first.
internal::httpx::Routes PlanRoutes(std::shared_ptr<plan::Service> plans);
// Kanban categories, boards, columns and items, the live socket first.
internal::httpx::Routes KanbanRoutes(std::shared_ptr<kanban::Service> kanban);
// GET /briefings.
internal::httpx::Routes BriefingRoutes(std::shared_ptr<briefing::Service> briefings);
// GET /graph.
internal::httpx::Routes GraphRoutes(std::shared_ptr<graph::Service> graph);
// The discover feeds and the followed accounts.
internal::httpx::Routes DiscoverRoutes(std::shared_ptr<discover::Service> discovers);

// The research routes of Douyin: the gateway pass-through and the hot list,
// saved analyses, their media and extracted copies. Any piece or the
// account service may be null: the routes that need it then answer 503.
internal::httpx::Routes DouyinResearchRoutes(std::shared_ptr<douyin::Gateway> gateway,
                                             std::shared_ptr<douyin::Analyses> analyses,
                                             std::shared_ptr<douyin::Copies> copies,
                                             std::shared_ptr<internal::shopauth::Service> shop);
// The Douyin download queue, its settings, the download history and the
// playback relay; every route answers 503 while downloads is null.
internal::httpx::Routes DouyinDownloadRoutes(std::shared_ptr<douyin::Downloads> downloads);
// Customer finding; every route answers 503 without the service.
internal::httpx::Routes CustomerFindRoutes(std::shared_ptr<customerfind::Service> customer_find);

// The live change sockets (live.cpp): each forwards the changes of one
// feature's hub to one client.
internal::httpx::HandlerFunc ArchiveLive(std::shared_ptr<archive::Service> archive);
internal::httpx::HandlerFunc NotebookLive(std::shared_ptr<note::Service> notes);
internal::httpx::HandlerFunc PlanLive(std::shared_ptr<plan::Service> plans);
internal::httpx::HandlerFunc KanbanLive(std::shared_ptr<kanban::Service> kanban);

}  // namespace app::handler
