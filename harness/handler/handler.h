// The agent HTTP API: one Handler whose methods answer the agent routes
// under /api, plus the helpers every route uses to read JSON bodies and to
// answer errors. The Handler holds references only; its fields are fixed
// before serving starts, so its methods run on many request threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/handler/capabilities.h"
#include "internal/httpapi/decode.h"
#include "internal/httpapi/reply.h"
#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"
#include "kit/error.h"
#include "kit/json.h"

namespace internal::envinfo {
class Service;
}
namespace harness::runtime {
class Runtime;
}
namespace harness::eventbus {
class Bus;
}
namespace harness::settings {
class Service;
}
namespace harness::general {
class Service;
}
namespace harness::tool {
class Service;
}
namespace harness::history {
class Service;
}
namespace harness::chatfile {
class Service;
}
namespace harness::preview {
class Store;
}
namespace harness::persist {
class PreviewRepository;
}

namespace harness::handler {

// The services a Handler answers from. Each one is required.
struct Deps {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<eventbus::Bus> bus;
  std::shared_ptr<settings::Service> settings;
  std::shared_ptr<general::Service> general;
  std::shared_ptr<SkillService> skills;
  std::shared_ptr<ExperienceService> experiences;
  std::shared_ptr<RuleService> rules;
  std::shared_ptr<ScheduledTaskService> scheduled;
  std::shared_ptr<MCPManager> mcps;
  std::shared_ptr<tool::Service> tools;
  std::shared_ptr<history::Service> history;
  std::shared_ptr<internal::envinfo::Service> env;
  std::shared_ptr<AgentProfileService> agent_profiles;
  std::shared_ptr<chatfile::Service> chat_files;
};

class Handler {
 public:
  // The members of deps are checked in their declared order and the first
  // missing one is named in the error.
  static kit::Result<std::shared_ptr<Handler>> New(Deps deps);

  // Attaches the preview file store and its catalog; called once, before
  // serving starts.
  kit::Status SetPreview(std::shared_ptr<preview::Store> store, std::shared_ptr<persist::PreviewRepository> items);

  // Service and local actions.
  void Health(internal::httpx::Exchange& ex);                // GET /health
  void Environment(internal::httpx::Exchange& ex);           // GET /environment
  void Me(internal::httpx::Exchange& ex);                    // GET /me
  void OpenLocalURL(internal::httpx::Exchange& ex);          // POST /local/open-url
  void PickWorkspace(internal::httpx::Exchange& ex);         // POST /workspace/pick

  // Instances (instances.cpp).
  void CreateInstance(internal::httpx::Exchange& ex);        // POST /instances
  void ListInstances(internal::httpx::Exchange& ex);         // GET /instances
  void GetInstance(internal::httpx::Exchange& ex);           // GET /instances/:id
  void RenameInstance(internal::httpx::Exchange& ex);        // PATCH /instances/:id
  void DeleteInstance(internal::httpx::Exchange& ex);        // DELETE /instances/:id
  void SendMessage(internal::httpx::Exchange& ex);           // POST /instances/:id/messages
  void SetInstanceColor(internal::httpx::Exchange& ex);      // PUT /instances/:id/color
  void SetInstanceWorkspace(internal::httpx::Exchange& ex);  // PUT /instances/:id/workspace
  void Cancel(internal::httpx::Exchange& ex);                // POST /instances/:id/cancel
  void Approve(internal::httpx::Exchange& ex);               // POST /instances/:id/approve
  void Answer(internal::httpx::Exchange& ex);                // POST /instances/:id/answers

  // Live events (live.cpp).
  void Live(internal::httpx::Exchange& ex);  // GET /instances/live

  // Chat attachments (chatfile.cpp).
  void UploadChatFile(internal::httpx::Exchange& ex);  // POST /instances/:id/uploads
  void GetChatFile(internal::httpx::Exchange& ex);     // GET /instances/:id/uploads/:fileId

  // History (history.cpp).
  void ListHistory(internal::httpx::Exchange& ex);                // GET /history
  void GetHistory(internal::httpx::Exchange& ex);                 // GET /history/:id
  void HistoryTokenUsage(internal::httpx::Exchange& ex);          // GET /history/usage
  void HistoryInstanceTokenUsage(internal::httpx::Exchange& ex);  // GET /history/:id/usage
  void DeleteHistory(internal::httpx::Exchange& ex);              // DELETE /history
  void RenameHistory(internal::httpx::Exchange& ex);              // PATCH /history/:id

  // Previews (preview.cpp).
  void ListPreviews(internal::httpx::Exchange& ex);      // GET /previews
  void GetPreviewScript(internal::httpx::Exchange& ex);  // GET /preview/script/:name
  void GetPreview(internal::httpx::Exchange& ex);        // GET /instances/:id/preview/*filepath

  // Instance categories (session_category.cpp).
  void ListSessionCategories(internal::httpx::Exchange& ex);    // GET /session-categories
  void CreateSessionCategory(internal::httpx::Exchange& ex);    // POST /session-categories
  void UpdateSessionCategory(internal::httpx::Exchange& ex);    // PATCH /session-categories/:id
  void SetSessionCategoryColor(internal::httpx::Exchange& ex);  // PUT /session-categories/:id/color
  void MoveSessionCategory(internal::httpx::Exchange& ex);      // POST /session-categories/:id/move
  void DeleteSessionCategory(internal::httpx::Exchange& ex);    // DELETE /session-categories/:id
  void SetInstanceCategory(internal::httpx::Exchange& ex);      // PUT /instances/:id/category

  // Model settings and custom models (models.cpp).
  void GetSettings(internal::httpx::Exchange& ex);   // GET /settings
  void SaveSettings(internal::httpx::Exchange& ex);  // PUT /settings
  void ListModels(internal::httpx::Exchange& ex);    // GET /models
  void CreateModel(internal::httpx::Exchange& ex);   // POST /models
  void UpdateModel(internal::httpx::Exchange& ex);   // PUT /models/:id
  void DeleteModel(internal::httpx::Exchange& ex);   // DELETE /models/:id

  // General settings (general.cpp).
  void GetGeneral(internal::httpx::Exchange& ex);   // GET /general
  void SaveGeneral(internal::httpx::Exchange& ex);  // PUT /general

  // Tools (tools.cpp).
  void ListTools(internal::httpx::Exchange& ex);         // GET /tools
  void UpdateToolsBatch(internal::httpx::Exchange& ex);  // PUT /tools/batch
  void UpdateTool(internal::httpx::Exchange& ex);        // PUT /tools/:name

  // Skills (skills.cpp).
  void ListSkills(internal::httpx::Exchange& ex);       // GET /skills
  void CreateSkill(internal::httpx::Exchange& ex);      // POST /skills
  void ImportSkill(internal::httpx::Exchange& ex);      // POST /skills/import
  void GetSkill(internal::httpx::Exchange& ex);         // GET /skills/:id
  void UpdateSkill(internal::httpx::Exchange& ex);      // PUT /skills/:id
  void ReplaceSkillZip(internal::httpx::Exchange& ex);  // POST /skills/:id/import
  void DeleteSkill(internal::httpx::Exchange& ex);      // DELETE /skills/:id

  // Experiences and rules (experiences.cpp).
  void ListExperiences(internal::httpx::Exchange& ex);   // GET /experiences
  void CreateExperience(internal::httpx::Exchange& ex);  // POST /experiences
  void GetExperience(internal::httpx::Exchange& ex);     // GET /experiences/:id
  void UpdateExperience(internal::httpx::Exchange& ex);  // PUT /experiences/:id
  void DeleteExperience(internal::httpx::Exchange& ex);  // DELETE /experiences/:id
  void ListRules(internal::httpx::Exchange& ex);         // GET /rules
  void CreateRule(internal::httpx::Exchange& ex);        // POST /rules
  void GetRule(internal::httpx::Exchange& ex);           // GET /rules/:id
  void UpdateRule(internal::httpx::Exchange& ex);        // PUT /rules/:id
  void DeleteRule(internal::httpx::Exchange& ex);        // DELETE /rules/:id

  // Agent profiles (agent_profiles.cpp).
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
  // Scheduled tasks (scheduled_tasks.cpp).
  void ListScheduledTasks(internal::httpx::Exchange& ex);   // GET /scheduled-tasks
  void CreateScheduledTask(internal::httpx::Exchange& ex);  // POST /scheduled-tasks
  void GetScheduledTask(internal::httpx::Exchange& ex);     // GET /scheduled-tasks/:id
  void UpdateScheduledTask(internal::httpx::Exchange& ex);  // PUT /scheduled-tasks/:id
  void DeleteScheduledTask(internal::httpx::Exchange& ex);  // DELETE /scheduled-tasks/:id
  // MCP servers (mcp.cpp).
  void ListMCP(internal::httpx::Exchange& ex);      // GET /mcp
  void CreateMCP(internal::httpx::Exchange& ex);    // POST /mcp
  void SetMCPScope(internal::httpx::Exchange& ex);  // PUT /mcp/:id/scope
  void UpdateMCP(internal::httpx::Exchange& ex);    // PUT /mcp/:id
  void DeleteMCP(internal::httpx::Exchange& ex);    // DELETE /mcp/:id

 private:
  Handler() = default;

  // The shared steps of ImportSkill and ReplaceSkillZip.
  void importSkillZip(internal::httpx::Exchange& ex, std::string_view id);

  std::chrono::steady_clock::time_point started_at_;
  Deps deps_;
  std::shared_ptr<preview::Store> preview_;
  std::shared_ptr<persist::PreviewRepository> preview_items_;
};

// The body readers and replies shared with the workspace handler.
using internal::httpapi::decodeJSON;
using internal::httpapi::fail;
using internal::httpapi::Field;
using internal::httpapi::FieldSpec;
using internal::httpapi::Flag;
using internal::httpapi::Int;
using internal::httpapi::Num;
using internal::httpapi::ok;
using internal::httpapi::Present;
using internal::httpapi::ReadFirstJSON;
using internal::httpapi::reply;
using internal::httpapi::Str;
using internal::httpapi::StrMap;
using internal::httpapi::Strs;

// The user name shown for an account: the display name, else the account
// name, with a leading "DOMAIN\" dropped. Empty when both are empty.
std::string DisplayUserName(std::string_view display_name, std::string_view account_name);

// The answer to a path that no route matches.
void NotFound(internal::httpx::Exchange& ex);

// The routes under /api that this handler answers, bound to h; none for
// a null h.
internal::httpx::Routes APIRoutes(std::shared_ptr<Handler> h);

}  // namespace harness::handler
