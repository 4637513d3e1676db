/*
 * Writes the catalogue's presets into the stores, adding only what is missing. Both entry points
 * check their arguments and then run the same fixed sequence: dictionary, rules, skills, tool
 * preferences, MCP servers, specialists. The first failure ends the sequence, and what was written
 * before it stays; the next run finds those items and goes on from there. Rules, skills and MCP
 * servers share one template that matches by id or name, while the dictionary and the tools have
 * their own logic.
 */
#include "internal/bootstrap/bootstrap.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "harness/persist/errors.h"
#include "kit/embed.h"
#include "kit/json.h"
#include "kit/log.h"

namespace internal::bootstrap {

namespace embedded {
const std::vector<kit::EmbeddedFile>& EmbeddedFiles();
}  // namespace embedded

namespace {

// Stamped as the source of the rules, skills and MCP servers created here.
constexpr char kSystem[] = "system";

// Wraps the cause with context, logs the result and hands it back, so a call site can log and fail
// in one expression. Errors are logged where they are wrapped; callers that merely pass them on
// don't log again.
template <typename... A>
kit::Error logged(const kit::Error& cause, fmt::format_string<A...> f, A&&... args) {
  kit::Error err = kit::Wrap(cause, f, std::forward<A>(args)...);
  kit::LogLine(err.message());
  return err;
}

// Returns from whatever function or lambda encloses it when the status is a failure. The error is
// moved on unchanged, without a prefix or a log line. The variable lives only inside the if, so
// several uses can stand in one scope.
#define BOOTSTRAP_TRY(expr)                   \
  if (auto st_ = (expr); !st_) {              \
    return kit::Fail(std::move(st_.error())); \
  }

// Rows are checked and written one at a time, so a malformed row stops the seeding with the rows
// before it already stored.
kit::Status seedDict(const kit::Context& ctx, harness::persist::DictRepository& dict, const kit::Time& now,
                     const std::vector<dictSeed>& rows) {
  for (const auto& row : rows) {
    if (row.key.empty() || row.value.empty()) return kit::Fail("bootstrap dict seed is missing key or value");
    auto got = dict.Get(ctx, row.key);
    // A key that exists keeps its value, even when the catalogue now has another one.
    if (got) continue;
    // Only the not-found error means that the key may be created. Treating another read failure
    // the same way could overwrite a value that is there but couldn't be read.
    if (!got.error().Is(harness::persist::ErrDictKeyNotFound)) {
      return kit::Fail(logged(got.error(), "bootstrap get dict {}", row.key));
    }
    if (auto st = dict.Set(ctx, {.key = row.key, .value = row.value, .updated_at = now}); !st) {
      return kit::Fail(logged(st.error(), "bootstrap create dict {}", row.key));
    }
  }
  return {};
}

// The one method of rules, skills and MCP servers: one listing, indexes by
// id and by name, and the rows found by neither created together
// (create_all(ctx, items, &failed_row), see RuleRepository::CreateAll).
template <typename Item, typename Seed, typename Valid, typename Make, typename CreateAll>
kit::Status seedByIdOrName(const kit::Context& ctx, kit::Result<std::vector<Item>> listed, const char* kinds,
                           const char* kind, const std::vector<Seed>& rows, Valid valid, const char* missing,
                           Make make, CreateAll create_all) {
  // The caller passes the listing's result in unopened, so a failed listing is reported here once
  // for all three kinds.
  if (!listed) return kit::Fail(logged(listed.error(), "bootstrap list {}", kinds));
  std::set<std::string, std::less<>> ids, names;
  for (const auto& item : *listed) {
    ids.insert(item.id);
    names.insert(item.name);
  }
  // A malformed row stops the seeding there, the rows before it created.
  std::vector<Item> pending;
  // Hands all collected rows over in one call, or does nothing when there are none. It doesn't
  // empty pending, so it must run at most once: either before the malformed-row error or at the
  // end.
  auto flush = [&]() -> kit::Status {
    if (pending.empty()) return {};
    // The starting value lies one past the last index and means that no single row is to blame.
    // With three rows pending, a failure that sets 1 names pending[1]; one that leaves 3 gets the
    // general message.
    size_t failed_row = pending.size();
    if (auto st = create_all(ctx, pending, &failed_row); !st) {
      if (failed_row < pending.size()) {
        return kit::Fail(logged(st.error(), "bootstrap create {} {}", kind, pending[failed_row].name));
      }
      return kit::Fail(logged(st.error(), "bootstrap create {}", kinds));
    }
    return {};
  };
  for (const auto& row : rows) {
    // Validity is tested before existence, so a malformed row stops the seeding even if its item
    // is already stored. Should the flush fail too, its error is the one returned.
    if (!valid(row)) {
      BOOTSTRAP_TRY(flush());
      return kit::Fail(missing);
    }
    // Either match is enough. An item of the user's that has the seed's name under another id
    // therefore keeps the seed from being created.
    if (ids.contains(row.id) || names.contains(row.name)) continue;
    pending.push_back(make(row));
    // Recording the new row as well makes a later catalogue row with the same id or name count as
    // present, so the first of two duplicates wins.
    ids.insert(row.id);
    names.insert(row.name);
  }
  return flush();
}

// Supplies the template with the rule-specific parts: the required fields, the conversion to a
// stored rule and the bulk insert. The enabled flag comes from the seed, and both timestamps are
// the time of this run.
kit::Status seedRules(const kit::Context& ctx, harness::persist::RuleRepository& repo, const kit::Time& now,
                      const std::vector<ruleSeed>& rows) {
  return seedByIdOrName(
      ctx, repo.List(ctx), "rules", "rule", rows,
      [](const ruleSeed& r) { return !r.id.empty() && !r.name.empty() && !r.content.empty(); },
      "bootstrap rule seed is missing id, name, or content",
      [&](const ruleSeed& r) {
        return harness::persist::Rule{.id = r.id,
                                      .name = r.name,
                                      .content = r.content,
                                      .enabled = r.enabled,
                                      .source = kSystem,
                                      .created_at = now,
                                      .updated_at = now};
      },
      [&](const kit::Context& c, const std::vector<harness::persist::Rule>& all, size_t* failed) {
        return repo.CreateAll(c, all, failed);
      });
}

// Works as for rules, with description and scope required too. The path is stored empty, as the
// content comes from the catalogue row itself.
kit::Status seedSkills(const kit::Context& ctx, harness::persist::SkillRepository& repo, const kit::Time& now,
                       const std::vector<skillSeed>& rows) {
  return seedByIdOrName(
      ctx, repo.List(ctx), "skills", "skill", rows,
      [](const skillSeed& s) {
        return !s.id.empty() && !s.name.empty() && !s.description.empty() && !s.content.empty() && !s.scope.empty();
      },
      "bootstrap skill seed is missing required fields",
      [&](const skillSeed& s) {
        return harness::persist::Skill{.id = s.id,
                                       .name = s.name,
                                       .description = s.description,
                                       .content = s.content,
                                       .path = "",
                                       .scope = s.scope,
                                       .enabled = s.enabled,
                                       .source = kSystem,
                                       .created_at = now,
                                       .updated_at = now};
      },
      [&](const kit::Context& c, const std::vector<harness::persist::Skill>& all, size_t* failed) {
        return repo.CreateAll(c, all, failed);
      });
}

// Command, args and url aren't checked, only id, name, transport and scope. A new server is stored
// as not connected.
kit::Status seedMCP(const kit::Context& ctx, harness::persist::MCPRepository& repo, const kit::Time& now,
                    const std::vector<mcpSeed>& rows) {
  return seedByIdOrName(
      ctx, repo.List(ctx), "mcp", "mcp", rows,
      [](const mcpSeed& m) { return !m.id.empty() && !m.name.empty() && !m.transport.empty() && !m.scope.empty(); },
      "bootstrap mcp seed is missing id, name, transport, or scope",
      [&](const mcpSeed& m) {
        harness::persist::MCPServer s;
        s.id = m.id;
        s.name = m.name;
        s.command = m.command;
        s.args = m.args;
        s.url = m.url;
        s.transport = m.transport;
        s.scope = m.scope;
        s.source = kSystem;
        s.connected = false;
        s.created_at = now;
        s.updated_at = now;
        return s;
      },
      [&](const kit::Context& c, const std::vector<harness::persist::MCPServer>& all, size_t* failed) -> kit::Status {
        // MCP servers are created one by one, not in one bulk call. If the second of three fails,
        // the index 1 names it in the error and the first stays stored; the next run finds that
        // one by id and skips it.
        for (size_t i = 0; i < all.size(); ++i) {
          if (auto st = repo.Create(c, all[i]); !st) {
            *failed = i;
            return st;
          }
        }
        return {};
      });
}

// Sets the text on the live tool in the service, for both stored and newly added preferences.
kit::Status applyDescription(harness::tool::Service& tools, const std::string& name, const std::string& text) {
  if (auto st = tools.ApplyDescription(name, text); !st) {
    return kit::Fail(logged(st.error(), "bootstrap apply tool {} description", name));
  }
  return {};
}

// Walks the registered tools, not the catalogue rows, so a row whose tool isn't registered has no
// effect. A tool with a row and a stored preference gets its stored description back; one with a
// row only gets a new preference from the row; one without a row gets a preference from its own
// defaults unless one is stored.
kit::Status seedToolPrefs(const kit::Context& ctx, harness::tool::Service& tools, const kit::Time& now,
                          const std::vector<toolSeed>& rows, std::vector<harness::persist::ToolPref>* stored_after) {
  std::map<std::string, const toolSeed*, std::less<>> by_name;
  // All rows are checked before the store is read or written, so a malformed one leaves the
  // preferences untouched.
  for (const auto& row : rows) {
    if (row.name.empty() || row.permission.empty()) {
      return kit::Fail("bootstrap tool seed is missing name, description, or permission");
    }
    // The map points into rows, which outlives it. Of two rows with the same name the last wins,
    // unlike for rules and skills.
    by_name[row.name] = &row;
  }
  auto prefs = tools.Prefs(ctx);
  if (!prefs) return kit::Fail(logged(prefs.error(), "bootstrap list tool prefs"));
  std::map<std::string, const harness::persist::ToolPref*, std::less<>> stored;
  // These pointers refer to elements of prefs, so that vector must not change while the map is in
  // use.
  for (const auto& p : *prefs) stored[p.name] = &p;

  // The new preferences go to the store in one transaction; the tools'
  // own descriptions, as those of the catalogue rows they came from, follow.
  std::vector<harness::persist::ToolPref> inserts;
  std::vector<std::pair<std::string, std::string>> described;
  for (const auto& tool : tools.List()) {
    if (tool.Name.empty()) return kit::Fail("bootstrap tool name is empty");
    auto row = by_name.find(tool.Name);
    auto pref = stored.find(tool.Name);
    if (row != by_name.end()) {
      if (pref != stored.end()) {
        // The stored text goes back onto the tool, so a description changed in an earlier run
        // isn't lost to the built-in one.
        BOOTSTRAP_TRY(applyDescription(tools, tool.Name, pref->second->description));
        continue;
      }
      const toolSeed& seed = *row->second;
      // Enabled and permission come from the catalogue row, but the description comes from the
      // tool, as the row isn't its source.
      inserts.push_back({.name = seed.name,
                         .enabled = seed.enabled,
                         .permission = seed.permission,
                         .description = tool.Description,
                         .updated_at = now});
      described.emplace_back(seed.name, tool.Description);
      continue;
    }
    // Reached only by tools without a catalogue row, which have to bring their own permission. The
    // check comes before the look at stored preferences, so a stored one doesn't excuse an empty
    // default.
    if (tool.Permission.empty()) return kit::Failf("bootstrap tool {} permission is empty", tool.Name);
    if (tool.DefaultPermission.empty()) return kit::Failf("bootstrap tool {} default permission is empty", tool.Name);
    // An existing preference would be left untouched by the insert: the
    // statement is skipped, so that a second start writes nothing.
    if (pref != stored.end()) continue;
    // The stored permission is the tool's default one, not its current Permission.
    inserts.push_back({.name = tool.Name,
                       .enabled = tool.Enabled,
                       .permission = tool.DefaultPermission,
                       .description = tool.Description,
                       .updated_at = now});
  }
  // If the insert fails, the function returns here and none of the new descriptions is applied.
  BOOTSTRAP_TRY(tools.InsertPrefsIfAbsent(ctx, inserts));
  for (const auto& [name, text] : described) BOOTSTRAP_TRY(applyDescription(tools, name, text));
  if (stored_after != nullptr) {
    // What the store now holds, in its listing's order: names compare as
    // bytes there too.
    stored.clear();
    // The map of pointers is cleared first because the insert below may reallocate the vector and
    // leave them dangling.
    std::vector<harness::persist::ToolPref> all = std::move(*prefs);
    // The elements are moved out, so inserts must not be read after this; its other uses are
    // already done. The caller's vector is assigned only at the end and stays as it was on an
    // earlier failure.
    all.insert(all.end(), std::make_move_iterator(inserts.begin()), std::make_move_iterator(inserts.end()));
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    *stored_after = std::move(all);
  }
  return {};
}

// Without a service the step succeeds and an empty agent list goes unnoticed; with one, an empty
// list is an error. The catalogue has to be handed over before the profiles are ensured, since
// they are made from it.
kit::Status seedSpecialists(const kit::Context& ctx, SpecialistEnsuring* specialists,
                            const std::vector<agentSeed>& rows) {
  if (!specialists) return {};
  if (rows.empty()) return kit::Fail("bootstrap catalog agents is empty");
  if (auto st = specialists->UseCatalog(rows); !st) {
    return kit::Fail(logged(st.error(), "bootstrap load agent catalog"));
  }
  if (auto st = specialists->EnsureAppSpecialists(ctx); !st) {
    return kit::Fail(logged(st.error(), "bootstrap ensure app agent profiles"));
  }
  return {};
}

}  // namespace

std::string_view CatalogJSON() { return kit::FindEmbedded(embedded::EmbeddedFiles(), "catalog.json", "{}"); }
std::string_view CatalogFlat() { return kit::FindEmbedded(embedded::EmbeddedFiles(), "catalog.flat"); }

// The build wrote the document's flat records beside it: the start reads
// those instead of parsing the text.
kit::Result<seedCatalog> loadCatalog() { return ReadFlatCatalog(CatalogFlat()); }

namespace {

// Must pass before seedAll, which takes references made from these pointers. The context is tested
// for presence first, so that Err is asked only of a real one, and a context already cancelled
// returns its own error. The specialist service isn't among the arguments because it may be null.
kit::Status checkArguments(const kit::Context& ctx, harness::persist::RuleRepository* rules,
                           harness::persist::SkillRepository* skills, harness::tool::Service* tools,
                           harness::persist::DictRepository* dict, harness::persist::MCPRepository* mcp,
                           const kit::Time& now) {
  if (!ctx) return kit::Fail("context is required");
  if (auto err = ctx.Err()) return kit::Fail(*err);
  if (!rules) return kit::Fail("rules repository is required");
  if (!skills) return kit::Fail("skills repository is required");
  if (!tools) return kit::Fail("tool service is required");
  if (!dict) return kit::Fail("dict repository is required");
  if (!mcp) return kit::Fail("mcp repository is required");
  // The time ends up in every row written, so an unset one is refused.
  if (now.IsZero()) return kit::Fail("now is required");
  return {};
}

kit::Status seedAll(const kit::Context& ctx, const seedCatalog& c, harness::persist::RuleRepository& rules,
                    harness::persist::SkillRepository& skills, harness::tool::Service& tools,
                    harness::persist::DictRepository& dict, harness::persist::MCPRepository& mcp,
                    SpecialistEnsuring* specialists, const kit::Time& at,
                    std::vector<harness::persist::ToolPref>* stored_prefs) {
  // Converted once, so that all rows of one run carry the same UTC time.
  const kit::Time now = at.UTC();
  BOOTSTRAP_TRY(seedDict(ctx, dict, now, c.dict));
  BOOTSTRAP_TRY(seedRules(ctx, rules, now, c.rules));
  BOOTSTRAP_TRY(seedSkills(ctx, skills, now, c.skills));
  // The caller's list is filled at this step, so it may already hold the preferences when a later
  // step fails.
  BOOTSTRAP_TRY(seedToolPrefs(ctx, tools, now, c.tools, stored_prefs));
  BOOTSTRAP_TRY(seedMCP(ctx, mcp, now, c.mcp));
  return seedSpecialists(ctx, specialists, c.agents);
}

}  // namespace

// Arguments are checked before the catalogue is read, so a bad call fails without that work. The
// null at the end means that no list of preferences is wanted.
kit::Status Apply(const kit::Context& ctx, harness::persist::RuleRepository* rules,
                  harness::persist::SkillRepository* skills, harness::tool::Service* tools,
                  harness::persist::DictRepository* dict, harness::persist::MCPRepository* mcp,
                  SpecialistEnsuring* specialists, const kit::Time& now) {
  BOOTSTRAP_TRY(checkArguments(ctx, rules, skills, tools, dict, mcp, now));
  auto catalog = loadCatalog();
  if (!catalog) return kit::Fail(catalog.error());
  return seedAll(ctx, *catalog, *rules, *skills, *tools, *dict, *mcp, specialists, now, nullptr);
}

// Takes the catalogue from the caller and doesn't load the embedded one, so a caller that has
// already read it avoids a second read.
kit::Status ApplyCatalog(const kit::Context& ctx, const seedCatalog& catalog, harness::persist::RuleRepository* rules,
                         harness::persist::SkillRepository* skills, harness::tool::Service* tools,
                         harness::persist::DictRepository* dict, harness::persist::MCPRepository* mcp,
                         SpecialistEnsuring* specialists, const kit::Time& now,
                         std::vector<harness::persist::ToolPref>* stored_prefs) {
  BOOTSTRAP_TRY(checkArguments(ctx, rules, skills, tools, dict, mcp, now));
  return seedAll(ctx, catalog, *rules, *skills, *tools, *dict, *mcp, specialists, now, stored_prefs);
}

}  // namespace internal::bootstrap
