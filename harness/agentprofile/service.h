// Agent profiles: the specialist sub-agents the main agent can hand work
// to, their checks and list edits, the "# Agents" block of delegation
// targets, and the built-in specialists kept as profiles of source "system"
// (EnsureAppSpecialists). Every operation reads the store afresh; the
// collaborators are fixed at construction and the specialist catalogue is
// set once at start, so the Service is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/persist/agent_profiles.h"
#include "harness/persist/mcp.h"
#include "harness/persist/models.h"
#include "harness/persist/skills.h"
#include "harness/port/prompts.h"
#include "harness/port/tools.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/recordlocks.h"

namespace harness::agentprofile {

// The model settings' lookup of a model id; only success matters here.
class ModelLookup {
 public:
  virtual ~ModelLookup() = default;
  virtual kit::Result<persist::LLMModel> Get(const kit::Context& ctx, std::string_view model_id) = 0;
};

// The tool registry as far as profiles need it: the tool preferences.
using ToolCatalog = port::ToolCatalog;

struct AgentProfileInput {
  std::string name;
  std::string description;
  std::vector<std::string> capabilities;
  std::string model_id;
  std::string system_prompt;
  bool enabled = false;
  std::string source;  // "" lets the GIN_MODE rule decide
  std::vector<std::string> tool_names;
  std::vector<std::string> skill_ids;
  std::vector<std::string> mcp_ids;
  // On update, the profile's updated_at as the caller read it: a profile
  // changed since is not written over (kit/version.h). None: not checked.
  std::optional<kit::Time> version;
};

// One agent of the seed catalogue (its JSON keys in the comments).
struct CatalogAgent {
  std::string id;                         // "id" (not used here)
  std::string name;                       // "name"
  std::string group;                      // "group"
  std::string description;                // "description"
  std::vector<std::string> capabilities;  // "capabilities"
  std::string system_prompt;              // "system_prompt"
  std::string model_id;                   // "model_id"
  bool bind_subagent_mcp = false;         // "bind_subagent_mcp"
  std::vector<std::string> extra_tools;   // "extra_tools"
  std::string skill_name;                 // "skill_name"
  std::string skill_description;          // "skill_description"
  std::string skill_content;              // "skill_content"
  friend bool operator==(const CatalogAgent&, const CatalogAgent&) = default;
};

// One entry of the specialist catalogue.
struct SpecialistSpec {
  std::string Name;
  std::string Group;
  std::string Description;
  std::vector<std::string> Capabilities;
  std::string ModelID;
  std::string SystemPrompt;
  bool BindSubagentMCP = false;
  std::vector<std::string> ExtraTools;
  std::string SkillName, SkillDesc, SkillContent;
};

// The name of the context-summary specialist, run by the engine itself and
// never offered in the "# Agents" block.
inline constexpr char kContextSummaryAgent[] = "压缩上下文助理";

// What preset seeding needs of the service: the specialist table from the
// seed catalogue, then the stored profiles brought in line with it.
class SpecialistEnsuring {
 public:
  virtual ~SpecialistEnsuring() = default;
  virtual kit::Status UseCatalog(const std::vector<CatalogAgent>& agents) = 0;
  virtual kit::Status EnsureAppSpecialists(const kit::Context& ctx) = 0;
};

// The turn loop's agents section.
class Service : public port::PromptSource, public SpecialistEnsuring {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  kit::Result<std::vector<persist::AgentProfile>> List(const kit::Context& ctx);
  kit::Result<std::vector<persist::AgentProfile>> ListEnabled(const kit::Context& ctx);
  kit::Result<persist::AgentProfile> Get(const kit::Context& ctx, std::string_view id);
  kit::Result<persist::AgentProfile> GetByName(const kit::Context& ctx, std::string_view name);
  kit::Result<persist::AgentProfile> Create(const kit::Context& ctx, const AgentProfileInput& in);
  // Keeps id, source and creation time; everything else from in.
  kit::Result<persist::AgentProfile> Update(const kit::Context& ctx, std::string_view id,
                                            const AgentProfileInput& in);
  kit::Status Delete(const kit::Context& ctx, std::string_view id);

  kit::Result<persist::AgentProfile> SetTools(const kit::Context& ctx, std::string_view id,
                                              const std::vector<std::string>& names);
  kit::Result<persist::AgentProfile> SetSkills(const kit::Context& ctx, std::string_view id,
                                               const std::vector<std::string>& ids);
  kit::Result<persist::AgentProfile> SetMCP(const kit::Context& ctx, std::string_view id,
                                            const std::vector<std::string>& ids);
  kit::Result<persist::AgentProfile> AddTool(const kit::Context& ctx, std::string_view id, std::string_view name);
  kit::Result<persist::AgentProfile> AddSkill(const kit::Context& ctx, std::string_view id,
                                              std::string_view skill_id);
  kit::Result<persist::AgentProfile> AddMCP(const kit::Context& ctx, std::string_view id, std::string_view mcp_id);
  kit::Result<persist::AgentProfile> RemoveTool(const kit::Context& ctx, std::string_view id,
                                                std::string_view name);
  kit::Result<persist::AgentProfile> RemoveSkill(const kit::Context& ctx, std::string_view id,
                                                 std::string_view skill_id);
  kit::Result<persist::AgentProfile> RemoveMCP(const kit::Context& ctx, std::string_view id,
                                               std::string_view mcp_id);

  // The delegation targets, one line each; empty when there are none.
  kit::Result<std::string> Prompt(const kit::Context& ctx) override;

  // Replaces the specialist catalogue (an empty list brings back the
  // built-in table). An agent without name, description or system prompt
  // fails the call and keeps the catalogue.
  kit::Status UseCatalog(const std::vector<CatalogAgent>& agents) override;
  // Makes the stored system profiles follow the catalogue: creates the
  // missing specialists, refreshes texts, capabilities and model, deletes
  // the system profiles the catalogue does not name. All of it is one
  // transaction of the store: it reaches disk in one commit, and a failed
  // step leaves the store as it was.
  kit::Status EnsureAppSpecialists(const kit::Context& ctx) override;

 private:
  friend kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::AgentProfileRepository>,
                                                   std::shared_ptr<ModelLookup>,
                                                   std::shared_ptr<persist::SkillRepository>,
                                                   std::shared_ptr<persist::MCPRepository>,
                                                   std::shared_ptr<ToolCatalog>, std::shared_ptr<const kit::WallClock>);
  Service() = default;

  // The repositories an operation reads and writes: the service's own, or
  // those of one open transaction (EnsureAppSpecialists).
  using Stores = persist::AgentProfileTx;
  Stores own() const { return Stores{*repo_, *skills_, *mcps_}; }

  using Edit = std::function<kit::Status(const kit::Context&, persist::AgentProfile&)>;
  kit::Result<persist::AgentProfile> create(const kit::Context& ctx, const Stores& st, const AgentProfileInput& in);
  kit::Result<persist::AgentProfile> patchLists(const kit::Context& ctx, const Stores& st, std::string_view id,
                                                const Edit& edit);
  kit::Result<persist::AgentProfile> build(const kit::Context& ctx, const Stores& st, std::string_view id,
                                           const AgentProfileInput& in);
  kit::Status requireUniqueName(const kit::Context& ctx, persist::AgentProfileRepository& repo, std::string_view name,
                                std::string_view own_id);
  kit::Result<std::vector<std::string>> normalizeTools(const std::vector<std::string>& names) const;
  kit::Result<std::vector<std::string>> normalizeSkills(const kit::Context& ctx, persist::SkillRepository& skills,
                                                        const std::vector<std::string>& ids);
  kit::Result<std::vector<std::string>> normalizeMCP(const kit::Context& ctx, persist::MCPRepository& mcps,
                                                     const std::vector<std::string>& ids);

  std::vector<SpecialistSpec> effectiveCatalog() const;
  kit::Status ensureAppSpecialists(const kit::Context& ctx, const Stores& st);
  // Creates one specialist; false (and no error) when it was skipped.
  kit::Result<bool> createSpecialist(const kit::Context& ctx, const Stores& st, const SpecialistSpec& spec,
                                     std::vector<persist::AgentProfile>& known);
  kit::Result<std::vector<std::string>> bindableSubagentMCPIDs(const kit::Context& ctx, const Stores& st);
  kit::Result<std::string> upsertBuiltinSkill(const kit::Context& ctx, const Stores& st, const SpecialistSpec& spec);
  kit::Status applySystemCopy(const kit::Context& ctx, const Stores& st, persist::AgentProfile stored,
                              const SpecialistSpec& spec);
  kit::Status removeRetiredSystemAgents(const kit::Context& ctx, const Stores& st,
                                        const std::vector<persist::AgentProfile>& known,
                                        const std::vector<SpecialistSpec>& catalog);

  std::shared_ptr<persist::AgentProfileRepository> repo_;
  // The profiles' write locks, by id: list edits and updates read a
  // profile and write it back whole.
  kit::RecordLocks locks_;
  std::shared_ptr<ModelLookup> models_;
  std::shared_ptr<persist::SkillRepository> skills_;
  std::shared_ptr<persist::MCPRepository> mcps_;
  std::shared_ptr<ToolCatalog> tools_;

  mutable kit::Mutex catalog_mu_;  // guards catalog_
  std::vector<SpecialistSpec> catalog_ GUARDED_BY(catalog_mu_);
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the profiles
};

// Refuses the first missing dependency: "agent profile repository is
// required", "model lookup is required", "skill repository is required",
// "mcp repository is required", "tool catalog is required".
kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::AgentProfileRepository> repo,
                                          std::shared_ptr<ModelLookup> models,
                                          std::shared_ptr<persist::SkillRepository> skills,
                                          std::shared_ptr<persist::MCPRepository> mcps,
                                          std::shared_ptr<ToolCatalog> tools,
                                          std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

// The built-in table of the 21 specialists, from the embedded catalogue
// file that the seed catalogue shares.
std::vector<SpecialistSpec> appSpecialists();
// The agents of that file as catalogue agents.
kit::Result<std::vector<CatalogAgent>> ParseCatalogAgents(std::string_view json);
SpecialistSpec SpecFromAgent(const CatalogAgent& a);

// The detail of one line of the "# Agents" block.
std::string agentCatalogDetail(const persist::AgentProfile& p);

}  // namespace harness::agentprofile
