// The built-in specialists: the catalogue they come from and the refresh
// that makes the stored system profiles follow it.
#include <algorithm>
#include <utility>

#include "harness/agentprofile/service.h"
#include "kit/embed.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace harness::agentprofile {

namespace embedded {
// appSpecialists reads this list and uses the entry whose path is specialists.json, passing over
// other entries.
const std::vector<kit::EmbeddedFile>& EmbeddedFiles();
}  // namespace embedded

namespace {

// Added to the tools of a specialist with BindSubagentMCP set. appendNamedTools drops the names
// that the tool catalogue does not know.
constexpr const char* kMCPControlTools[] = {"ListMCP", "ConnectMCP", "ActivateMCP"};

// Logs a failure and returns the cause wrapped in the same words, so a caller can pass the result
// straight on. An empty name leaves the name out, which suits failures of a whole listing: "list
// agent profiles: cause" against "create app agent profile X: cause".
kit::Error loggedSpecialistError(const kit::Error& cause, std::string_view what, std::string_view name) {
  if (name.empty()) {
    kit::Log("{}: {}", what, cause);
    return kit::Wrap(cause, "{}", what);
  }
  kit::Log("{} {}: {}", what, name, cause);
  return kit::Wrap(cause, "{} {}", what, name);
}

// A missing key and a value of another type both read as an empty string, so a mistyped field is
// no parse error. UseCatalog later refuses an empty name, description or system_prompt.
std::string specialistStr(const kit::JSON& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Anything but an array gives an empty list, and elements that are not strings are passed over:
// ["a", 1, "b"] becomes a, b in that order.
std::vector<std::string> specialistStrs(const kit::JSON& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The list built so far without repeated names, then every further name
// the catalogue knows that is not in it yet.
std::vector<std::string> appendNamedTools(const std::vector<std::string>& base,
                                          const std::vector<std::string>& more, const ToolCatalog& tools) {
  // Only names from more are checked against the catalogue; those in base are taken as they are.
  // With base {A, A}, more {B, A, C} and C unknown, the result is {A, B}.
  std::vector<std::string> out;
  for (const auto& n : base) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  for (const auto& n : more) {
    if (tools.Has(n) && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

}  // namespace

// All or nothing: one element that is not an object fails the whole text, while odd field values
// inside an object fall back to empty ones.
kit::Result<std::vector<CatalogAgent>> ParseCatalogAgents(std::string_view json) {
  auto doc = kit::ParseJSON(json);
  if (!doc) return kit::Fail(doc.error());
  if (!doc->is_array()) return kit::Fail("catalog agents must be a JSON array");
  std::vector<CatalogAgent> out;
  for (const auto& j : *doc) {
    if (!j.is_object()) return kit::Fail("catalog agent must be a JSON object");
    CatalogAgent a;
    a.id = specialistStr(j, "id");
    a.name = specialistStr(j, "name");
    a.group = specialistStr(j, "group");
    a.description = specialistStr(j, "description");
    a.capabilities = specialistStrs(j, "capabilities");
    a.system_prompt = specialistStr(j, "system_prompt");
    a.model_id = specialistStr(j, "model_id");
    // Only a JSON true turns this on; a missing key, the number 1 or the string "true" leaves it
    // false.
    auto b = j.find("bind_subagent_mcp");
    a.bind_subagent_mcp = b != j.end() && b->is_boolean() && b->get<bool>();
    a.extra_tools = specialistStrs(j, "extra_tools");
    a.skill_name = specialistStr(j, "skill_name");
    a.skill_description = specialistStr(j, "skill_description");
    a.skill_content = specialistStr(j, "skill_content");
    out.push_back(std::move(a));
  }
  return out;
}

// The catalogue id is not carried over. From here on a specialist is known by its name, which the
// refresh uses to find the stored profile.
SpecialistSpec SpecFromAgent(const CatalogAgent& a) {
  SpecialistSpec s;
  s.Name = a.name;
  s.Group = a.group;
  s.Description = a.description;
  s.Capabilities = a.capabilities;
  s.ModelID = a.model_id;
  s.SystemPrompt = a.system_prompt;
  s.BindSubagentMCP = a.bind_subagent_mcp;
  s.ExtraTools = a.extra_tools;
  s.SkillName = a.skill_name;
  s.SkillDesc = a.skill_description;
  s.SkillContent = a.skill_content;
  return s;
}

// Parses the embedded text anew on each call and keeps the order of the file.
std::vector<SpecialistSpec> appSpecialists() {
  std::vector<SpecialistSpec> out;
  for (const auto& f : embedded::EmbeddedFiles()) {
    if (f.path != "specialists.json") continue;
    auto agents = ParseCatalogAgents(f.data);
    // The file is part of the program; a broken one is a build fault.
    if (!agents) kit::Fatal("built-in specialists: {}", agents.error());
    for (const auto& a : *agents) out.push_back(SpecFromAgent(a));
  }
  return out;
}

// Checks the whole list before swapping it in, so one incomplete agent leaves the earlier
// catalogue in force. An empty list is accepted and brings the built-in specialists back, because
// effectiveCatalog takes an empty catalog_ as none set. Stored profiles do not change until
// EnsureAppSpecialists runs.
kit::Status Service::UseCatalog(const std::vector<CatalogAgent>& agents) {
  std::vector<SpecialistSpec> next;
  next.reserve(agents.size());
  for (const auto& a : agents) {
    if (a.name.empty() || a.description.empty() || a.system_prompt.empty()) {
      return kit::Fail("catalog agent is missing name, description, or system_prompt");
    }
    next.push_back(SpecFromAgent(a));
  }
  kit::MutexLock lock(catalog_mu_);
  catalog_ = std::move(next);
  return {};
}

// Returns a copy, so the caller works on a fixed list even if UseCatalog swaps the catalogue
// meanwhile. The lock is released before the built-in text is parsed.
std::vector<SpecialistSpec> Service::effectiveCatalog() const {
  {
    kit::MutexLock lock(catalog_mu_);
    if (!catalog_.empty()) return catalog_;
  }
  return appSpecialists();
}

kit::Status Service::EnsureAppSpecialists(const kit::Context& ctx) {
  return repo_->Atomically(ctx, [&](const Stores& st) { return ensureAppSpecialists(ctx, st); });
}

// Runs inside the store's transaction: every read and write goes through st.
// Nothing here may ask the model lookup, which reads the same store: the
// specialists are created without a model id, and the model is bound after
// without a lookup.
kit::Status Service::ensureAppSpecialists(const kit::Context& ctx, const Stores& st) {
  auto listed = st.profiles.List(ctx);
  if (!listed) return kit::Fail(loggedSpecialistError(listed.error(), "list agent profiles", ""));
  std::vector<persist::AgentProfile> known = std::move(*listed);
  // One copy serves both the loop and the removal at the end. Two separate reads could differ, and
  // the removal might then delete what the loop had just created.
  const std::vector<SpecialistSpec> catalog = effectiveCatalog();
  for (const auto& spec : catalog) {
    // known also grows with each profile created below, so a name that stands twice in the
    // catalogue is found the second time and updated, not inserted again.
    auto found = std::find_if(known.begin(), known.end(), [&](const auto& p) { return p.name == spec.Name; });
    if (found != known.end()) {
      // A profile from another source that already holds the name stays untouched, and no system
      // profile is created beside it.
      if (found->source == "system") {
        if (auto s = applySystemCopy(ctx, st, *found, spec); !s) return s;
      }
      continue;
    }
    // Only an error ends the refresh. A false value means that the specialist was skipped for lack
    // of tools, and the loop goes on.
    if (auto made = createSpecialist(ctx, st, spec, known); !made) return kit::Fail(made.error());
  }
  return removeRetiredSystemAgents(ctx, st, known, catalog);
}

// Gathers tools, MCP servers and skill, creates the profile, then binds the model. Both checks
// that can skip a specialist come before the first write, so a skipped one leaves no skill behind.
kit::Result<bool> Service::createSpecialist(const kit::Context& ctx, const Stores& st, const SpecialistSpec& spec,
                                            std::vector<persist::AgentProfile>& known) {
  std::vector<std::string> tools;
  if (!spec.Group.empty()) {
    tools = tools_->NamesByGroup(spec.Group);
    if (tools.empty()) {
      kit::Log("skip app agent profile {}: app group {} has no tools", spec.Name, spec.Group);
      return false;
    }
  }
  if (spec.BindSubagentMCP) {
    tools = appendNamedTools(tools, std::vector<std::string>(std::begin(kMCPControlTools), std::end(kMCPControlTools)),
                             *tools_);
  }
  tools = appendNamedTools(tools, spec.ExtraTools, *tools_);
  // Applies to a specialist that names extra tools but no group: with ExtraTools {GetSkill} and
  // GetSkill unknown, nothing is left and it is skipped. One that asks for neither group nor extra
  // tools is still created, with an empty tool list.
  if (spec.Group.empty() && !spec.ExtraTools.empty() && tools.empty()) {
    kit::Log("skip app agent profile {}: no tools", spec.Name);
    return false;
  }
  std::vector<std::string> mcps;
  if (spec.BindSubagentMCP) {
    auto ids = bindableSubagentMCPIDs(ctx, st);
    if (!ids) return kit::Fail(ids.error());
    mcps = std::move(*ids);
  }
  std::vector<std::string> skills;
  if (!spec.SkillName.empty()) {
    auto id = upsertBuiltinSkill(ctx, st, spec);
    if (!id) return kit::Fail(id.error());
    skills.push_back(std::move(*id));
  }
  AgentProfileInput in;
  in.name = spec.Name;
  in.description = spec.Description;
  in.capabilities = spec.Capabilities;
  in.system_prompt = spec.SystemPrompt;
  in.enabled = true;
  in.source = "system";
  in.tool_names = std::move(tools);
  in.skill_ids = std::move(skills);
  in.mcp_ids = std::move(mcps);
  auto created = create(ctx, st, in);
  if (!created) return kit::Fail(loggedSpecialistError(created.error(), "create app agent profile", spec.Name));
  persist::AgentProfile stored = std::move(*created);
  if (!spec.ModelID.empty()) {
    auto bound = patchLists(ctx, st, stored.id, [&](const kit::Context&, persist::AgentProfile& p) -> kit::Status {
      p.model_id = spec.ModelID;
      return {};
    });
    if (!bound) return kit::Fail(loggedSpecialistError(bound.error(), "bind model to app agent profile", spec.Name));
    stored = std::move(*bound);
  }
  // Adding the finished row lets the caller's name search and the removal step see it without
  // listing the store again.
  known.push_back(std::move(stored));
  return true;
}

// Picks servers of scope "subagent" that are connected and have at least one enabled tool. The
// choice is made when the profile is created; applySystemCopy does not revise it afterwards.
kit::Result<std::vector<std::string>> Service::bindableSubagentMCPIDs(const kit::Context& ctx, const Stores& st) {
  auto all = st.mcp.List(ctx);
  if (!all) return kit::Fail(loggedSpecialistError(all.error(), "list mcp for agent profiles", ""));
  std::vector<std::string> out;
  for (const auto& m : *all) {
    if (m.scope != "subagent" || !m.connected) continue;
    bool any = std::any_of(m.tools.begin(), m.tools.end(), [](const auto& t) { return t.enabled; });
    if (any) out.push_back(m.id);
  }
  return out;
}

// A skill that already has this name is used whatever its text, scope or source, so changed
// catalogue text does not reach it. Only when no name matches is a new system skill stored.
kit::Result<std::string> Service::upsertBuiltinSkill(const kit::Context& ctx, const Stores& st,
                                                     const SpecialistSpec& spec) {
  auto all = st.skills.List(ctx);
  if (!all) return kit::Fail(loggedSpecialistError(all.error(), "list skills for builtin", spec.SkillName));
  for (const auto& s : *all) {
    if (s.name == spec.SkillName) return s.id;
  }
  persist::Skill s;
  s.id = kit::NewID();
  s.name = spec.SkillName;
  s.description = spec.SkillDesc;
  s.content = spec.SkillContent;
  s.scope = "subagent";
  s.enabled = true;
  s.source = "system";
  s.created_at = clock_->Now().UTC();
  s.updated_at = s.created_at;
  if (auto made = st.skills.Create(ctx, s); !made) {
    return kit::Fail(loggedSpecialistError(made.error(), "create builtin skill", spec.SkillName));
  }
  return s.id;
}

// Takes the profile by value, so the entry in known stays as it was listed. Description, prompt,
// model and capabilities follow the catalogue; the enabled flag and the tool, skill and MCP lists
// keep their stored values.
kit::Status Service::applySystemCopy(const kit::Context& ctx, const Stores& st, persist::AgentProfile stored,
                                     const SpecialistSpec& spec) {
  // Capabilities that were never stored count as an empty list, so they equal an empty list in the
  // spec and cause no write.
  const std::vector<std::string> caps = stored.capabilities.value_or(std::vector<std::string>{});
  // Without this early return each refresh would write every system profile and move its
  // updated_at.
  if (stored.description == spec.Description && stored.system_prompt == spec.SystemPrompt &&
      stored.model_id == spec.ModelID && caps == spec.Capabilities) {
    return {};
  }
  stored.description = spec.Description;
  stored.system_prompt = spec.SystemPrompt;
  // An empty ModelID in the spec clears whatever model the stored profile had.
  stored.model_id = spec.ModelID;
  stored.capabilities = spec.Capabilities;
  stored.updated_at = clock_->Now().UTC();
  if (auto done = st.profiles.Update(ctx, stored); !done) {
    return kit::Fail(loggedSpecialistError(done.error(), "sync system agent profile", spec.Name));
  }
  return {};
}

// Deletes system profiles whose name the catalogue no longer holds. The test is the catalogue, not
// whether tools exist: a specialist created earlier stays even if its tool group has since become
// empty. A failed delete is returned and so fails the whole refresh.
kit::Status Service::removeRetiredSystemAgents(const kit::Context& ctx, const Stores& st,
                                               const std::vector<persist::AgentProfile>& known,
                                               const std::vector<SpecialistSpec>& catalog) {
  for (const auto& p : known) {
    if (p.source != "system") continue;
    bool named = std::any_of(catalog.begin(), catalog.end(), [&](const auto& s) { return s.Name == p.name; });
    if (named) continue;
    if (auto done = st.profiles.Delete(ctx, p.id); !done) {
      return kit::Fail(loggedSpecialistError(done.error(), "delete retired system agent profile", p.name));
    }
  }
  return {};
}

}  // namespace harness::agentprofile
