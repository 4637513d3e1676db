// The JSON views of the agent's stored records, written once for the routes
// and the agent tools that show them in the same shape, keys in their fixed
// order and times in the stored form. A tool that shows the model another
// shape keeps its own. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "harness/persist/agent_profiles.h"
#include "harness/persist/experiences.h"
#include "harness/persist/history.h"
#include "harness/persist/mcp.h"
#include "harness/persist/models.h"
#include "harness/persist/previews.h"
#include "harness/persist/rules.h"
#include "harness/persist/skills.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/listing.h"

namespace harness::view {

kit::OrderedJSON Experience(const persist::Experience& e);
kit::OrderedJSON Rule(const persist::Rule& r);
kit::OrderedJSON AgentProfile(const persist::AgentProfile& p);
kit::OrderedJSON SessionCategory(const persist::SessionCategory& c);
kit::OrderedJSON PreviewItem(const persist::PreviewItem& p);

// A model with its key masked and its extra body as an object; a stored
// extra body that does not read fails the view.
kit::Result<kit::OrderedJSON> Model(const persist::LLMModel& m);
kit::Result<kit::OrderedJSON> Models(const std::vector<persist::LLMModel>& models);

// A stored instance as the history lists it; blank tool names are left out.
kit::OrderedJSON HistorySession(const persist::HistorySession& s);
// A record without its reasoning text.
kit::OrderedJSON HistoryRecord(const persist::HistoryRecord& r);

// A skill with the files of its folder; refused, when set, says why the
// folder could not be read.
kit::OrderedJSON Skill(const persist::Skill& s, const std::vector<std::string>& files,
                       const std::optional<kit::Refusal>& refused);

// An MCP server with its secrets masked, whether it is connected, and its
// tools; a blank scope is shown as the global one.
struct MCPTool {
  std::string name;
  std::string description;
  bool enabled = false;
};
kit::OrderedJSON MCPServer(const persist::MCPServer& s, bool connected, const std::vector<MCPTool>& tools);

}  // namespace harness::view
