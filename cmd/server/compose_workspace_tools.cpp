// The content services and the workspace agent tools over them and the
// file library, registered family by family in their fixed order, so that
// an agent works through the same service objects as the web UI and its
// changes reach the live sockets like the UI's own.
#include <memory>
#include <string_view>
#include <vector>

#include "app/archive/service.h"
#include "app/briefing/service.h"
#include "app/discover/service.h"
#include "app/kanban/service.h"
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
#include "app/tool/services.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/session_search.h"
#include "harness/tool/registry.h"
#include "kit/path.h"

namespace cmd::server {

namespace {

void registerAppFamily(harness::tool::Registry& tools, const std::vector<std::shared_ptr<harness::core::Tool>>& family,
                       std::string_view group, const char* fatal) {
  for (const auto& tool : family) {
    if (auto st = tools.RegisterApp(tool, group); !st) kit::Fatal("{}: {}", fatal, st.error());
  }
}

}  // namespace

ContentServices ComposeWorkspaceTools(const internal::config::Config& cfg, const StorageServices& storage,
                                      const EngineServices& engine, const LibraryServices& library) {
  ContentServices content;
  harness::tool::Registry& tools = *storage.tools;
  // Row 32: the file library tools, then SearchContent.
  auto archive = app::tool::ArchiveOf(library.archives);
  registerAppFamily(tools, app::tool::ArchiveTools(archive), app::tool::kArchiveGroup, "register archive tool");
  if (auto st = tools.Register(app::tool::NewSearchContent(archive)); !st) {
    kit::Fatal("register SearchContent: {}", st.error());
  }
  // Row 33: the profile and its tools.
  content.profile = Must(app::profile::Service::New(storage.app_store->Profiles()), "create profile");
  for (const auto& tool : app::tool::ProfileTools(app::tool::ProfileOf(content.profile))) {
    if (auto st = tools.Register(tool); !st) kit::Fatal("register profile tool: {}", st.error());
  }
  // Row 34: notebooks, their images under the data folder.
  content.notes = Must(app::note::Service::New(storage.app_store->Notes(), kit::JoinPath(cfg.DataDir, "notebook-images")),
                       "create notes");
  registerAppFamily(tools, app::tool::NoteTools(app::tool::NotesOf(content.notes)), app::tool::kNoteGroup,
                    "register note tool");
  // Row 35: plan items.
  content.plans = Must(app::plan::Service::New(storage.app_store->Plans()), "create plans");
  registerAppFamily(tools, app::tool::PlanTools(app::tool::PlansOf(content.plans)), app::tool::kPlanGroup,
                    "register plan tool");
  // Row 36: kanban.
  content.kanban = Must(app::kanban::Service::New(storage.app_store->Kanban()), "create kanban");
  registerAppFamily(tools, app::tool::KanbanTools(app::tool::KanbansOf(content.kanban)), app::tool::kKanbanGroup,
                    "register kanban tool");
  // Row 37: the global search, its sessions from the one history service.
  auto search = app::tool::NewSearchGlobal(
      app::tool::GlobalArchiveOf(library.archives), app::tool::GlobalNotesOf(content.notes),
      app::tool::GlobalPlansOf(content.plans), app::tool::GlobalKanbanOf(content.kanban),
      std::make_shared<mainSessionSearch>(engine.history));
  if (auto st = tools.Register(search); !st) kit::Fatal("register SearchGlobal: {}", st.error());
  // Row 38: discover.
  content.discover = Must(app::discover::Service::New(storage.app_store->Discover()), "create discover");
  registerAppFamily(tools, app::tool::DiscoverTools(app::tool::DiscoverOf(content.discover)),
                    app::tool::kDiscoverGroup, "register discover tool");
  // Row 39: briefings.
  content.briefings = Must(app::briefing::Service::New(storage.app_store->Briefings()), "create briefing");
  registerAppFamily(tools, app::tool::BriefingTools(app::tool::BriefingsOf(content.briefings)),
                    app::tool::kBriefingGroup, "register briefing tool");
  return content;
}

}  // namespace cmd::server
