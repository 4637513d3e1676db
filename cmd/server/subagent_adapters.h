// Adapters that let the instance manager, the tool registry and the
// sub-agent scheduler serve the interfaces they meet in the sub-agent step of
// the composition. Each only forwards and is as thread-safe as what it
// wraps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/runtime/runtime.h"
#include "harness/subagent/scheduler.h"
#include "harness/tool/builtin/runagent.h"
#include "harness/tool/registry.h"

namespace cmd::server {

// The instance manager's SubagentHost as the scheduler's Host.
class SubagentHostOf : public harness::subagent::Host {
 public:
  explicit SubagentHostOf(harness::runtime::SubagentHost host) : host_(host) {}
  kit::Result<std::shared_ptr<harness::core::Session>> LoadSession(std::string_view id) override {
    return host_.LoadSession(id);
  }
  void FireCancel(std::string_view id) override { host_.FireCancel(id); }
  kit::Result<harness::core::ModelConfig> ModelConfig(const kit::Context& ctx, std::string_view model_id) override {
    return host_.ModelConfig(ctx, model_id);
  }
  void RangeSessions(const std::function<bool(const std::shared_ptr<harness::core::Session>&)>& fn) override {
    host_.RangeSessions(fn);
  }
  void RemoveSession(std::string_view id) override { host_.RemoveSession(id); }
  kit::Status SaveSession(const std::shared_ptr<harness::core::Session>& s) override { return host_.SaveSession(s); }
  void StoreSession(const std::shared_ptr<harness::core::Session>& s) override { host_.StoreSession(s); }
  void TrackCancel(std::string_view id, kit::CancelFunc cancel) override { host_.TrackCancel(id, std::move(cancel)); }
  void UntrackCancel(std::string_view id) override { host_.UntrackCancel(id); }

 private:
  harness::runtime::SubagentHost host_;
};

// The tool registry as the scheduler's Registry.
class SubagentRegistryOf : public harness::subagent::Registry {
 public:
  explicit SubagentRegistryOf(std::shared_ptr<harness::tool::Registry> r) : r_(std::move(r)) {}
  bool Has(std::string_view name) const override { return r_->Has(name); }
  kit::Result<bool> IsEnabled(std::string_view name) const override { return r_->IsEnabled(name); }
  std::vector<harness::tool::ListedTool> ListAll() const override { return r_->ListAll(); }
  kit::Result<std::shared_ptr<harness::tool::LiveView>> LiveMCPSubset(
      const std::vector<std::string>& names, std::string_view scope,
      const std::vector<std::string>& prefixes) const override {
    return r_->LiveMCPSubset(names, scope, prefixes);
  }
  kit::Result<std::shared_ptr<harness::tool::Registry>> Subset(const std::vector<std::string>& names) const override {
    return r_->Subset(names);
  }

 private:
  std::shared_ptr<harness::tool::Registry> r_;
};

// The scheduler as the RunAgent tool's runner.
class AgentRunnerOf : public harness::tool::builtin::AgentRunner {
 public:
  explicit AgentRunnerOf(std::shared_ptr<harness::subagent::Scheduler> s) : s_(std::move(s)) {}
  std::pair<std::string, kit::Status> RunAgent(const kit::Context& ctx, std::string_view agent_id,
                                               std::string_view goal, std::string_view label) override {
    return s_->RunAgent(ctx, agent_id, goal, label);
  }

 private:
  std::shared_ptr<harness::subagent::Scheduler> s_;
};

}  // namespace cmd::server
