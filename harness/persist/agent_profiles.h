// Agent profiles: the shapes in which sub-agents run. A list field is either
// present (possibly empty) or absent; writes need all four present, reads
// always give them present. Implementations are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::persist {

using StringList = std::optional<std::vector<std::string>>;

struct AgentProfile {
  std::string id;
  std::string name;  // unique
  std::string description;
  StringList capabilities;
  std::string model_id;  // "" runs with the parent's model
  std::string system_prompt;
  bool enabled = false;
  std::string source;  // "app" or "system"
  StringList tool_names;
  StringList skill_ids;
  StringList mcp_ids;
  kit::Time created_at;
  kit::Time updated_at;
};

class AgentProfileRepository {
 public:
  virtual ~AgentProfileRepository() = default;
  // Newest updated_at first.
  virtual kit::Result<std::vector<AgentProfile>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<AgentProfile> Get(const kit::Context& ctx, std::string_view id) = 0;
  // A taken name gives "agent profile name \"<name>\" already exists".
  virtual kit::Status Create(const kit::Context& ctx, const AgentProfile& p) = 0;
  virtual kit::Status Update(const kit::Context& ctx, const AgentProfile& p) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
};

}  // namespace harness::persist
