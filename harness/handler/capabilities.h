// The services behind skills, experiences, rules, scheduled tasks, MCP
// servers and agent profiles, as far as the agent API reaches them today:
// each lists its records. The Empty* forms answer empty lists and stand in
// until the real services are composed. Implementations are safe to call
// from many request threads at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "harness/tool/mcp/item.h"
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
// The MCP server manager as the MCP and tool routes use it.
using MCPManager = tool::mcp::ServerAdmin;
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
  kit::Result<std::vector<tool::mcp::Item>> List(const kit::Context&) override {
    return std::vector<tool::mcp::Item>{};
  }
  kit::Result<tool::mcp::Item> Get(const kit::Context&, std::string_view) override { return kit::Fail(missing()); }
  kit::Result<std::vector<tool::mcp::Item>> ImportJSON(const kit::Context&, std::string_view,
                                                       std::string_view) override {
    return kit::Fail("mcp servers are not available");
  }
  kit::Result<tool::mcp::Item> UpdateJSON(const kit::Context&, std::string_view, std::string_view) override {
    return kit::Fail(missing());
  }
  kit::Result<tool::mcp::Item> SetScope(const kit::Context&, std::string_view, std::string_view) override {
    return kit::Fail(missing());
  }
  kit::Status Delete(const kit::Context&, std::string_view) override { return kit::Fail(missing()); }
  kit::Status SetToolEnabled(const kit::Context&, std::string_view, bool) override { return {}; }

 private:
  static kit::Error missing();
};

template <>
class Empty<AgentProfileService> : public AgentProfileService {
 public:
  kit::Result<kit::OrderedJSON> List(const kit::Context&) const override { return kit::OrderedJSON::array(); }
  kit::Status EnsureAppSpecialists(const kit::Context&) override { return {}; }
};

}  // namespace harness::handler
