// Sub-agents: the scheduler over the instance manager's host, then its three
// seats: the manager's child canceller, the RunAgent tool and the main
// loop's compactor.
#include "cmd/server/capability_adapters.h"
#include "cmd/server/compose_groups.h"
#include "cmd/server/loop_adapters.h"
#include "cmd/server/subagent_adapters.h"
#include "harness/agentprofile/service.h"
#include "harness/general/service.h"
#include "harness/history/recorder.h"
#include "harness/loop/loop.h"
#include "harness/persist/engine.h"
#include "harness/rule/service.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "harness/skill/service.h"
#include "harness/subagent/scheduler.h"
#include "harness/tool/builtin/runagent.h"
#include "harness/tool/builtin/sysinfo.h"
#include "harness/tool/registry.h"

namespace cmd::server {

// Call this once the runtime, the loop, the recorder and the storage services exist, because the
// options dereference several of them at once. The engine is taken by mutable reference as the
// finished scheduler is stored in it.
void ComposeSubagents(const StorageServices& storage, EngineServices& engine) {
  // The loop sits on both sides of the scheduler: it lends its completer here and receives the
  // scheduler as compactor at the end. Neither could take the other at construction, so a setter
  // closes the circle.
  harness::subagent::Options o{
      .host = std::make_shared<SubagentHostOf>(engine.runtime->Host()),
      .registry = std::make_shared<SubagentRegistryOf>(storage.tools),
      .completer = engine.loop->Completer(),
      .emitter = engine.recorder,
      .skills = engine.skills,
      .experiences = ExperiencePromptFrom(engine.experience_prompt),
      .rules = PromptFrom(engine.rules),
      .system_info = PromptFrom(storage.system_info),
      .models = ResolverFrom(storage.model_settings),
      .profiles = engine.agent_profiles,
      .general = storage.general,
      .mcps = storage.agent_store->MCPServers(),
      // The call counter comes with the account service.
      .calls = nullptr,
  };
  // The options are moved from and must not be read afterwards. This assignment comes before the
  // three seats below, which would otherwise be handed a null pointer.
  engine.subagents = Must(harness::subagent::New(std::move(o)), "create subagent scheduler");
  engine.runtime->SetChildCanceller(engine.subagents);
  // RunAgent goes into the same registry that the scheduler's options already wrap.
  if (auto st = storage.tools->Register(
          harness::tool::builtin::NewRunAgent(std::make_shared<AgentRunnerOf>(engine.subagents)));
      !st) {
    kit::Fatal("register RunAgent: {}", st.error());
  }
  engine.loop->SetCompactor(engine.subagents);
}

}  // namespace cmd::server
