// The destructors of the ports, defined once so that each port's type
// information lives in this library.
#include "app/port/graph.h"

namespace app::port {

NotebookReader::~NotebookReader() = default;
ArchiveReader::~ArchiveReader() = default;
PlanRefs::~PlanRefs() = default;

}  // namespace app::port
