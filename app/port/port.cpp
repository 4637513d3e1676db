// The destructors of the ports, defined once so that each port's type
// information lives in this library.
#include "app/port/archive.h"
#include "app/port/briefing.h"
#include "app/port/discover.h"
#include "app/port/graph.h"
#include "app/port/kanban.h"
#include "app/port/note.h"
#include "app/port/plan.h"
#include "app/port/profile.h"

namespace app::port {

NotebookReader::~NotebookReader() = default;
ArchiveReader::~ArchiveReader() = default;
PlanRefs::~PlanRefs() = default;
Archive::~Archive() = default;
Profile::~Profile() = default;
Briefings::~Briefings() = default;
Discover::~Discover() = default;
Kanbans::~Kanbans() = default;
Notes::~Notes() = default;
Plans::~Plans() = default;

}  // namespace app::port
