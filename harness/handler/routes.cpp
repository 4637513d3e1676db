/*
 * Builds the table that ties an HTTP method and path pattern to a Handler method. It holds no
 * logic of its own: a request's values are read, checked and answered in the bound method, and
 * every row is bound to the one shared Handler passed in. Each pair of method and path appears
 * once, so a new action on an existing path is a new row with another method. The paths carry no
 * /api prefix. The image relay and the preview origin's address are not rows here;
 * RemoteImages::Routes and Previews::Routes list those.
 */
#include "harness/handler/handler.h"

namespace harness::handler {

using internal::httpx::Bind;
using internal::httpx::Routes;
using internal::httpx::Runs;

// The words after ":" and "*" are part of the contract with the handlers, which look their values
// up by that name, as the preview code does with Param("id") and Param("filepath"). Renaming one
// here without its handler breaks the lookup, though the table still compiles. A ":" name stands
// for one segment, while "*" takes the rest of the path: for /instances/7/preview/css/site.css, id
// is "7" and filepath covers css/site.css, slash included.
Routes APIRoutes(std::shared_ptr<Handler> h) {
  // A null handler gives an empty table, so no row is ever bound to a null object. The caller sees
  // no error, only an absence of routes.
  if (!h) return {};
  // Three fixed paths also fit a pattern of the same method: GET /instances/live fits
  // /instances/:id, GET /history/usage fits /history/:id, and PUT /tools/batch fits /tools/:name.
  // Each stands before the pattern it overlaps; keep new rows in that order, so that "live" is not
  // taken for an id if rows are tried from the top. POST /skills/import and /skills/:id/import do
  // not overlap, having two and three segments. Only /health fills the fourth field; the other
  // rows leave it at its default.
  return {
      // Service and local actions.
      {"GET", "/health", Bind(h, &Handler::Health), Runs::kOnReader},
      {"GET", "/me", Bind(h, &Handler::Me)},
      {"GET", "/environment", Bind(h, &Handler::Environment)},
      {"POST", "/local/open-url", Bind(h, &Handler::OpenLocalURL)},
      {"POST", "/workspace/pick", Bind(h, &Handler::PickWorkspace)},

      // Instances and their live events.
      {"POST", "/instances", Bind(h, &Handler::CreateInstance)},
      {"GET", "/instances", Bind(h, &Handler::ListInstances)},
      {"GET", "/instances/live", Bind(h, &Handler::Live)},
      {"GET", "/instances/:id", Bind(h, &Handler::GetInstance)},
      {"PATCH", "/instances/:id", Bind(h, &Handler::RenameInstance)},
      {"DELETE", "/instances/:id", Bind(h, &Handler::DeleteInstance)},
      {"POST", "/instances/:id/messages", Bind(h, &Handler::SendMessage)},
      {"PUT", "/instances/:id/color", Bind(h, &Handler::SetInstanceColor)},
      {"PUT", "/instances/:id/workspace", Bind(h, &Handler::SetInstanceWorkspace)},
      {"PUT", "/instances/:id/category", Bind(h, &Handler::SetInstanceCategory)},
      {"POST", "/instances/:id/cancel", Bind(h, &Handler::Cancel)},
      {"POST", "/instances/:id/approve", Bind(h, &Handler::Approve)},
      {"POST", "/instances/:id/answers", Bind(h, &Handler::Answer)},
      {"POST", "/instances/:id/uploads", Bind(h, &Handler::UploadChatFile)},
      {"GET", "/instances/:id/uploads/:fileId", Bind(h, &Handler::GetChatFile)},
      {"GET", "/instances/:id/preview/*filepath", Bind(h, &Handler::GetPreview)},

      // Previews.
      {"GET", "/previews", Bind(h, &Handler::ListPreviews)},
      {"GET", "/preview/script/:name", Bind(h, &Handler::GetPreviewScript)},

      // History.
      {"GET", "/history", Bind(h, &Handler::ListHistory)},
      {"DELETE", "/history", Bind(h, &Handler::DeleteHistory)},
      {"GET", "/history/usage", Bind(h, &Handler::HistoryTokenUsage)},
      {"GET", "/history/:id", Bind(h, &Handler::GetHistory)},
      {"PATCH", "/history/:id", Bind(h, &Handler::RenameHistory)},
      {"GET", "/history/:id/usage", Bind(h, &Handler::HistoryInstanceTokenUsage)},

      // Instance categories.
      {"GET", "/session-categories", Bind(h, &Handler::ListSessionCategories)},
      {"POST", "/session-categories", Bind(h, &Handler::CreateSessionCategory)},
      {"PATCH", "/session-categories/:id", Bind(h, &Handler::UpdateSessionCategory)},
      {"PUT", "/session-categories/:id/color", Bind(h, &Handler::SetSessionCategoryColor)},
      {"POST", "/session-categories/:id/move", Bind(h, &Handler::MoveSessionCategory)},
      {"DELETE", "/session-categories/:id", Bind(h, &Handler::DeleteSessionCategory)},

      // Model settings and custom models.
      {"GET", "/settings", Bind(h, &Handler::GetSettings)},
      {"PUT", "/settings", Bind(h, &Handler::SaveSettings)},
      {"GET", "/models", Bind(h, &Handler::ListModels)},
      {"POST", "/models", Bind(h, &Handler::CreateModel)},
      {"PUT", "/models/:id", Bind(h, &Handler::UpdateModel)},
      {"DELETE", "/models/:id", Bind(h, &Handler::DeleteModel)},

      // General settings and tools.
      {"GET", "/general", Bind(h, &Handler::GetGeneral)},
      {"PUT", "/general", Bind(h, &Handler::SaveGeneral)},
      {"GET", "/tools", Bind(h, &Handler::ListTools)},
      {"PUT", "/tools/batch", Bind(h, &Handler::UpdateToolsBatch)},
      {"PUT", "/tools/:name", Bind(h, &Handler::UpdateTool)},

      // Skills.
      {"GET", "/skills", Bind(h, &Handler::ListSkills)},
      {"POST", "/skills", Bind(h, &Handler::CreateSkill)},
      {"POST", "/skills/import", Bind(h, &Handler::ImportSkill)},
      {"GET", "/skills/:id", Bind(h, &Handler::GetSkill)},
      {"PUT", "/skills/:id", Bind(h, &Handler::UpdateSkill)},
      {"POST", "/skills/:id/import", Bind(h, &Handler::ReplaceSkillZip)},
      {"DELETE", "/skills/:id", Bind(h, &Handler::DeleteSkill)},

      // Experiences and rules.
      {"GET", "/experiences", Bind(h, &Handler::ListExperiences)},
      {"POST", "/experiences", Bind(h, &Handler::CreateExperience)},
      {"GET", "/experiences/:id", Bind(h, &Handler::GetExperience)},
      {"PUT", "/experiences/:id", Bind(h, &Handler::UpdateExperience)},
      {"DELETE", "/experiences/:id", Bind(h, &Handler::DeleteExperience)},
      {"GET", "/rules", Bind(h, &Handler::ListRules)},
      {"POST", "/rules", Bind(h, &Handler::CreateRule)},
      {"GET", "/rules/:id", Bind(h, &Handler::GetRule)},
      {"PUT", "/rules/:id", Bind(h, &Handler::UpdateRule)},
      {"DELETE", "/rules/:id", Bind(h, &Handler::DeleteRule)},

      // Agent profiles.
      {"GET", "/agent-profiles", Bind(h, &Handler::ListAgentProfiles)},
      {"POST", "/agent-profiles", Bind(h, &Handler::CreateAgentProfile)},
      {"GET", "/agent-profiles/:id", Bind(h, &Handler::GetAgentProfile)},
      {"PUT", "/agent-profiles/:id", Bind(h, &Handler::UpdateAgentProfile)},
      {"DELETE", "/agent-profiles/:id", Bind(h, &Handler::DeleteAgentProfile)},
      {"PUT", "/agent-profiles/:id/tools", Bind(h, &Handler::SetAgentProfileTools)},
      {"POST", "/agent-profiles/:id/tools", Bind(h, &Handler::AddAgentProfileTool)},
      {"DELETE", "/agent-profiles/:id/tools/:name", Bind(h, &Handler::RemoveAgentProfileTool)},
      {"PUT", "/agent-profiles/:id/skills", Bind(h, &Handler::SetAgentProfileSkills)},
      {"POST", "/agent-profiles/:id/skills", Bind(h, &Handler::AddAgentProfileSkill)},
      {"DELETE", "/agent-profiles/:id/skills/:skillId", Bind(h, &Handler::RemoveAgentProfileSkill)},
      {"PUT", "/agent-profiles/:id/mcp", Bind(h, &Handler::SetAgentProfileMCP)},
      {"POST", "/agent-profiles/:id/mcp", Bind(h, &Handler::AddAgentProfileMCP)},
      {"DELETE", "/agent-profiles/:id/mcp/:mcpId", Bind(h, &Handler::RemoveAgentProfileMCP)},
      // Scheduled tasks.
      {"GET", "/scheduled-tasks", Bind(h, &Handler::ListScheduledTasks)},
      {"POST", "/scheduled-tasks", Bind(h, &Handler::CreateScheduledTask)},
      {"GET", "/scheduled-tasks/:id", Bind(h, &Handler::GetScheduledTask)},
      {"PUT", "/scheduled-tasks/:id", Bind(h, &Handler::UpdateScheduledTask)},
      {"DELETE", "/scheduled-tasks/:id", Bind(h, &Handler::DeleteScheduledTask)},
      // MCP servers.
      {"GET", "/mcp", Bind(h, &Handler::ListMCP)},
      {"POST", "/mcp", Bind(h, &Handler::CreateMCP)},
      {"PUT", "/mcp/:id/scope", Bind(h, &Handler::SetMCPScope)},
      {"PUT", "/mcp/:id", Bind(h, &Handler::UpdateMCP)},
      {"DELETE", "/mcp/:id", Bind(h, &Handler::DeleteMCP)},
  };
}

}  // namespace harness::handler
