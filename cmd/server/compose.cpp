#include "cmd/server/compose.h"

#include <utility>

#include "app/handler/handler.h"
#include "app/tool/specs.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/compose_social.h"
#include "harness/agentprofile/service.h"
#include "harness/tool/registry.h"
#include "harness/tool/service.h"
#include "internal/bootstrap/bootstrap.h"
#include "kit/context.h"

namespace cmd::server {

Services Compose(const internal::config::Config& cfg, Closers& closers, const BetweenParts& between_parts,
                 std::shared_ptr<const kit::WallClock> clock) {
  // Beside the steps before them: the seed catalogue of step 52; and the
  // fixed tool specs, of which a registration takes the one made there or
  // waits for the one being made. Both are joined by the end.
  Beside<kit::Result<internal::bootstrap::seedCatalog>> catalog([] { return internal::bootstrap::loadCatalog(); });
  Beside<bool> specs([] {
    app::tool::MakeToolSpecs();
    return true;
  });
  Services s;
  // Steps 1 to 14: storage and settings.
  static_cast<StorageServices&>(s) = ComposeStorage(cfg, closers, clock ? std::move(clock) : kit::RealClock());
  // Steps 15 to 26: tools and the engine.
  static_cast<EngineServices&>(s) = ComposeEngine(cfg, s, closers);
  // Steps 27 to 45: the workspace services and the HTTP handlers.
  static_cast<WorkspaceServices&>(s) = ComposeWorkspace(cfg, s, s, closers);
  // Every setter has run: the background tasks may start.
  if (between_parts) between_parts(s);
  // Steps 46 and 47: the account service and its handler.
  static_cast<AccountServices&>(s) = ComposeAccount(cfg, s);
  // Step 48: the Douyin service over the account service.
  static_cast<DouyinServices&>(s) = ComposeDouyin(cfg, s);
  s.app_handler->SetShop(s.shop);
  // The social data's agent tools, over the Douyin service, before the
  // stored preferences apply.
  ComposeSocialTools(s);
  ComposeAfterTasks(s, catalog.Take());
  // 55. Customer finding.
  s.customer_find = ComposeCustomerFind(s, closers);
  return s;
}

void ComposeAfterTasks(const Services& s, const kit::Result<internal::bootstrap::seedCatalog>& catalog) {
  // 52 to 54. Preset seeding, the stored tool preferences, the preset sync;
  // and the sub-agent call counter over the account service.
  ComposePresets(s, catalog);
}

void RegisterEach(harness::tool::Registry& tools, std::initializer_list<StepTool> list) {
  for (const auto& [step, tool] : list) {
    if (auto st = tools.Register(tool); !st) kit::Fatal("{}: {}", step, st.error());
  }
}

void RegisterAll(harness::tool::Registry& tools, const std::vector<ToolPtr>& family, const char* step) {
  for (const auto& tool : family) {
    if (auto st = tools.Register(tool); !st) kit::Fatal("{}: {}", step, st.error());
  }
}

void RegisterGroup(harness::tool::Registry& tools, const std::vector<ToolPtr>& family, std::string_view group,
                   const char* step) {
  for (const auto& tool : family) {
    if (auto st = tools.RegisterApp(tool, group); !st) kit::Fatal("{}: {}", step, st.error());
  }
}

}  // namespace cmd::server
