// The sub-agent scheduler runs child agent instances ("sub-agents") for a
// running parent: one agent profile per child, with the profile's tools and
// the live tools of its MCP servers, its skills and its system prompt, in a
// loop of its own whose events the ParentRelay mirrors into the parent. It
// serves the RunAgent tool (RunAgent), the instance manager's cancellation
// (CancelChildren) and the turn loop's context compaction (Compact).
// Thread safety: every method may be called from any thread. Lock order: the
// admission lock, then a parent's lock, then the instance manager's lock;
// no lock is held while a child's loop runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/core/event.h"
#include "harness/core/message.h"
#include "harness/core/model.h"
#include "harness/core/session.h"
#include "harness/loop/loop.h"
#include "harness/port/runs.h"
#include "harness/runtime/runtime.h"
#include "harness/subagent/relay.h"
#include "harness/tool/registry.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace harness::persist {
class MCPRepository;
struct AgentProfile;
}  // namespace harness::persist
namespace harness::skill {
class Service;
}
namespace harness::agentprofile {
class Service;
}
namespace harness::general {
class Service;
}

namespace harness::subagent {

// The label, and the title suffix, of the summarising child of Compact.
inline constexpr char kContextSummaryLabel[] = "context-summary";
// The MCP scope of the tools meant for sub-agents.
inline constexpr char kSubagentScope[] = "subagent";

// The instance manager's maps and writes, lent to the scheduler (the
// manager's SubagentHost).
using Host = port::SubagentHost;

// The global tool registry, whose views the children run on.
using Registry = tool::Registry;

// Counts each spawn by profile name (the account service).
class CallCounter {
 public:
  virtual ~CallCounter() = default;
  virtual kit::Status RecordAgentCall(const kit::Context& ctx, std::string_view agent_name) = 0;
};

// The collaborators, fixed for the life of the scheduler; all but calls are
// required.
struct Options {
  std::shared_ptr<Host> host;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<core::Completer> completer;
  // The main event sink (the history recorder).
  std::shared_ptr<core::Emitter> emitter;
  std::shared_ptr<skill::Service> skills;
  std::shared_ptr<loop::ExperiencePrompt> experiences;
  std::shared_ptr<loop::RulePrompt> rules;
  std::shared_ptr<loop::SystemInfoPrompt> system_info;
  std::shared_ptr<loop::ModelResolver> models;
  std::shared_ptr<agentprofile::Service> profiles;
  std::shared_ptr<general::Service> general;
  std::shared_ptr<persist::MCPRepository> mcps;
  std::shared_ptr<CallCounter> calls;
  // Stamps the children and their events; the real one when null.
  std::shared_ptr<const kit::WallClock> clock = kit::RealClock();
};

// Also RunAgent's runner.
class Scheduler : public loop::Compactor, public runtime::ChildCanceller, public port::AgentRunner {
 public:
  explicit Scheduler(Options o);

  // Sets or replaces the call counter.
  void SetCallCounter(std::shared_ptr<CallCounter> calls);

  // Runs one profile on a goal as a child of the calling instance (ctx
  // carries the calling tool's execution environment) and blocks until the
  // child's run ends. The text is the child's summary whenever a child was
  // made, also together with an error.
  std::pair<std::string, kit::Status> RunAgent(const kit::Context& ctx, std::string_view agent_id,
                                               std::string_view goal, std::string_view label) override;
  // Cancels, marks "cancelled", announces and saves every direct child of
  // the parent held in memory, finished ones included.
  kit::Status CancelChildren(std::string_view parent_id) override;
  // Lets the built-in summarising profile summarise the older messages.
  kit::Result<std::string> Compact(const kit::Context& ctx, const std::shared_ptr<core::Session>& parent,
                                   const core::ModelConfig& model, const std::vector<core::Message>& older) override;

 private:
  // The child (null when none was made) and the run's error.
  struct Spawned {
    std::shared_ptr<core::Session> child;
    kit::Status status;
  };
  Spawned spawnAndRun(const kit::Context& ctx, const std::shared_ptr<core::Session>& parent, std::string_view goal,
                      std::string_view label, const persist::AgentProfile& profile, bool forbid_nesting,
                      bool enforce_limit);
  kit::Status runLoop(const kit::Context& ctx, const std::shared_ptr<loop::Loop>& loop,
                      const std::shared_ptr<core::Session>& child, const loop::Start& start);
  kit::Status ensureCapacity(std::string_view parent_id, int64_t limit) REQUIRES(mu_);
  kit::Status validateSkills(const kit::Context& ctx, const persist::AgentProfile& profile);
  kit::Result<std::vector<std::string>> profileTools(const kit::Context& ctx, const persist::AgentProfile& profile);
  kit::Result<std::vector<std::string>> mcpPrefixes(const kit::Context& ctx, const std::vector<std::string>& ids);
  kit::Result<std::string> inheritParentModel(const std::shared_ptr<core::Session>& parent,
                                              const persist::AgentProfile& profile);
  kit::Status recordCall(const kit::Context& ctx, std::string_view agent_name);

  Options o_;  // but calls, which moves to calls_
  // Admission of new children: held from the capacity check to the storing
  // of the child.
  kit::Mutex mu_;
  // Guards calls_, which SetCallCounter may replace.
  kit::Mutex calls_mu_;
  std::shared_ptr<CallCounter> calls_ GUARDED_BY(calls_mu_);
};

// Checks the collaborators in the order of Options; the first missing one
// fails with "subagent <what> is required".
kit::Result<std::shared_ptr<Scheduler>> New(Options o);

// The parent's children in "created", "running" or "waiting_approval".
int64_t CountActiveSubs(Host& sessions, std::string_view parent_id);

}  // namespace harness::subagent
