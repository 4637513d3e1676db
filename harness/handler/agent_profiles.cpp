// Agent profile routes: the profiles themselves and the single bindings of
// their tools, skills and MCP servers.
#include "harness/handler/agent_profiles.h"

#include "harness/agentprofile/service.h"
#include "harness/handler/route.h"
#include "harness/view/view.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// Gives errors about a profile one common mapping, kRecord. The route tests expect 404 for an
// unknown profile and 400 for a refused binding; bodies that fail to decode go through kRefused
// instead.
void failAgentProfile(Exchange& ex, const kit::Error& err) {
  fail(ex, err, kRecord);
}

// Common ending of the lookup and binding routes: the service's result is either an error or the
// whole profile, so a client sees the new state of all bindings without a second request.
void respondAgentProfile(Exchange& ex, const kit::Result<persist::AgentProfile>& p) {
  if (!p) return failAgentProfile(ex, p.error());
  reply(ex, view::AgentProfile(*p));
}

// Builds the input shared by create and update. The field table fixes the accepted types, so a
// body such as {"name": 3} is refused before the service is called. Absent fields are not marked
// as absent in the result: a missing tool_names becomes an empty list and a missing enabled
// becomes false, which is why an update replaces the whole profile.
kit::Result<agentprofile::AgentProfileInput> agentProfileBody(const internal::httpx::Request& req) {
  auto body = decodeJSON(req, {{"name", Field::kString},
                               {"description", Field::kString},
                               {"capabilities", Field::kStrings},
                               {"model_id", Field::kString},
                               {"system_prompt", Field::kString},
                               {"enabled", Field::kBool},
                               {"tool_names", Field::kStrings},
                               {"skill_ids", Field::kStrings},
                               {"mcp_ids", Field::kStrings},
                               {"version", Field::kString}});
  if (!body) return kit::Fail(body.error());
  // The version is taken from the body in its own step because it can be refused on its own, even
  // when the types of all fields were right.
  auto version = internal::httpapi::Version(*body);
  if (!version) return kit::Fail(version.error());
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
  in.version = *version;
  return in;
}

}  // namespace

void AgentProfiles::ListAgentProfiles(Exchange& ex) {
  auto all = profiles_->List(ex.req.ctx);
  if (!all) return fail(ex, all.error(), kFailed);
  // Starts as an array so that a user with no profiles gets [] and not null.
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& p : *all) {
    // Profiles whose source is "system", such as the built-in specialists, are left out of the
    // list. Only this route filters them; the lookup by id passes on whatever the service returns.
    if (p.source == "system") continue;
    out.push_back(view::AgentProfile(p));
  }
  reply(ex, out);
}

void AgentProfiles::CreateAgentProfile(Exchange& ex) {
  auto in = agentProfileBody(ex.req);
  if (!in) return fail(ex, in.error(), kRefused);
  auto p = profiles_->Create(ex.req.ctx, *in);
  if (!p) return failAgentProfile(ex, p.error());
  reply(ex, view::AgentProfile(*p));
}

void AgentProfiles::GetAgentProfile(Exchange& ex) {
  respondAgentProfile(ex, profiles_->Get(ex.req.ctx, ex.req.Param("id")));
}

// Replaces the profile named in the path with the decoded body. Unlike the other routes, a failure
// goes to failSave, together with a way to read the profile as it stands now.
void AgentProfiles::UpdateAgentProfile(Exchange& ex) {
  auto in = agentProfileBody(ex.req);
  if (!in) return fail(ex, in.error(), kRefused);
  auto p = profiles_->Update(ex.req.ctx, ex.req.Param("id"), *in);
  if (!p) {
    // The callback captures by reference and uses ex and this handler object, so it is valid only
    // while this call is running and must not be kept for later. Its own read can fail as well,
    // for instance if the profile has been deleted meanwhile, and then it hands back that error.
    return failSave(ex, p.error(), kRecordSave, [&]() -> kit::Result<kit::OrderedJSON> {
      auto now = profiles_->Get(ex.req.ctx, ex.req.Param("id"));
      if (!now) return kit::Fail(now.error());
      return view::AgentProfile(*now);
    });
  }
  reply(ex, view::AgentProfile(*p));
}

// There is no profile left to show, so success is answered with a plain acknowledgement. Deleting
// the same id again is an error, which the route tests expect as 404.
void AgentProfiles::DeleteAgentProfile(Exchange& ex) {
  if (auto st = profiles_->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return failAgentProfile(ex, st.error());
  }
  ok(ex);
}

// Takes the complete new list under "names"; AddAgentProfileTool takes a single "name".
void AgentProfiles::SetAgentProfileTools(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"names", Field::kStrings}});
  if (!body) return fail(ex, body.error(), kRefused);
  respondAgentProfile(ex, profiles_->SetTools(ex.req.ctx, ex.req.Param("id"), Strs(*body, "names")));
}

void AgentProfiles::AddAgentProfileTool(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"name", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  respondAgentProfile(ex, profiles_->AddTool(ex.req.ctx, ex.req.Param("id"), Str(*body, "name")));
}

// The tool comes from the path, so no body is decoded and the service is the only source of
// errors.
void AgentProfiles::RemoveAgentProfileTool(Exchange& ex) {
  respondAgentProfile(ex, profiles_->RemoveTool(ex.req.ctx, ex.req.Param("id"), ex.req.Param("name")));
}

// Skills are bound by id, so the body key is "ids" where the tools route has "names".
void AgentProfiles::SetAgentProfileSkills(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"ids", Field::kStrings}});
  if (!body) return fail(ex, body.error(), kRefused);
  respondAgentProfile(ex, profiles_->SetSkills(ex.req.ctx, ex.req.Param("id"), Strs(*body, "ids")));
}

void AgentProfiles::AddAgentProfileSkill(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"id", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  respondAgentProfile(ex, profiles_->AddSkill(ex.req.ctx, ex.req.Param("id"), Str(*body, "id")));
}

void AgentProfiles::RemoveAgentProfileSkill(Exchange& ex) {
  // "skillId" must match the placeholder in the route table, since "id" already stands for the
  // profile.
  respondAgentProfile(ex,
                      profiles_->RemoveSkill(ex.req.ctx, ex.req.Param("id"), ex.req.Param("skillId")));
}

void AgentProfiles::SetAgentProfileMCP(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"ids", Field::kStrings}});
  if (!body) return fail(ex, body.error(), kRefused);
  respondAgentProfile(ex, profiles_->SetMCP(ex.req.ctx, ex.req.Param("id"), Strs(*body, "ids")));
}

void AgentProfiles::AddAgentProfileMCP(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"id", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  respondAgentProfile(ex, profiles_->AddMCP(ex.req.ctx, ex.req.Param("id"), Str(*body, "id")));
}

void AgentProfiles::RemoveAgentProfileMCP(Exchange& ex) {
  // As with skills, the path holds two ids: "id" is the profile and "mcpId" the server to unbind.
  respondAgentProfile(ex, profiles_->RemoveMCP(ex.req.ctx, ex.req.Param("id"), ex.req.Param("mcpId")));
}

internal::httpx::Routes AgentProfiles::Routes(std::shared_ptr<AgentProfiles> h) {
  using internal::httpx::Bind;
  // The placeholder names are the strings the handlers pass to Param, so :id, :name, :skillId and
  // :mcpId must be changed in both places together. The paths carry no prefix here; the route
  // tests reach them under /api.
  return {
      {"GET", "/agent-profiles", Bind(h, &AgentProfiles::ListAgentProfiles)},
      {"POST", "/agent-profiles", Bind(h, &AgentProfiles::CreateAgentProfile)},
      {"GET", "/agent-profiles/:id", Bind(h, &AgentProfiles::GetAgentProfile)},
      {"PUT", "/agent-profiles/:id", Bind(h, &AgentProfiles::UpdateAgentProfile)},
      {"DELETE", "/agent-profiles/:id", Bind(h, &AgentProfiles::DeleteAgentProfile)},
      {"PUT", "/agent-profiles/:id/tools", Bind(h, &AgentProfiles::SetAgentProfileTools)},
      {"POST", "/agent-profiles/:id/tools", Bind(h, &AgentProfiles::AddAgentProfileTool)},
      {"DELETE", "/agent-profiles/:id/tools/:name", Bind(h, &AgentProfiles::RemoveAgentProfileTool)},
      {"PUT", "/agent-profiles/:id/skills", Bind(h, &AgentProfiles::SetAgentProfileSkills)},
      {"POST", "/agent-profiles/:id/skills", Bind(h, &AgentProfiles::AddAgentProfileSkill)},
      {"DELETE", "/agent-profiles/:id/skills/:skillId", Bind(h, &AgentProfiles::RemoveAgentProfileSkill)},
      {"PUT", "/agent-profiles/:id/mcp", Bind(h, &AgentProfiles::SetAgentProfileMCP)},
      {"POST", "/agent-profiles/:id/mcp", Bind(h, &AgentProfiles::AddAgentProfileMCP)},
      {"DELETE", "/agent-profiles/:id/mcp/:mcpId", Bind(h, &AgentProfiles::RemoveAgentProfileMCP)},
  };
}

}  // namespace harness::handler
