// The destructors of the ports, defined once so that each port's type
// information lives in this library.
#include "harness/port/history.h"
#include "harness/port/models.h"
#include "harness/port/prompts.h"
#include "harness/port/runs.h"
#include "harness/port/stores.h"
#include "harness/port/tools.h"

namespace harness::port {

ToolRunner::~ToolRunner() = default;
AutoGranter::~AutoGranter() = default;
ToolCatalog::~ToolCatalog() = default;
ModelResolver::~ModelResolver() = default;
ModelSource::~ModelSource() = default;
CustomModels::~CustomModels() = default;
PromptSource::~PromptSource() = default;
ExperienceSettings::~ExperienceSettings() = default;
Historian::~Historian() = default;
ChatHistoryLister::~ChatHistoryLister() = default;
ExperienceStore::~ExperienceStore() = default;
RuleStore::~RuleStore() = default;
TurnLoop::~TurnLoop() = default;
ScheduledStarter::~ScheduledStarter() = default;
AgentRunner::~AgentRunner() = default;
SessionLookup::~SessionLookup() = default;

}  // namespace harness::port
