// The agent profile routes: the profiles themselves and the single bindings
// of their tools, skills and MCP servers.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <memory>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::agentprofile {
class Service;
}

namespace harness::handler {

class AgentProfiles {
 public:
  explicit AgentProfiles(std::shared_ptr<agentprofile::Service> profiles) : profiles_(std::move(profiles)) {}

  void ListAgentProfiles(internal::httpx::Exchange& ex);        // GET /agent-profiles
  void CreateAgentProfile(internal::httpx::Exchange& ex);       // POST /agent-profiles
  void GetAgentProfile(internal::httpx::Exchange& ex);          // GET /agent-profiles/:id
  void UpdateAgentProfile(internal::httpx::Exchange& ex);       // PUT /agent-profiles/:id
  void DeleteAgentProfile(internal::httpx::Exchange& ex);       // DELETE /agent-profiles/:id
  void SetAgentProfileTools(internal::httpx::Exchange& ex);     // PUT /agent-profiles/:id/tools
  void AddAgentProfileTool(internal::httpx::Exchange& ex);      // POST /agent-profiles/:id/tools
  void RemoveAgentProfileTool(internal::httpx::Exchange& ex);   // DELETE /agent-profiles/:id/tools/:name
  void SetAgentProfileSkills(internal::httpx::Exchange& ex);    // PUT /agent-profiles/:id/skills
  void AddAgentProfileSkill(internal::httpx::Exchange& ex);     // POST /agent-profiles/:id/skills
  void RemoveAgentProfileSkill(internal::httpx::Exchange& ex);  // DELETE /agent-profiles/:id/skills/:skillId
  void SetAgentProfileMCP(internal::httpx::Exchange& ex);       // PUT /agent-profiles/:id/mcp
  void AddAgentProfileMCP(internal::httpx::Exchange& ex);       // POST /agent-profiles/:id/mcp
  void RemoveAgentProfileMCP(internal::httpx::Exchange& ex);    // DELETE /agent-profiles/:id/mcp/:mcpId

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<AgentProfiles> h);

 private:
  const std::shared_ptr<agentprofile::Service> profiles_;
};

}  // namespace harness::handler
