// The workspace agent tools over the content services and the file
// library, registered family by family in their fixed order, so that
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

namespace cmd::server {

namespace {

void registerAppFamily(harness::tool::Registry& tools, const std::vector<std::shared_ptr<harness::core::Tool>>& family,
                       std::string_view group, const char* fatal) {
  for (const auto& tool : family) {
    if (auto st = tools.RegisterApp(tool, group); !st) kit::Fatal("{}: {}", fatal, st.error());
  }
}

}  // namespace

void ComposeWorkspaceTools(const StorageServices& storage, const EngineServices& engine, const LibraryServices& library,
                           const WorkspaceServices& workspace, const NoteServices& notes) {
  harness::tool::Registry& tools = *storage.tools;
  // The file library tools, then SearchContent.
  auto archive = app::tool::ArchiveOf(library.archives);
  registerAppFamily(tools, app::tool::ArchiveTools(archive), app::tool::kArchiveGroup, "register archive tool");
  if (auto st = tools.Register(app::tool::NewSearchContent(archive)); !st) {
    kit::Fatal("register SearchContent: {}", st.error());
  }
  // The profile tools.
  for (const auto& tool : app::tool::ProfileTools(app::tool::ProfileOf(workspace.profile))) {
    if (auto st = tools.Register(tool); !st) kit::Fatal("register profile tool: {}", st.error());
  }
  // The notebook tools.
  registerAppFamily(tools, app::tool::NoteTools(app::tool::NotesOf(notes.notes)), app::tool::kNoteGroup,
                    "register note tool");
  // The plan tools.
  registerAppFamily(tools, app::tool::PlanTools(app::tool::PlansOf(notes.plans)), app::tool::kPlanGroup,
                    "register plan tool");
  // The kanban tools.
  registerAppFamily(tools, app::tool::KanbanTools(app::tool::KanbansOf(workspace.kanban)), app::tool::kKanbanGroup,
                    "register kanban tool");
  // The global search, its sessions from the one history service.
  auto search = app::tool::NewSearchGlobal(
      app::tool::GlobalArchiveOf(library.archives), app::tool::GlobalNotesOf(notes.notes),
      app::tool::GlobalPlansOf(notes.plans), app::tool::GlobalKanbanOf(workspace.kanban),
      std::make_shared<mainSessionSearch>(engine.history));
  if (auto st = tools.Register(search); !st) kit::Fatal("register SearchGlobal: {}", st.error());
  // The discover tools.
  registerAppFamily(tools, app::tool::DiscoverTools(app::tool::DiscoverOf(workspace.discover)),
                    app::tool::kDiscoverGroup, "register discover tool");
  // The briefing tools.
  registerAppFamily(tools, app::tool::BriefingTools(app::tool::BriefingsOf(workspace.briefings)),
                    app::tool::kBriefingGroup, "register briefing tool");
}

}  // namespace cmd::server
