/*
 * Brings the stored rules, skills and agents into line with the published presets. Sync checks its
 * collaborators, takes one timestamp, applies the tools, then opens a transaction in which
 * syncRules, syncSkills and syncAgents run in that order. Each of the three follows one path: list
 * the stored items once, check the cloud list, retire what no cloud item matches, then update or
 * create item by item. Agents come last because their cloud skill ids are translated through skill
 * names to the ids of skills stored by then. The first failure is returned through the
 * transaction's callback and ends the sync.
 */
#include "internal/clientpreset/clientpreset.h"

#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace internal::clientpreset {

namespace {

constexpr std::string_view kSystem = "system";

// A failure logged with %v and returned with the cause kept.
template <typename... A>
kit::Error logged(const kit::Error& cause, fmt::format_string<A...> f, A&&... args) {
  // The logged line and the returned error carry the same text, the formatted words followed by
  // the cause, so a log entry can be matched to what the caller received.
  kit::Error err = kit::Wrap(cause, f, std::forward<A>(args)...);
  kit::LogLine(err.message());
  return err;
}

// Looks at items of every source. The reject helpers rely on their callers for the word "local":
// they are reached when matchSystem found no system item of that name, or when localNameTaken has
// already found one of the user's, so a hit is a local item.
template <typename T>
bool nameTaken(const std::vector<T>& items, std::string_view name) {
  for (const auto& item : items) {
    if (item.name == name) return true;
  }
  return false;
}

// The stored system item a cloud item updates: the one with its id (the
// cloud may have renamed it), else the one with its name (an item seeded
// under an id of its own).
template <typename T>
const T* matchSystem(const std::vector<T>& stored, std::string_view id, std::string_view name) {
  // The id pass must finish before names are tried. With cloud-x stored as B and cloud-r stored as
  // A, a cloud item cloud-r now named B must find cloud-r; a single pass testing both would stop
  // at cloud-x. The pointer returned points into the caller's vector.
  for (const auto& item : stored) {
    if (item.source == kSystem && item.id == id) return &item;
  }
  for (const auto& item : stored) {
    if (item.source == kSystem && item.name == name) return &item;
  }
  return nullptr;
}

// Whether an item that is not the system's holds the name.
template <typename T>
bool localNameTaken(const std::vector<T>& stored, std::string_view name) {
  // The rename path needs this narrower test. The stored list is a snapshot that still holds
  // system items retired moments ago, and nameTaken would refuse a rename onto one of their names.
  for (const auto& item : stored) {
    if (item.source != kSystem && item.name == name) return true;
  }
  return false;
}

// Deletes the system items that no cloud item matches, before any is
// written, so that a cloud item may take the name of one retired.
template <typename T, typename P, typename Del>
kit::Status retireUnmatched(const std::vector<T>& stored, const std::vector<P>& cloud, std::string_view kind,
                            Del&& del) {
  std::set<std::string, std::less<>> kept;
  // Collects stored ids, not cloud ids, since a match by name can have an id of its own: cloud-a
  // matching seed.rule.a by name keeps seed.rule.a. With an empty cloud list nothing is kept, and
  // every system item is deleted.
  for (const auto& c : cloud) {
    if (const T* m = matchSystem(stored, c.ID, c.Name)) kept.insert(m->id);
  }
  for (const auto& item : stored) {
    if (item.source != kSystem || kept.contains(item.id)) continue;
    if (auto st = del(item.id); !st) return kit::Fail(logged(st.error(), "delete retired system {} {}", kind, item.name));
  }
  return {};
}

kit::Status rejectLocalName(const std::vector<harness::persist::Rule>& stored, std::string_view name,
                            std::string_view kind) {
  if (nameTaken(stored, name)) return kit::Failf("{} {} is a local item", kind, kit::Quote(name));
  return {};
}

kit::Status rejectLocalSkillName(const std::vector<harness::persist::Skill>& stored, std::string_view name) {
  if (nameTaken(stored, name)) return kit::Failf("skill {} is a local item", kit::Quote(name));
  return {};
}

kit::Status rejectLocalAgentName(const std::vector<harness::persist::AgentProfile>& stored, std::string_view name) {
  if (nameTaken(stored, name)) return kit::Failf("agent {} is a local item", kit::Quote(name));
  return {};
}

kit::Status syncRules(const kit::Context& ctx, harness::persist::RuleRepository& repo,
                      const std::vector<PresetRule>& rules, const kit::Time& now) {
  // Read once and not refreshed by the deletes and writes below. Retiring and updating both search
  // this same list with matchSystem, so an item found for an update is never one that was just
  // deleted.
  auto stored = repo.List(ctx);
  if (!stored) return kit::Fail(logged(stored.error(), "list rules for preset sync"));
  // The whole list is checked before the first deletion, so an incomplete rule is refused by name
  // before any rule is touched.
  for (const auto& r : rules) {
    if (r.ID.empty() || r.Name.empty() || r.Content.empty()) {
      return kit::Failf("cloud rule {} is missing id, name, or content", kit::Quote(r.Name));
    }
  }
  if (auto st = retireUnmatched(*stored, rules, "rule", [&](const std::string& id) { return repo.Delete(ctx, id); });
      !st) {
    return st;
  }
  for (const auto& r : rules) {
    if (const auto* match = matchSystem(*stored, r.ID, r.Name)) {
      // Only a changed name needs the check: cloud-r stored as A and arriving as B is refused if
      // the user owns a B. An unchanged name is already the item's own.
      if (match->name != r.Name && localNameTaken(*stored, r.Name)) return rejectLocalName(*stored, r.Name, "rule");
      // Starting from the stored row keeps its id, source and created_at; only the fields assigned
      // below come from the cloud.
      harness::persist::Rule next = *match;
      next.name = r.Name;
      next.content = r.Content;
      next.enabled = r.Enabled;
      next.updated_at = now;
      if (auto st = repo.Update(ctx, next); !st) return st;
      continue;
    }
    if (auto st = rejectLocalName(*stored, r.Name, "rule"); !st) return st;
    // The new row takes the cloud id as its own, which lets a later sync find it by id even after
    // the preset is renamed.
    harness::persist::Rule created{.id = r.ID,
                                   .name = r.Name,
                                   .content = r.Content,
                                   .enabled = r.Enabled,
                                   .source = std::string(kSystem),
                                   .created_at = now,
                                   .updated_at = now};
    if (auto st = repo.Create(ctx, created); !st) return kit::Fail(logged(st.error(), "create cloud rule {}", r.Name));
  }
  return {};
}

kit::Status syncSkills(const kit::Context& ctx, harness::persist::SkillRepository& repo,
                       const std::vector<PresetSkill>& skills, const kit::Time& now) {
  auto stored = repo.List(ctx);
  if (!stored) return kit::Fail(logged(stored.error(), "list skills for preset sync"));
  for (const auto& s : skills) {
    if (s.ID.empty() || s.Name.empty() || s.Description.empty() || s.Content.empty() || s.Scope.empty()) {
      return kit::Failf("cloud skill {} is missing required fields", kit::Quote(s.Name));
    }
  }
  if (auto st =
          retireUnmatched(*stored, skills, "skill", [&](const std::string& id) { return repo.Delete(ctx, id); });
      !st) {
    return st;
  }
  for (const auto& s : skills) {
    if (const auto* match = matchSystem(*stored, s.ID, s.Name)) {
      if (match->name != s.Name && localNameTaken(*stored, s.Name)) return rejectLocalSkillName(*stored, s.Name);
      // The path is deliberately absent from the fields overwritten here: a renamed skill keeps
      // the path it was stored with.
      harness::persist::Skill next = *match;
      next.name = s.Name;
      next.description = s.Description;
      next.content = s.Content;
      next.scope = s.Scope;
      next.enabled = s.Enabled;
      next.updated_at = now;
      if (auto st = repo.Update(ctx, next); !st) return st;
      continue;
    }
    if (auto st = rejectLocalSkillName(*stored, s.Name); !st) return st;
    // The path is taken from the name at creation only, so after a rename the two may differ.
    harness::persist::Skill created{.id = s.ID,
                                    .name = s.Name,
                                    .description = s.Description,
                                    .content = s.Content,
                                    .path = s.Name,
                                    .scope = s.Scope,
                                    .enabled = s.Enabled,
                                    .source = std::string(kSystem),
                                    .created_at = now,
                                    .updated_at = now};
    if (auto st = repo.Create(ctx, created); !st) {
      return kit::Fail(logged(st.error(), "create cloud skill {}", s.Name));
    }
  }
  return {};
}

kit::Status syncAgents(const kit::Context& ctx, const kit::Time& now, const SyncSource& src,
                       const harness::persist::AgentProfileTx& tx) {
  auto stored = tx.profiles.List(ctx);
  if (!stored) return kit::Fail(logged(stored.error(), "list agents for preset sync"));
  // Listed through the transaction after syncSkills has run, so skills created in this same sync
  // are found too.
  auto skills = tx.skills.List(ctx);
  if (!skills) return kit::Fail(logged(skills.error(), "list skills for agent preset sync"));
  std::map<std::string, std::string, std::less<>> local_skill_ids;  // stored name → stored id
  // Holds every stored skill, system and user ones alike. If a name occurs twice, emplace keeps
  // the first id.
  for (const auto& s : *skills) local_skill_ids.emplace(s.name, s.id);
  std::map<std::string, std::string, std::less<>> cloud_skill_names;  // cloud id → cloud name
  for (const auto& s : src.PresetSkills) cloud_skill_names.emplace(s.ID, s.Name);
  for (const auto& a : src.PresetAgents) {
    if (a.ID.empty() || a.Name.empty() || a.Description.empty() || a.SystemPrompt.empty()) {
      return kit::Failf("cloud agent {} is missing id, name, description, or system prompt", kit::Quote(a.Name));
    }
  }
  if (auto st = retireUnmatched(*stored, src.PresetAgents, "agent",
                                [&](const std::string& id) { return tx.profiles.Delete(ctx, id); });
      !st) {
    return st;
  }
  for (const auto& a : src.PresetAgents) {
    // These lists are optional: an absent one is refused, an empty one is valid and gives the
    // agent no entries. The check runs after the retirements, which the transaction undoes when it
    // fails.
    if (!a.Capabilities || !a.ToolNames || !a.SkillIDs) {
      return kit::Failf("cloud agent {} is missing capabilities, toolNames, or skillIds", kit::Quote(a.Name));
    }
    auto tools = explicitTools(*src.Tools, a);
    if (!tools) return kit::Fail(tools.error());
    std::vector<std::string> skill_ids;
    // Goes from cloud id to name to stored id: cs-a is named 甲技能, which is stored as seed.skill.a,
    // so seed.skill.a is written. Order and repeats are kept, unlike in the tool list.
    for (const auto& cloud_id : *a.SkillIDs) {
      auto name = cloud_skill_names.find(cloud_id);
      if (name == cloud_skill_names.end()) {
        return kit::Failf("cloud agent {} skill {} is not in the preset skills", kit::Quote(a.Name),
                          kit::Quote(cloud_id));
      }
      auto local = local_skill_ids.find(name->second);
      if (local == local_skill_ids.end()) {
        return kit::Failf("cloud agent {} skill {} was not cached", kit::Quote(a.Name), kit::Quote(name->second));
      }
      skill_ids.push_back(local->second);
    }
    // Shared by update and creation, so it leaves out id, name, source and created_at. It empties
    // mcp_ids even on an existing profile.
    auto fill = [&](harness::persist::AgentProfile& p) {
      p.description = a.Description;
      p.capabilities = *a.Capabilities;
      p.model_id = a.ModelID;
      p.system_prompt = a.SystemPrompt;
      p.enabled = a.Enabled;
      p.tool_names = *tools;
      p.skill_ids = skill_ids;
      p.mcp_ids = std::vector<std::string>{};
      p.updated_at = now;
    };
    if (const auto* match = matchSystem(*stored, a.ID, a.Name)) {
      if (match->name != a.Name && localNameTaken(*stored, a.Name)) return rejectLocalAgentName(*stored, a.Name);
      harness::persist::AgentProfile next = *match;
      next.name = a.Name;
      fill(next);
      if (auto st = tx.profiles.Update(ctx, next); !st) return st;
      continue;
    }
    if (auto st = rejectLocalAgentName(*stored, a.Name); !st) return st;
    harness::persist::AgentProfile created;
    created.id = a.ID;
    created.name = a.Name;
    created.source = std::string(kSystem);
    created.created_at = now;
    fill(created);
    if (auto st = tx.profiles.Create(ctx, created); !st) {
      return kit::Fail(logged(st.error(), "create cloud agent {}", a.Name));
    }
  }
  return {};
}

}  // namespace

kit::Result<std::vector<std::string>> explicitTools(const Tools& tools, const PresetAgent& agent) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  // An absent list counts as empty here and gives an empty result; syncAgents refuses that case
  // before it calls.
  for (const auto& name : agent.ToolNames.value_or(std::vector<std::string>{})) {
    if (name.empty()) return kit::Failf("cloud agent {} tool name is empty", kit::Quote(agent.Name));
    if (!tools.Has(name)) return kit::Failf("cloud agent {} unknown tool {}", kit::Quote(agent.Name), name);
    // insert reports true only for a name not seen before, so B, A, B, C, A becomes B, A, C.
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

kit::Status Sync(const kit::Context& ctx, const SyncSource& src) {
  // The clock is not among the required parts, because a null one falls back to the real clock
  // below.
  if (!src.Rules || !src.Skills || !src.Agents || !src.Tools || !src.ApplyTools) {
    return kit::Fail("client preset repositories are required");
  }
  // Read once, so all rows written by one sync carry the same time, and a new row has equal
  // created_at and updated_at.
  const kit::Time now = (src.Clock ? *src.Clock : *kit::RealClock()).Now().UTC();
  std::vector<harness::tool::CloudTool> cloud;
  cloud.reserve(src.PresetTools.size());
  for (const auto& t : src.PresetTools) {
    cloud.push_back({.Name = t.Name, .Description = t.Description, .Group = t.Group, .Enabled = t.Enabled,
                     .Permission = t.Permission});
  }
  // A failure returns before the transaction opens, so no rule, skill or agent has been touched. A
  // failure after this point does not take the tool changes back.
  if (auto st = src.ApplyTools(ctx, cloud); !st) return st;
  // Rules, skills and agents in one transaction: a failure, or a kill at
  // any point, leaves the items of the last whole sync.
  return src.Agents->Atomically(ctx, [&](const harness::persist::AgentProfileTx& tx) -> kit::Status {
    if (auto st = syncRules(ctx, *tx.rules, src.PresetRules, now); !st) return st;
    if (auto st = syncSkills(ctx, tx.skills, src.PresetSkills, now); !st) return st;
    return syncAgents(ctx, now, src, tx);
  });
}

}  // namespace internal::clientpreset
