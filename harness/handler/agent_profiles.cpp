// Agent profile routes: the profiles themselves and the single bindings of
// their tools, skills and MCP servers.
#include "harness/handler/errors.h"
#include "harness/handler/handler.h"
#include "harness/persist/errors.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

constexpr ErrorStatus kAgentProfileErrors[] = {{&persist::ErrAgentProfileNotFound, 404}};

kit::OrderedJSON agentProfileJSON(const persist::AgentProfile& p) {
  auto list = [](const persist::StringList& l) { return l ? *l : std::vector<std::string>{}; };
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["description"] = p.description;
  j["capabilities"] = list(p.capabilities);
  j["model_id"] = p.model_id;
  j["system_prompt"] = p.system_prompt;
  j["enabled"] = p.enabled;
  j["source"] = p.source;
  j["tool_names"] = list(p.tool_names);
  j["skill_ids"] = list(p.skill_ids);
  j["mcp_ids"] = list(p.mcp_ids);
  j["created_at"] = kit::FormatStored(p.created_at);
  j["updated_at"] = kit::FormatStored(p.updated_at);
  return j;
}

void failAgentProfile(Exchange& ex, const kit::Error& err) {
  fail(ex, Lookup(err, kAgentProfileErrors, 400), err);
}

void respondAgentProfile(Exchange& ex, const kit::Result<persist::AgentProfile>& p) {
  if (!p) return failAgentProfile(ex, p.error());
  reply(ex, agentProfileJSON(*p));
}

kit::Result<agentprofile::AgentProfileInput> agentProfileBody(const internal::httpx::Request& req) {
  auto body = decodeJSON(req, {{"name", Field::kString},
                               {"description", Field::kString},
                               {"capabilities", Field::kStrings},
                               {"model_id", Field::kString},
                               {"system_prompt", Field::kString},
                               {"enabled", Field::kBool},
                               {"tool_names", Field::kStrings},
                               {"skill_ids", Field::kStrings},
                               {"mcp_ids", Field::kStrings}});
  if (!body) return kit::Fail(body.error());
  agentprofile::AgentProfileInput in;
  in.name = Str(*body, "name");
  in.description = Str(*body, "description");
  in.capabilities = Strs(*body, "capabilities");
  in.model_id = Str(*body, "model_id");
  in.system_prompt = Str(*body, "system_prompt");
  in.enabled = Flag(*body, "enabled");
  in.tool_names = Strs(*body, "tool_names");
  in.skill_ids = Strs(*body, "skill_ids");
  in.mcp_ids = Strs(*body, "mcp_ids");
  return in;
}

}  // namespace

void Handler::ListAgentProfiles(Exchange& ex) {
  auto all = deps_.agent_profiles->List(ex.req.ctx);
  if (!all) return fail(ex, 500, all.error());
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& p : *all) {
    if (p.source == "system") continue;
    out.push_back(agentProfileJSON(p));
  }
  reply(ex, out);
}

void Handler::CreateAgentProfile(Exchange& ex) {
  auto in = agentProfileBody(ex.req);
  if (!in) return fail(ex, 400, in.error());
  auto p = deps_.agent_profiles->Create(ex.req.ctx, *in);
  if (!p) return failAgentProfile(ex, p.error());
  reply(ex, agentProfileJSON(*p));
}

void Handler::GetAgentProfile(Exchange& ex) {
  respondAgentProfile(ex, deps_.agent_profiles->Get(ex.req.ctx, ex.req.Param("id")));
}

void Handler::UpdateAgentProfile(Exchange& ex) {
  auto in = agentProfileBody(ex.req);
  if (!in) return fail(ex, 400, in.error());
  respondAgentProfile(ex, deps_.agent_profiles->Update(ex.req.ctx, ex.req.Param("id"), *in));
}

void Handler::DeleteAgentProfile(Exchange& ex) {
  if (auto st = deps_.agent_profiles->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return failAgentProfile(ex, st.error());
  }
  ok(ex);
}

void Handler::SetAgentProfileTools(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"names", Field::kStrings}});
  if (!body) return fail(ex, 400, body.error());
  respondAgentProfile(ex, deps_.agent_profiles->SetTools(ex.req.ctx, ex.req.Param("id"), Strs(*body, "names")));
}

void Handler::AddAgentProfileTool(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"name", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  respondAgentProfile(ex, deps_.agent_profiles->AddTool(ex.req.ctx, ex.req.Param("id"), Str(*body, "name")));
}

void Handler::RemoveAgentProfileTool(Exchange& ex) {
  respondAgentProfile(ex, deps_.agent_profiles->RemoveTool(ex.req.ctx, ex.req.Param("id"), ex.req.Param("name")));
}

void Handler::SetAgentProfileSkills(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"ids", Field::kStrings}});
  if (!body) return fail(ex, 400, body.error());
  respondAgentProfile(ex, deps_.agent_profiles->SetSkills(ex.req.ctx, ex.req.Param("id"), Strs(*body, "ids")));
}

void Handler::AddAgentProfileSkill(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"id", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  respondAgentProfile(ex, deps_.agent_profiles->AddSkill(ex.req.ctx, ex.req.Param("id"), Str(*body, "id")));
}

void Handler::RemoveAgentProfileSkill(Exchange& ex) {
  respondAgentProfile(ex,
                      deps_.agent_profiles->RemoveSkill(ex.req.ctx, ex.req.Param("id"), ex.req.Param("skillId")));
}

void Handler::SetAgentProfileMCP(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"ids", Field::kStrings}});
  if (!body) return fail(ex, 400, body.error());
  respondAgentProfile(ex, deps_.agent_profiles->SetMCP(ex.req.ctx, ex.req.Param("id"), Strs(*body, "ids")));
}

void Handler::AddAgentProfileMCP(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"id", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  respondAgentProfile(ex, deps_.agent_profiles->AddMCP(ex.req.ctx, ex.req.Param("id"), Str(*body, "id")));
}

void Handler::RemoveAgentProfileMCP(Exchange& ex) {
  respondAgentProfile(ex, deps_.agent_profiles->RemoveMCP(ex.req.ctx, ex.req.Param("id"), ex.req.Param("mcpId")));
}

}  // namespace harness::handler
