// Steps 52 to 55: preset seeding once every tool is registered, the stored
// tool preferences, the cloud preset sync of the account handler and the
// sub-agent call counter. All of it runs before the server listens.
#include <memory>

#include "cmd/server/compose_groups.h"
#include "harness/agentprofile/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/mcp.h"
#include "harness/persist/rules.h"
#include "harness/persist/settings.h"
#include "harness/persist/skills.h"
#include "harness/subagent/scheduler.h"
#include "harness/tool/service.h"
#include "internal/bootstrap/bootstrap.h"
#include "internal/clientpreset/clientpreset.h"
#include "internal/shopauth/handler/handler.h"
#include "internal/shopauth/service.h"
#include "kit/clock.h"
#include "kit/executor.h"
#include "kit/log.h"

namespace cmd::server {

namespace {

// Counts sub-agent starts at the account service without holding up the
// start it counts: each count runs on a thread of its own, bounded by the
// call's own 5 seconds, and a failure is only logged. The counter's executor
// owns those threads.
class AsyncCallCounter : public harness::subagent::CallCounter {
 public:
  explicit AsyncCallCounter(std::shared_ptr<internal::shopauth::Service> shop) : shop_(std::move(shop)) {}

  kit::Status RecordAgentCall(const kit::Context&, std::string_view agent_name) override {
    counts_.Submit([shop = shop_, name = std::string(agent_name)] {
      if (auto st = shop->RecordAgentCall(kit::Context::Background(), name); !st) {
        kit::Log("record sub agent call {}: {}", name, st.error());
      }
    });
    return {};
  }

 private:
  std::shared_ptr<internal::shopauth::Service> shop_;
  kit::Executor counts_;
};

}  // namespace

void ComposePresets(const Services& s, const kit::Result<internal::bootstrap::seedCatalog>& catalog) {
  const kit::Context bg = kit::Context::Background();
  // 52. The seed catalogue, once every tool is registered.
  if (!catalog) kit::Fatal("bootstrap: {}", catalog.error());
  auto rules = s.agent_store->Rules();
  auto skills = s.agent_store->Skills();
  auto dict = s.agent_store->Dict();
  auto mcp = s.agent_store->MCPServers();
  std::vector<harness::persist::ToolPref> prefs;
  if (auto st = internal::bootstrap::ApplyCatalog(bg, *catalog, rules.get(), skills.get(), s.tool_prefs.get(),
                                                  dict.get(), mcp.get(), s.agent_profiles.get(), s.clock->Now().UTC(),
                                                  &prefs);
      !st) {
    kit::Fatal("bootstrap: {}", st.error());
  }
  // 53. The stored tool preferences, as the seeding read and completed them.
  if (auto st = s.tool_prefs->Restore(prefs); !st) kit::Fatal("restore tool prefs: {}", st.error());
  // 54. The cloud preset sync behind POST /api/client-presets/sync.
  s.shop_handler->SetPresetSync([shop = s.shop, store = s.agent_store, tools = s.tool_prefs,
                                 clock = s.clock](const kit::Context& ctx) {
    auto presets = shop->ClientPresets();
    if (!presets) return kit::Status(kit::Fail(presets.error()));
    internal::clientpreset::SyncSource src{
        .Rules = store->Rules(),
        .Skills = store->Skills(),
        .Agents = store->AgentProfiles(),
        .Tools = tools,
        .ApplyTools = [tools](const kit::Context& c, const std::vector<harness::tool::CloudTool>& list) {
          return tools->ApplyCloud(c, list);
        },
        .PresetRules = std::move(presets->Rules),
        .PresetSkills = std::move(presets->Skills),
        .PresetAgents = std::move(presets->Agents),
        .PresetTools = std::move(presets->Tools),
        .Clock = clock,
    };
    return internal::clientpreset::Sync(ctx, src);
  });
  // 55. The account service counts the sub-agent starts.
  s.subagents->SetCallCounter(std::make_shared<AsyncCallCounter>(s.shop));
}

}  // namespace cmd::server
