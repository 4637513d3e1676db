// Ports of agent runs: the input of one run of the turn loop, the part of
// the loop that the instance manager drives, the manager's way to run a
// scheduled instance, and the sub-agent runs behind RunAgent. The turn loop,
// the instance manager and the sub-agent scheduler implement them. Thread
// safety: implementations must be safe to call from many threads at once
// (one loop and one manager serve every instance).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/core/message.h"
#include "harness/core/model.h"
#include "harness/core/session.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::port {

// The input of one run of the turn loop.
struct Start {
  // The new user message with its attachment block; empty when resuming.
  std::string UserText;
  // Fed to the model at the first step (a resumed run's collected outputs).
  std::vector<core::FunctionOutput> ToolOutputs;
  // Executed before the first step without a permission check.
  std::vector<core::ToolCall> ApprovedCalls;
  // The web UI page, route and free detail the user is on; empty if unknown.
  std::string UIPage;
  std::string UIPath;
  std::string UIDetail;
  // Called once on the run's thread, with no lock held, right after the
  // "instance.status" running event: the place for the caller to write the
  // instance now that it is running. May be empty.
  std::function<void()> OnRunning;
};

// The part of the turn loop the instance manager drives. Run marks the
// instance running and goes on until the run ends; RecordDecision records a
// call the user decided (an approved or refused tool, an answer) as a step
// of the loop records a finished call, and gives the output to feed back.
class TurnLoop {
 public:
  virtual ~TurnLoop();
  virtual kit::Status Run(const kit::Context& ctx, const std::shared_ptr<core::Session>& s, const Start& start) = 0;
  virtual core::FunctionOutput RecordDecision(const std::shared_ptr<core::Session>& s, const core::ToolCall& call,
                                              const core::ToolResult& result, int64_t duration_ms) = 0;
};

// Starts one scheduled agent instance and runs it to its end before
// returning: the new instance's id (empty when none was created) and the
// run's error.
class ScheduledStarter {
 public:
  virtual ~ScheduledStarter();
  virtual std::pair<std::string, kit::Status> StartScheduled(const kit::Context& ctx, std::string_view title,
                                                             std::string_view goal, std::string_view workspace,
                                                             std::string_view model_id, std::string_view label) = 0;
};

// Runs an agent profile on a goal as a child of the calling instance and
// gives the summary text together with the run's error (both may be set).
class AgentRunner {
 public:
  virtual ~AgentRunner();
  virtual std::pair<std::string, kit::Status> RunAgent(const kit::Context& ctx, std::string_view agent_id,
                                                       std::string_view goal, std::string_view label) = 0;
};

// Finds an instance held by the instance manager by id.
class SessionLookup {
 public:
  virtual ~SessionLookup();
  virtual kit::Result<std::shared_ptr<core::Session>> LoadSession(std::string_view id) = 0;
};

// The instance manager's maps and writes, lent to the sub-agent scheduler.
class SubagentHost : public SessionLookup {
 public:
  virtual void FireCancel(std::string_view id) = 0;
  virtual kit::Result<core::ModelConfig> ModelConfig(const kit::Context& ctx, std::string_view model_id) = 0;
  // Calls fn on every instance held in memory, with no lock of the manager
  // held, until it answers false.
  virtual void RangeSessions(const std::function<bool(const std::shared_ptr<core::Session>&)>& fn) = 0;
  virtual void RemoveSession(std::string_view id) = 0;
  virtual kit::Status SaveSession(const std::shared_ptr<core::Session>& s) = 0;
  virtual void StoreSession(const std::shared_ptr<core::Session>& s) = 0;
  virtual void TrackCancel(std::string_view id, kit::CancelFunc cancel) = 0;
  virtual void UntrackCancel(std::string_view id) = 0;
};

}  // namespace harness::port
