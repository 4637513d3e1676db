// The services behind skills, experiences, rules, scheduled tasks, MCP
// servers and agent profiles, as far as the agent API reaches them today:
// each lists its records. The Empty* forms answer empty lists and stand in
// until the real services are composed. Implementations are safe to call
// from many request threads at once.
#pragma once

#include <memory>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/json.h"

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
class ScheduledTaskService : public RecordLister {};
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

}  // namespace harness::handler
