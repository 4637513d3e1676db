/*
 * Checks agent profiles against the models, tools, skills and MCP servers they name, and keeps
 * them in a repository. Create and Update turn the caller's input into a whole record through
 * build, then check that the name is free, stamp the record and write it. The Set, Add and Remove
 * calls pass a small edit to patchLists, which loads the profile, applies the edit and writes it
 * back. Update and patchLists take the same lock per profile id, so their read and write steps do
 * not interleave. Prompt turns the enabled profiles into a text list.
 */
#include "harness/agentprofile/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "harness/persist/errors.h"
#include "harness/persist/values.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"
#include "kit/version.h"

namespace harness::agentprofile {

namespace {

// "<context>: <cause>" for a record that a profile names and that cannot be
// read. A missing one is a value the profile may not hold (not a missing
// profile); any other failure keeps the kind of its cause.
kit::Error referenceError(const kit::Error& cause, std::string context) {
  kit::ErrorKind kind = cause.kind() == kit::ErrorKind::kNotFound ? kit::ErrorKind::kInvalid : cause.kind();
  return kit::Error(kind, std::move(context) + ": " + cause.message(), {cause});
}

// Trims each value and keeps the input order. Blank and repeated values fail the whole list
// instead of being dropped, and since the comparison comes after trimming, {"a", " a "} fails as a
// duplicate of "a". An empty input gives an empty list.
kit::Result<std::vector<std::string>> normalizeStringList(std::string_view label,
                                                          const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& raw : values) {
    std::string v(kit::TrimSpace(raw));
    if (v.empty()) return kit::Failf("{} contains an empty value", label);
    if (std::find(out.begin(), out.end(), v) != out.end()) return kit::Failf("duplicate {} {}", label, kit::Quote(v));
    out.push_back(std::move(v));
  }
  return out;
}

// Lets callers read an unset list as an empty one. The result is a reference into l or to a
// static, so it must not be used after l is assigned or reset.
const std::vector<std::string>& listOf(const persist::StringList& l) {
  static const std::vector<std::string> kEmpty;
  return l ? *l : kEmpty;
}

bool contains(const std::vector<std::string>& l, std::string_view v) {
  return std::find(l.begin(), l.end(), v) != l.end();
}

// Drops every entry equal to v; false when none was there.
bool dropAll(persist::StringList& l, std::string_view v) {
  std::vector<std::string> kept;
  for (const auto& e : listOf(l)) {
    if (e != v) kept.push_back(e);
  }
  // Compare the sizes before the assignment below, because listOf(l) would afterwards read the
  // shortened list and the result would always be false.
  bool dropped = kept.size() != listOf(l).size();
  // An unset list becomes a set, empty one here, even when nothing was dropped. The Remove calls
  // fail in that case, so the change is not written.
  l = std::move(kept);
  return dropped;
}

}  // namespace

// The clock is the one dependency that may be null; it falls back to the real clock. For the
// others, the first one missing ends the call with its own message before a service is made.
kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::AgentProfileRepository> repo,
                                          std::shared_ptr<ModelLookup> models,
                                          std::shared_ptr<persist::SkillRepository> skills,
                                          std::shared_ptr<persist::MCPRepository> mcps,
                                          std::shared_ptr<ToolCatalog> tools,
                                          std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("agent profile repository is required");
  if (!models) return kit::Fail("model lookup is required");
  if (!skills) return kit::Fail("skill repository is required");
  if (!mcps) return kit::Fail("mcp repository is required");
  if (!tools) return kit::Fail("tool catalog is required");
  std::shared_ptr<Service> s(new Service());
  s->repo_ = std::move(repo);
  s->models_ = std::move(models);
  s->skills_ = std::move(skills);
  s->mcps_ = std::move(mcps);
  s->tools_ = std::move(tools);
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  return s;
}

// Applies the list rules, then refuses names that a profile may not bind, then asks the catalogue.
// The barred names come before the lookup so that they get their own message whether or not the
// catalogue has them. Names are compared exactly, case included.
kit::Result<std::vector<std::string>> Service::normalizeTools(const std::vector<std::string>& names) const {
  auto list = normalizeStringList("tool name", names);
  if (!list) return list;
  for (const auto& n : *list) {
    if (n == "ListAgents" || n == "RunAgent") return kit::Failf("agent profile cannot bind {}", n);
    if (n == "GetUserProfile" || n == "SaveUserProfile") {
      return kit::Failf("agent profile cannot bind {}: user profile tools belong to the main session", n);
    }
    if (!tools_->Has(n)) return kit::Failf("unknown tool: {}", n);
  }
  return list;
}

// Reads each skill just to prove that it exists; the record is thrown away. The repository is a
// parameter because create may work on stores other than the service's own. The first id that
// cannot be read ends the check.
kit::Result<std::vector<std::string>> Service::normalizeSkills(const kit::Context& ctx,
                                                               persist::SkillRepository& skills,
                                                               const std::vector<std::string>& ids) {
  auto list = normalizeStringList("skill id", ids);
  if (!list) return list;
  for (const auto& id : *list) {
    if (auto s = skills.Get(ctx, id); !s) {
      return kit::Fail(referenceError(s.error(), fmt::format("agent profile skill {}", id)));
    }
  }
  return list;
}

kit::Result<std::vector<std::string>> Service::normalizeMCP(const kit::Context& ctx, persist::MCPRepository& mcps,
                                                            const std::vector<std::string>& ids) {
  auto list = normalizeStringList("mcp id", ids);
  if (!list) return list;
  for (const auto& id : *list) {
    auto m = mcps.Get(ctx, id);
    if (!m) return kit::Fail(referenceError(m.error(), fmt::format("agent profile mcp {}", id)));
    // Existing is not enough: the server's scope must be exactly "subagent". This message can give
    // the server's name because the record was read, while the lookup failure above has just the
    // id.
    if (m->scope != "subagent") return kit::Failf("mcp {} is not open to sub agents", kit::Quote(m->name));
  }
  return list;
}

// Checks the input and fills a record without writing anything. The time stamps stay unset, and so
// does a new profile's id, which create passes as "" and assigns later. Skills and MCP servers are
// read through st, but models and tools come from the service's own members.
kit::Result<persist::AgentProfile> Service::build(const kit::Context& ctx, const Stores& st, std::string_view id,
                                                  const AgentProfileInput& in) {
  persist::AgentProfile p;
  p.id = std::string(id);
  p.name = std::string(kit::TrimSpace(in.name));
  p.description = std::string(kit::TrimSpace(in.description));
  p.model_id = std::string(kit::TrimSpace(in.model_id));
  if (p.name.empty()) return kit::Fail("agent profile name is required");
  if (p.description.empty()) return kit::Fail("agent profile description is required");
  // A blank model_id is allowed and stored as empty. Only a named model has to exist.
  if (!p.model_id.empty()) {
    if (auto m = models_->Get(ctx, p.model_id); !m) {
      return kit::Fail(referenceError(m.error(), "agent profile model_id"));
    }
  }
  // Capabilities are free text: they must be non-blank and distinct, but are not looked up
  // anywhere.
  auto caps = normalizeStringList("capability", in.capabilities);
  if (!caps) return kit::Fail(caps.error());
  auto tools = normalizeTools(in.tool_names);
  if (!tools) return kit::Fail(tools.error());
  auto skills = normalizeSkills(ctx, st.skills, in.skill_ids);
  if (!skills) return kit::Fail(skills.error());
  auto mcps = normalizeMCP(ctx, st.mcp, in.mcp_ids);
  if (!mcps) return kit::Fail(mcps.error());
  // Unlike the name and description, the system prompt may be empty.
  p.system_prompt = std::string(kit::TrimSpace(in.system_prompt));
  p.source = persist::NormalizeSource(in.source);
  p.capabilities = std::move(*caps);
  p.enabled = in.enabled;
  p.tool_names = std::move(*tools);
  p.skill_ids = std::move(*skills);
  p.mcp_ids = std::move(*mcps);
  return p;
}

// IDByName has three outcomes: a failure, no holder, or the holder's id. Passing own_id lets an
// update keep its current name; create passes "", so a holder with a real id is a conflict. The
// name must already be trimmed, as build leaves it.
kit::Status Service::requireUniqueName(const kit::Context& ctx, persist::AgentProfileRepository& repo,
                                       std::string_view name, std::string_view own_id) {
  auto id = repo.IDByName(ctx, name);
  if (!id) return kit::Fail(id.error());
  if (*id && **id != own_id) return kit::Failf("agent profile name {} already exists (id {})", kit::Quote(name), **id);
  return {};
}

kit::Result<std::vector<persist::AgentProfile>> Service::List(const kit::Context& ctx) { return repo_->List(ctx); }

kit::Result<std::vector<persist::AgentProfile>> Service::ListEnabled(const kit::Context& ctx) {
  auto all = repo_->List(ctx);
  if (!all) return all;
  std::vector<persist::AgentProfile> out;
  for (auto& p : *all) {
    if (p.enabled) out.push_back(std::move(p));
  }
  return out;
}

kit::Result<persist::AgentProfile> Service::Get(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("agent profile id is required");
  return repo_->Get(ctx, id);
}

// Lists the profiles and returns the first whose name equals the trimmed argument, case included.
// Disabled profiles are found too, unlike in ListEnabled.
kit::Result<persist::AgentProfile> Service::GetByName(const kit::Context& ctx, std::string_view name) {
  std::string n(kit::TrimSpace(name));
  if (n.empty()) return kit::Fail("agent profile name is required");
  auto all = repo_->List(ctx);
  if (!all) {
    kit::Log("list agent profiles by name {}: {}", n, all.error());
    return kit::Fail(kit::Wrap(all.error(), "list agent profiles by name {}", n));
  }
  for (auto& p : *all) {
    // p is a reference into the list, so without the move the whole record would be copied.
    if (p.name == n) return std::move(p);
  }
  // Wraps the not-found error so that a caller can tell an unknown name from a failed listing.
  return kit::Fail(kit::Wrap(persist::ErrAgentProfileNotFound, "agent profile {}", kit::Quote(n)));
}

kit::Result<persist::AgentProfile> Service::Create(const kit::Context& ctx, const AgentProfileInput& in) {
  return create(ctx, own(), in);
}

// Does the work of Create on the stores it is given. The id and the stamps are set after the input
// and name checks pass, so a refused input writes nothing.
kit::Result<persist::AgentProfile> Service::create(const kit::Context& ctx, const Stores& stores,
                                                   const AgentProfileInput& in) {
  auto p = build(ctx, stores, "", in);
  if (!p) return p;
  if (auto st = requireUniqueName(ctx, stores.profiles, p->name, ""); !st) return kit::Fail(st.error());
  p->id = kit::NewID();
  p->created_at = clock_->Now().UTC();
  // Both stamps start equal, and updated_at is the version that the first Update is checked
  // against.
  p->updated_at = p->created_at;
  if (auto st = stores.profiles.Create(ctx, *p); !st) return kit::Fail(st.error());
  return p;
}

kit::Result<persist::AgentProfile> Service::Update(const kit::Context& ctx, std::string_view id,
                                                   const AgentProfileInput& in) {
  if (id.empty()) return kit::Fail("agent profile id is required");
  // Taken before the read and held to the end, so the version checked below is still current among
  // lock holders when the record is written.
  auto held = locks_.Lock(id);
  auto stored = repo_->Get(ctx, id);
  if (!stored) return stored;
  // The caller sends back the updated_at it last saw, and a mismatch with the stored one refuses
  // the edit before the input is examined.
  if (auto st = kit::CheckVersion(in.version, stored->updated_at); !st) return kit::Fail(st.error());
  auto p = build(ctx, own(), id, in);
  if (!p) return p;
  if (auto st = requireUniqueName(ctx, *repo_, p->name, id); !st) return kit::Fail(st.error());
  // build filled source from the input and left created_at unset. Both come from the stored
  // record, so an update cannot change where a profile came from or when it was made.
  p->source = stored->source;
  p->created_at = stored->created_at;
  // The new stamp is the next version, so it is derived from the stored one as well as from the
  // clock.
  p->updated_at = kit::NextStamp(stored->updated_at, clock_->Now().UTC());
  if (auto st = repo_->Update(ctx, *p); !st) return kit::Fail(st.error());
  return p;
}

kit::Status Service::Delete(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("agent profile id is required");
  return repo_->Delete(ctx, id);
}

// Shared frame of the list edits. No version is asked for: the edit applies to whatever is stored
// once the lock is held.
kit::Result<persist::AgentProfile> Service::patchLists(const kit::Context& ctx, const Stores& stores,
                                                       std::string_view id, const Edit& edit) {
  if (id.empty()) return kit::Fail("agent profile id is required");
  // The profile is written back whole: its lock keeps a concurrent edit's
  // change from being written over with what was read here.
  auto held = locks_.Lock(id);
  auto p = stores.profiles.Get(ctx, id);
  if (!p) return p;
  // A failed edit returns before the write, so the stored lists and updated_at stay as they were.
  if (auto st = edit(ctx, *p); !st) return kit::Fail(st.error());
  p->updated_at = clock_->Now().UTC();
  if (auto st = stores.profiles.Update(ctx, *p); !st) return kit::Fail(st.error());
  return p;
}

// Replaces the whole list; an empty names clears it. The names are checked inside the edit, after
// the profile is loaded, so an unknown profile is reported before an unknown tool. Capturing by
// reference works because patchLists runs the edit before it returns.
kit::Result<persist::AgentProfile> Service::SetTools(const kit::Context& ctx, std::string_view id,
                                                     const std::vector<std::string>& names) {
  return patchLists(ctx, own(), id, [&](const kit::Context&, persist::AgentProfile& p) -> kit::Status {
    auto l = normalizeTools(names);
    if (!l) return kit::Fail(l.error());
    p.tool_names = std::move(*l);
    return {};
  });
}

kit::Result<persist::AgentProfile> Service::SetSkills(const kit::Context& ctx, std::string_view id,
                                                      const std::vector<std::string>& ids) {
  return patchLists(ctx, own(), id, [&](const kit::Context& c, persist::AgentProfile& p) -> kit::Status {
    auto l = normalizeSkills(c, *skills_, ids);
    if (!l) return kit::Fail(l.error());
    p.skill_ids = std::move(*l);
    return {};
  });
}

// Every id given is looked up again, including those already bound, so a server whose scope is no
// longer "subagent" fails the call.
kit::Result<persist::AgentProfile> Service::SetMCP(const kit::Context& ctx, std::string_view id,
                                                   const std::vector<std::string>& ids) {
  return patchLists(ctx, own(), id, [&](const kit::Context& c, persist::AgentProfile& p) -> kit::Status {
    auto l = normalizeMCP(c, *mcps_, ids);
    if (!l) return kit::Fail(l.error());
    p.mcp_ids = std::move(*l);
    return {};
  });
}

kit::Result<persist::AgentProfile> Service::AddTool(const kit::Context& ctx, std::string_view id,
                                                    std::string_view name) {
  return patchLists(ctx, own(), id, [&](const kit::Context&, persist::AgentProfile& p) -> kit::Status {
    // A list of one reuses the rules of SetTools: a blank, barred or unknown name fails here. On
    // success the list has exactly one entry, so front() below is valid.
    auto l = normalizeTools({std::string(name)});
    if (!l) return kit::Fail(l.error());
    const std::string& n = l->front();
    if (contains(listOf(p.tool_names), n)) return kit::Failf("tool {} is already bound to agent profile", kit::Quote(n));
    // Works on a copy because the stored list may be unset. The new name goes last, and the tools
    // already bound are not checked again.
    std::vector<std::string> next = listOf(p.tool_names);
    next.push_back(n);
    p.tool_names = std::move(next);
    return {};
  });
}

kit::Result<persist::AgentProfile> Service::AddSkill(const kit::Context& ctx, std::string_view id,
                                                     std::string_view skill_id) {
  return patchLists(ctx, own(), id, [&](const kit::Context& c, persist::AgentProfile& p) -> kit::Status {
    auto l = normalizeSkills(c, *skills_, {std::string(skill_id)});
    if (!l) return kit::Fail(l.error());
    const std::string& n = l->front();
    // Compares the trimmed id, so " s1 " counts as already bound when "s1" is.
    if (contains(listOf(p.skill_ids), n)) {
      return kit::Failf("skill {} is already bound to agent profile", kit::Quote(n));
    }
    std::vector<std::string> next = listOf(p.skill_ids);
    next.push_back(n);
    p.skill_ids = std::move(next);
    return {};
  });
}

kit::Result<persist::AgentProfile> Service::AddMCP(const kit::Context& ctx, std::string_view id,
                                                   std::string_view mcp_id) {
  return patchLists(ctx, own(), id, [&](const kit::Context& c, persist::AgentProfile& p) -> kit::Status {
    // Brings in the scope rule as well, but just for the added server; those already bound are
    // left unchecked.
    auto l = normalizeMCP(c, *mcps_, {std::string(mcp_id)});
    if (!l) return kit::Fail(l.error());
    const std::string& n = l->front();
    if (contains(listOf(p.mcp_ids), n)) return kit::Failf("mcp {} is already bound to agent profile", kit::Quote(n));
    std::vector<std::string> next = listOf(p.mcp_ids);
    next.push_back(n);
    p.mcp_ids = std::move(next);
    return {};
  });
}

// Does not consult the catalogue, so a tool that is no longer in it can still be unbound. A blank
// name fails before the profile is locked or read.
kit::Result<persist::AgentProfile> Service::RemoveTool(const kit::Context& ctx, std::string_view id,
                                                       std::string_view name) {
  std::string n(kit::TrimSpace(name));
  if (n.empty()) return kit::Fail("tool name is required");
  return patchLists(ctx, own(), id, [&](const kit::Context&, persist::AgentProfile& p) -> kit::Status {
    if (!dropAll(p.tool_names, n)) return kit::Failf("tool {} is not bound to agent profile", kit::Quote(n));
    return {};
  });
}

kit::Result<persist::AgentProfile> Service::RemoveSkill(const kit::Context& ctx, std::string_view id,
                                                        std::string_view skill_id) {
  std::string n(kit::TrimSpace(skill_id));
  if (n.empty()) return kit::Fail("skill id is required");
  return patchLists(ctx, own(), id, [&](const kit::Context&, persist::AgentProfile& p) -> kit::Status {
    // Removing what is not bound is an error, not a silent success, so updated_at does not move
    // without a change.
    if (!dropAll(p.skill_ids, n)) return kit::Failf("skill {} is not bound to agent profile", kit::Quote(n));
    return {};
  });
}

// Neither the server's existence nor its scope is checked, so a binding that AddMCP would now
// refuse can still be removed.
kit::Result<persist::AgentProfile> Service::RemoveMCP(const kit::Context& ctx, std::string_view id,
                                                      std::string_view mcp_id) {
  std::string n(kit::TrimSpace(mcp_id));
  if (n.empty()) return kit::Fail("mcp id is required");
  return patchLists(ctx, own(), id, [&](const kit::Context&, persist::AgentProfile& p) -> kit::Status {
    if (!dropAll(p.mcp_ids, n)) return kit::Failf("mcp {} is not bound to agent profile", kit::Quote(n));
    return {};
  });
}

// Puts the capabilities before the description: {"a", "b"} with "Edits video" gives "a、b。Edits
// video". Without capabilities the description stands alone, and without a description the closing
// "。" is left out.
std::string agentCatalogDetail(const persist::AgentProfile& p) {
  std::vector<std::string> caps;
  for (const auto& c : listOf(p.capabilities)) {
    std::string t(kit::TrimSpace(c));
    if (!t.empty()) caps.push_back(std::move(t));
  }
  std::string desc(kit::TrimSpace(p.description));
  if (caps.empty()) return desc;
  std::string out;
  for (size_t i = 0; i < caps.size(); ++i) {
    if (i > 0) out += "、";
    out += caps[i];
  }
  if (!desc.empty()) out += "。" + desc;
  return out;
}

kit::Result<std::string> Service::Prompt(const kit::Context& ctx) {
  auto enabled = ListEnabled(ctx);
  if (!enabled) {
    kit::Log("list enabled agent profiles for prompt: {}", enabled.error());
    return kit::Fail(kit::Wrap(enabled.error(), "list enabled agent profiles for prompt"));
  }
  std::string text;
  for (const auto& p : *enabled) {
    // The context summary agent is kept out of the text even when it is enabled.
    if (p.name == kContextSummaryAgent) continue;
    // A profile named Editor with id 7 and the detail above becomes the line "-
    // Editor（7）：a、b。Edits video".
    text += fmt::format("- {}（{}）：{}\n", p.name, p.id, agentCatalogDetail(p));
  }
  // Trimming takes off the last line break. With no profile to list the result is an empty string,
  // not a failure.
  return std::string(kit::TrimSpace(text));
}

}  // namespace harness::agentprofile
