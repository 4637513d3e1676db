// The services behind skills, experiences, rules, scheduled tasks, MCP
// servers and agent profiles, as far as the agent API reaches them today:
// each lists its records. The Empty* forms answer empty lists and stand in
// until the real services are composed. Implementations are safe to call
// from many request threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/persist/errors.h"
#include "harness/persist/scheduled_tasks.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json.h"

namespace harness::schedule {
class Service;
}

namespace harness::handler {

// A service whose records the API lists as a JSON array.
class RecordLister {
 public:
  virtual ~RecordLister() = default;
  virtual kit::Result<kit::OrderedJSON> List(const kit::Context& ctx) const = 0;
};

class SkillService : public RecordLister {};
class ExperienceService : public RecordLister {};
class RuleService : public RecordLister {};
class MCPManager : public RecordLister {
 public:
  // Records a tool's new enabled flag with the MCP server that owns the tool;
  // a tool of no MCP server is left alone.
  virtual kit::Status SetToolEnabled(const kit::Context& ctx, std::string_view tool_name, bool enabled) = 0;
};
class AgentProfileService : public RecordLister {
 public:
  // Creates the built-in specialist profiles that a new model makes possible.
  virtual kit::Status EnsureAppSpecialists(const kit::Context& ctx) = 0;
};

// The fields of a scheduled task that its routes set.
struct ScheduledTaskInput {
  std::string title;
  std::string goal;
  bool enabled = false;
  std::string schedule_kind;
  std::string schedule_expr;
  std::string workspace;
};

// The scheduled tasks, as their routes edit them. An unknown id fails with
// persist::ErrScheduledTaskNotFound (also when wrapped).
class ScheduledTaskService {
 public:
  virtual ~ScheduledTaskService() = default;
  // Most recently updated first.
  virtual kit::Result<std::vector<persist::ScheduledTask>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<persist::ScheduledTask> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<persist::ScheduledTask> Create(const kit::Context& ctx, const ScheduledTaskInput& in) = 0;
  virtual kit::Result<persist::ScheduledTask> Update(const kit::Context& ctx, std::string_view id,
                                                     const ScheduledTaskInput& in) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
};

// A service with no records yet.
template <typename Base>
class Empty : public Base {
 public:
  kit::Result<kit::OrderedJSON> List(const kit::Context&) const override { return kit::OrderedJSON::array(); }
};

template <>
class Empty<MCPManager> : public MCPManager {
 public:
  kit::Result<kit::OrderedJSON> List(const kit::Context&) const override { return kit::OrderedJSON::array(); }
  kit::Status SetToolEnabled(const kit::Context&, std::string_view, bool) override { return {}; }
};

template <>
class Empty<AgentProfileService> : public AgentProfileService {
 public:
  kit::Result<kit::OrderedJSON> List(const kit::Context&) const override { return kit::OrderedJSON::array(); }
  kit::Status EnsureAppSpecialists(const kit::Context&) override { return {}; }
};

template <>
class Empty<ScheduledTaskService> : public ScheduledTaskService {
 public:
  kit::Result<std::vector<persist::ScheduledTask>> List(const kit::Context&) override {
    return std::vector<persist::ScheduledTask>{};
  }
  kit::Result<persist::ScheduledTask> Get(const kit::Context&, std::string_view) override {
    return kit::Fail(persist::ErrScheduledTaskNotFound);
  }
  kit::Result<persist::ScheduledTask> Create(const kit::Context&, const ScheduledTaskInput&) override {
    return kit::Fail("scheduled tasks are not available");
  }
  kit::Result<persist::ScheduledTask> Update(const kit::Context&, std::string_view,
                                             const ScheduledTaskInput&) override {
    return kit::Fail(persist::ErrScheduledTaskNotFound);
  }
  kit::Status Delete(const kit::Context&, std::string_view) override {
    return kit::Fail(persist::ErrScheduledTaskNotFound);
  }
};

// The scheduled-task service of the schedule package behind the routes'
// interface.
std::shared_ptr<ScheduledTaskService> ScheduledTasksOf(std::shared_ptr<schedule::Service> service);

}  // namespace harness::handler
