// The content services as the interfaces of the workspace tools and of the
// global search's sources. Each adapter holds only its service and is as
// thread-safe as that is; every factory gives null for null, so that the
// tools report themselves unconfigured.
#pragma once

#include <memory>

#include "app/tool/briefing.h"
#include "app/tool/discover.h"
#include "app/tool/global_search.h"
#include "app/tool/kanban.h"
#include "app/tool/note.h"
#include "app/tool/plan.h"
#include "app/tool/profile.h"

namespace app::profile {
class Service;
}
namespace app::note {
class Service;
}
namespace app::plan {
class Service;
}
namespace app::kanban {
class Service;
}
namespace app::discover {
class Service;
}
namespace app::briefing {
class Service;
}

namespace app::tool {

std::shared_ptr<Profile> ProfileOf(std::shared_ptr<profile::Service> svc);
std::shared_ptr<Notes> NotesOf(std::shared_ptr<note::Service> svc);
std::shared_ptr<Plans> PlansOf(std::shared_ptr<plan::Service> svc);
std::shared_ptr<Kanbans> KanbansOf(std::shared_ptr<kanban::Service> svc);
std::shared_ptr<Discover> DiscoverOf(std::shared_ptr<discover::Service> svc);
std::shared_ptr<Briefings> BriefingsOf(std::shared_ptr<briefing::Service> svc);

// The sources of SearchGlobal.
std::shared_ptr<globalNotes> GlobalNotesOf(std::shared_ptr<note::Service> svc);
std::shared_ptr<globalPlans> GlobalPlansOf(std::shared_ptr<plan::Service> svc);
std::shared_ptr<globalKanban> GlobalKanbanOf(std::shared_ptr<kanban::Service> svc);

}  // namespace app::tool
