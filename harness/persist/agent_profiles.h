// Agent profiles: the shapes in which sub-agents run. A list field is either
// present (possibly empty) or absent; writes need all four present, reads
// always give them present. Implementations are thread-safe.
#pragma once

#include <functional>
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

class AgentProfileRepository;
class MCPRepository;
class RuleRepository;
class SkillRepository;

// The repositories of one open transaction of the agent store (see
// AgentProfileRepository::Atomically). They are valid only inside the call
// that hands them out.
struct AgentProfileTx {
  AgentProfileRepository& profiles;
  SkillRepository& skills;
  MCPRepository& mcp;
  // The rules of the transaction; set by Atomically only (the profile
  // service's own stores have none).
  RuleRepository* rules = nullptr;
};

class AgentProfileRepository {
 public:
  virtual ~AgentProfileRepository() = default;
  // Newest updated_at first.
  virtual kit::Result<std::vector<AgentProfile>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<AgentProfile> Get(const kit::Context& ctx, std::string_view id) = 0;
  // The id of the profile named name, found through the name's index; none
  // when no profile has that name.
  virtual kit::Result<std::optional<std::string>> IDByName(const kit::Context& ctx, std::string_view name) = 0;
  // A taken name gives "agent profile name \"<name>\" already exists".
  virtual kit::Status Create(const kit::Context& ctx, const AgentProfile& p) = 0;
  virtual kit::Status Update(const kit::Context& ctx, const AgentProfile& p) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  // Runs fn in one transaction of the store, with the profiles, skills, MCP
  // servers and rules of that transaction: what fn writes through them reaches
  // disk in one commit when fn succeeds, and none of it stays when fn (or
  // the commit) fails; fn's error is returned as it is. The store's other
  // repositories wait until the call ends, so fn must use only the ones it
  // is given. Called on a repository fn was given, it runs fn in the same
  // transaction.
  virtual kit::Status Atomically(const kit::Context& ctx,
                                 const std::function<kit::Status(const AgentProfileTx&)>& fn) = 0;
};

}  // namespace harness::persist
