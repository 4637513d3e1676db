/*
 * Keeps three things in step for each MCP server: its stored row, its live connection in the
 * catalog, and its tools in the registry. Operations that change a server take a lock for its
 * name, read the row again beneath it, and start over if a rename came in between. Adding,
 * updating and connecting then run in one order: connect, register the tools, collect their
 * states, save the row. A failure on the way undoes the steps already taken and returns the first
 * error, with any failure of the undoing added to its text. List, Get and GetByName take no server
 * lock.
 */
#include "harness/tool/mcp/manager.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "harness/persist/errors.h"
#include "harness/tool/registry.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::tool::mcp {

namespace {

// "<err><suffix>", still testable as err.
kit::Error Join(const kit::Error& err, const std::string& suffix) { return kit::Error(err.message() + suffix, {err}); }

// The value is compared exactly; an unset variable and any value other than "release" give
// "system".
std::string ManagerSource() {
  const char* mode = std::getenv("GIN_MODE");
  return mode && std::string_view(mode) == "release" ? "app" : "system";
}

std::vector<std::string> NamesOf(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Spec().Name);
  return out;
}

kit::Result<ServerSpec> normalizeSpec(const ServerSpec& in) {
  ServerSpec s = in;
  s.Name = std::string(kit::TrimSpace(s.Name));
  s.Command = std::string(kit::TrimSpace(s.Command));
  s.URL = std::string(kit::TrimSpace(s.URL));
  s.Transport = std::string(kit::TrimSpace(s.Transport));
  if (s.Name.empty()) return kit::Fail("mcp name is required");
  if (s.Transport.empty()) s.Transport = s.URL.empty() ? kTransportStdio : kTransportHTTP;
  return s;
}

// Uses the saved flags alone and does not ask the registry, so it also works for a server that is
// not connected.
std::vector<ToolInfo> StoredInfos(const std::vector<persist::MCPTool>& states) {
  std::vector<ToolInfo> out;
  for (const auto& s : states) out.push_back(ToolInfo{s.name, s.description, s.enabled});
  return out;
}

// Passes each call on unchanged, so that Manager can depend on the ToolRegistry interface alone.
// The shared pointer keeps the registry alive as long as the adapter.
class RegistryAdapter : public ToolRegistry {
 public:
  explicit RegistryAdapter(std::shared_ptr<tool::Registry> r) : r_(std::move(r)) {}
  kit::Status RegisterWithSource(ToolPtr tool, std::string_view source) override {
    return r_->RegisterWithSource(std::move(tool), source);
  }
  kit::Status Unregister(std::string_view name) override { return r_->Unregister(name); }
  bool Has(std::string_view name) const override { return r_->Has(name); }
  kit::Result<bool> IsEnabled(std::string_view name) const override { return r_->IsEnabled(name); }
  kit::Result<core::ToolSpec> EffectiveSpec(std::string_view name) const override { return r_->EffectiveSpec(name); }
  kit::Status SetScope(std::string_view name, std::string_view scope) override { return r_->SetScope(name, scope); }
  kit::Status ApplyPref(std::string_view name, bool enabled, std::string_view permission) override {
    return r_->ApplyPref(name, enabled, permission);
  }

 private:
  std::shared_ptr<tool::Registry> r_;
};

}  // namespace

std::shared_ptr<ToolRegistry> RegistryOf(std::shared_ptr<tool::Registry> registry) {
  return std::make_shared<RegistryAdapter>(std::move(registry));
}

// Blank means global. Other text must match one of the two scopes exactly, letter case included;
// only outer spaces are forgiven.
kit::Result<std::string> normalizeMCPScope(std::string_view scope) {
  std::string s(kit::TrimSpace(scope));
  if (s.empty()) return std::string(kScopeGlobal);
  if (s == kScopeGlobal || s == kScopeSubagent) return s;
  return kit::Failf("mcp scope must be {} or {}", kit::Quote(kScopeGlobal), kit::Quote(kScopeSubagent));
}

ServerSpec SpecFromRow(const persist::MCPServer& row) {
  ServerSpec s{.Name = row.name,
               .Command = row.command,
               .Args = row.args,
               .Env = row.env,
               .URL = row.url,
               .Headers = row.headers,
               .Transport = row.transport};
  // The same default as in normalizeSpec, so a row without a transport connects the way a new spec
  // would.
  if (s.Transport.empty()) s.Transport = s.URL.empty() ? kTransportStdio : kTransportHTTP;
  return s;
}

kit::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<persist::MCPRepository> repo,
                                                 std::shared_ptr<Connections> catalog,
                                                 std::shared_ptr<ToolRegistry> registry,
                                                 std::shared_ptr<const kit::WallClock> clock) {
  // The constructor does not check these three, so a missing one has to be caught here, before
  // methods use it unchecked.
  if (!repo) return kit::Fail("mcp repository is required");
  if (!catalog) return kit::Fail("mcp catalog is required");
  if (!registry) return kit::Fail("tool registry is required");
  if (!clock) clock = kit::RealClock();
  return std::make_shared<Manager>(std::move(repo), std::move(catalog), std::move(registry), std::move(clock));
}

Manager::Manager(std::shared_ptr<persist::MCPRepository> repo, std::shared_ptr<Connections> catalog,
                 std::shared_ptr<ToolRegistry> registry, std::shared_ptr<const kit::WallClock> clock)
    : repo_(std::move(repo)),
      catalog_(std::move(catalog)),
      registry_(std::move(registry)),
      clock_(clock ? std::move(clock) : kit::RealClock()) {}

// Locks go by name because the catalog holds its connections by name. A name gets its mutex before
// any server has it, so adding "x" and renaming another server to "x" exclude each other.
// locks_mu_ covers only the lookup and is free again before the caller waits for the returned
// mutex.
kit::Mutex& Manager::serverLock(std::string_view name) {
  kit::MutexLock lock(locks_mu_);
  auto& slot = locks_[std::string(name)];
  if (!slot) slot = std::make_shared<kit::Mutex>();
  // The map never drops an entry, so the mutex outlives every lock on it.
  return *slot;
}

// ---- building blocks ----

kit::Status Manager::applyPref(std::string_view name, bool enabled) {
  // A tool with a preference keeps its permission; a fresh one gets "auto".
  std::string permission = core::kPermissionAuto;
  // A failed lookup is not an error here; it leaves the permission at "auto".
  if (auto spec = registry_->EffectiveSpec(name); spec && !spec->Permission.empty()) permission = spec->Permission;
  return registry_->ApplyPref(name, enabled, permission);
}

// All or nothing. If tools A, B and C are given and setting the scope of B fails, A and B are
// unregistered and C is never reached. The connection is not touched, so a caller that opened it
// must close it after a failure.
kit::Status Manager::registerAll(const std::vector<ToolPtr>& tools, std::string_view scope) {
  auto sc = normalizeMCPScope(scope);
  if (!sc) return kit::Fail(sc.error());
  std::vector<std::string> done;
  auto undo = [&](const kit::Error& err) -> kit::Status {
    for (const auto& n : done) {
      // The first failed removal ends the undo; its text is added to the original error, which
      // stays the cause.
      if (auto st = registry_->Unregister(n); !st) {
        return kit::Fail(Join(err, fmt::format("; unregister {}: {}", n, st.error().message())));
      }
    }
    return kit::Fail(err);
  };
  for (const auto& t : tools) {
    std::string name = t->Spec().Name;
    if (auto st = registry_->RegisterWithSource(t, kSourceMCP); !st) return undo(st.error());
    // Noted before the scope is set, so that a failure of SetScope takes this tool out again too.
    done.push_back(name);
    if (auto st = registry_->SetScope(name, *sc); !st) return undo(st.error());
  }
  return {};
}

// For a server connected again while some of its tools are still registered. Those keep their
// present registration and scope; only the others go through registerAll.
kit::Status Manager::registerMissing(const std::vector<ToolPtr>& tools, std::string_view scope) {
  std::vector<ToolPtr> missing;
  for (const auto& t : tools) {
    if (!registry_->Has(t->Spec().Name)) missing.push_back(t);
  }
  if (missing.empty()) return {};
  return registerAll(missing, scope);
}

// Disconnecting comes first because it returns the tools that have to leave the registry. If one
// removal fails, the connection is already gone and the remaining tools are not tried.
kit::Status Manager::detach(std::string_view name) {
  auto tools = catalog_->Disconnect(name);
  if (!tools) return kit::Fail(tools.error());
  for (const auto& t : *tools) {
    if (auto st = registry_->Unregister(t->Spec().Name); !st) return st;
  }
  return {};
}

// Connects and registers but saves nothing and applies no stored flags; callers that need the
// earlier flags run applyStoredEnabled afterwards. If registration fails, the new connection is
// closed again.
kit::Status Manager::attach(const kit::Context& ctx, std::string_view scope, const ServerSpec& spec) {
  auto tools = catalog_->Connect(ctx, spec);
  if (!tools) return kit::Fail(tools.error());
  if (auto st = registerAll(*tools, scope); !st) {
    if (auto d = catalog_->Disconnect(spec.Name); !d) {
      return kit::Fail(Join(st.error(), "; disconnect: " + d.error().message()));
    }
    return st;
  }
  return {};
}

// A stored state whose tool is not in the registry is skipped, as when a server no longer offers
// it. Tools without a stored state keep the flag the registry gave them.
kit::Status Manager::applyStoredEnabled(const States& states) {
  for (const auto& s : states) {
    if (s.name.empty() || !registry_->Has(s.name)) continue;
    if (auto st = applyPref(s.name, s.enabled); !st) {
      return kit::Fail(kit::Wrap(st.error(), "apply mcp tool pref {}", s.name));
    }
  }
  return {};
}

// Builds the states and returns them; saving is left to the caller. The live names decide what is
// in the result, so a stored tool that is no longer offered drops out. A flag in previous wins
// over the registry's and is written back to it; with no previous, the registry's present flags
// are taken.
kit::Result<Manager::States> Manager::persistToolStates(std::string_view name, const States* previous,
                                                        const std::vector<std::string>& live) {
  // Points into the caller's vector, which therefore must stay unchanged until this call returns.
  std::map<std::string, const persist::MCPTool*, std::less<>> prev;
  if (previous) {
    for (const auto& s : *previous) prev[s.name] = &s;
  }
  States out;
  for (const auto& n : live) {
    auto spec = registry_->EffectiveSpec(n);
    if (!spec) return kit::Fail(spec.error());
    auto enabled = registry_->IsEnabled(n);
    if (!enabled) return kit::Fail(enabled.error());
    bool on = *enabled;
    if (auto it = prev.find(n); it != prev.end()) {
      if (auto st = applyPref(n, it->second->enabled); !st) {
        return kit::Fail(kit::Wrap(st.error(), "restore mcp tool enabled {}", n));
      }
      on = it->second->enabled;
    }
    persist::MCPTool state{.name = n,
                           .remote_name = catalog_->RemoteName(name, n),
                           .description = spec->Description,
                           .enabled = on};
    // Tools without parameters leave the field at its default instead of storing the text of a
    // null.
    if (!spec->Parameters.IsNull()) state.parameters = kit::Dump(spec->Parameters.Get());
    out.push_back(std::move(state));
  }
  return out;
}

// An error for a single tool fails the whole list, and through itemFromRow the whole item.
kit::Result<std::vector<ToolInfo>> Manager::toolInfos(const std::vector<std::string>& names) {
  std::vector<ToolInfo> out;
  for (const auto& n : names) {
    auto spec = registry_->EffectiveSpec(n);
    if (!spec) return kit::Fail(spec.error());
    auto enabled = registry_->IsEnabled(n);
    if (!enabled) return kit::Fail(enabled.error());
    out.push_back(ToolInfo{n, spec->Description, *enabled});
  }
  return out;
}

// Live names come first; the names stored in the row serve only when the catalog gives none. Names
// the registry does not hold are skipped, so a server with no registered tools succeeds without
// any change.
kit::Status Manager::applyToolScope(const persist::MCPServer& row) {
  auto sc = normalizeMCPScope(row.scope);
  if (!sc) return kit::Fail(sc.error());
  std::vector<std::string> names = catalog_->ToolNames(row.name);
  if (names.empty()) {
    for (const auto& s : row.tools) {
      if (!s.name.empty()) names.push_back(s.name);
    }
  }
  for (const auto& n : names) {
    if (!registry_->Has(n)) continue;
    if (auto st = registry_->SetScope(n, *sc); !st) return kit::Fail(kit::Wrap(st.error(), "set mcp tool scope {}", n));
  }
  return {};
}

// While the catalog holds the server, tool flags and descriptions come from the registry, so they
// show the present state even where the row differs. Otherwise the tools come from the row.
kit::Result<Item> Manager::itemFromRow(const persist::MCPServer& row) {
  Item item{.Server = row};
  if (catalog_->Has(row.name)) {
    auto infos = toolInfos(catalog_->ToolNames(row.name));
    if (!infos) return kit::Fail(infos.error());
    // Held, but its connection ended: the next call connects again.
    item.Connected = !catalog_->Ended(row.name);
    item.Tools = std::move(*infos);
    return item;
  }
  item.Connected = row.connected;
  item.Tools = StoredInfos(row.tools);
  return item;
}

// ---- reading ----

kit::Result<std::vector<Item>> Manager::List(const kit::Context& ctx) {
  auto rows = repo_->List(ctx);
  if (!rows) return kit::Fail(rows.error());
  std::vector<Item> out;
  for (const auto& row : *rows) {
    auto item = itemFromRow(row);
    // One item that cannot be built fails the whole listing.
    if (!item) return kit::Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

kit::Result<Item> Manager::Get(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("mcp id is required");
  auto row = repo_->Get(ctx, id);
  if (!row) return kit::Fail(row.error());
  return itemFromRow(*row);
}

kit::Result<Item> Manager::GetByName(const kit::Context& ctx, std::string_view name) {
  if (name.empty()) return kit::Fail("mcp name is required");
  auto row = repo_->GetByName(ctx, name);
  if (!row) return kit::Fail(row.error());
  return itemFromRow(*row);
}

// ---- adding ----

kit::Result<Item> Manager::addWithScope(const kit::Context& ctx, std::string_view scope, const ServerSpec& in) {
  auto spec = normalizeSpec(in);
  if (!spec) return kit::Fail(spec.error());
  auto sc = normalizeMCPScope(scope);
  if (!sc) return kit::Fail(sc.error());
  // Taken after normalizing, so that " a " and "a" wait for the same lock.
  kit::MutexLock lock(serverLock(spec->Name));
  return addLocked(ctx, *sc, *spec);
}

kit::Result<Item> Manager::addLocked(const kit::Context& ctx, const std::string& scope, const ServerSpec& spec) {
  const std::string& name = spec.Name;
  // Finding nothing is the wanted outcome. Another error leaves it unknown whether the name is
  // taken, so it ends the add before anything is connected.
  if (auto existing = repo_->GetByName(ctx, name); existing) {
    return kit::Failf("mcp server already exists: {}", name);
  } else if (!kit::Is(existing.error(), persist::ErrMCPServerNotFound)) {
    return kit::Fail(existing.error());
  }
  // The catalog can hold a name that has no row, so it is asked separately.
  if (catalog_->Has(name)) return kit::Failf("mcp server already connected: {}", name);
  auto tools = catalog_->Connect(ctx, spec);
  if (!tools) return kit::Fail(tools.error());

  // A single reading of the clock, so created_at and updated_at are equal in a new row.
  kit::Time now = clock_->Now().UTC();
  persist::MCPServer row{.id = kit::NewID(),
                         .name = name,
                         .command = spec.Command,
                         .args = spec.Args,
                         .env = spec.Env,
                         .url = spec.URL,
                         .headers = spec.Headers,
                         .transport = spec.Transport,
                         .scope = scope,
                         .source = ManagerSource(),
                         .connected = true,
                         .created_at = now,
                         .updated_at = now};
  // registerAll has already removed its own registrations, so only the connection is left to
  // close.
  if (auto st = registerAll(*tools, scope); !st) {
    if (auto d = catalog_->Disconnect(name); !d) {
      return kit::Fail(Join(st.error(), "; disconnect: " + d.error().message()));
    }
    return kit::Fail(st.error());
  }
  auto states = persistToolStates(name, nullptr, NamesOf(*tools));
  if (!states) {
    // The tools are registered by now, so the undo has to be detach, not a bare disconnect.
    if (auto d = detach(name); !d) return kit::Fail(Join(states.error(), "; disconnect: " + d.error().message()));
    return kit::Fail(states.error());
  }
  row.tools = *states;
  // The row is saved last, so a server that failed to connect or register leaves none behind. When
  // saving fails, the connection is closed first and the tools follow; a failure there is added to
  // the text while the save error stays the cause.
  if (auto m = repo_->Create(ctx, row); !m) {
    const kit::Error& err = m.error();
    if (auto d = catalog_->Disconnect(name); !d) {
      return kit::Fail(kit::Error(fmt::format("save mcp server: {}; disconnect: {}", err.message(), d.error().message()),
                                  {err}));
    }
    for (const auto& t : *tools) {
      std::string n = t->Spec().Name;
      if (auto u = registry_->Unregister(n); !u) {
        return kit::Fail(kit::Error(
            fmt::format("save mcp server: {}; unregister {}: {}", err.message(), n, u.error().message()), {err}));
      }
    }
    return kit::Fail(err);
  }
  return Item{.Server = row, .Connected = true, .Tools = StoredInfos(row.tools)};
}

kit::Result<std::vector<Item>> Manager::ImportJSON(const kit::Context& ctx, std::string_view body,
                                                   std::string_view scope) {
  auto sc = normalizeMCPScope(scope);
  if (!sc) return kit::Fail(sc.error());
  // Scope and document are both checked in full before the first server is added.
  auto specs = ParseCursorJSON(body);
  if (!specs) return kit::Fail(specs.error());
  std::vector<Item> added;
  // Servers are added one by one. If a and b succeed and c fails, a and b are deleted again and
  // the error of c is returned.
  for (const auto& spec : *specs) {
    auto item = addWithScope(ctx, *sc, spec);
    if (item) {
      added.push_back(std::move(*item));
      continue;
    }
    const kit::Error& err = item.error();
    for (const auto& done : added) {
      // addWithScope has released its lock by now, which Delete needs to take for itself.
      if (auto d = Delete(ctx, done.Server.id); !d) {
        return kit::Fail(Join(err, fmt::format("; rollback {}: {}", done.Server.name, d.error().message())));
      }
    }
    return kit::Fail(err);
  }
  return added;
}

// ---- updating ----

kit::Result<Item> Manager::UpdateJSON(const kit::Context& ctx, std::string_view id, std::string_view body) {
  if (id.empty()) return kit::Fail("mcp id is required");
  auto specs = ParseCursorJSON(body);
  if (!specs) return kit::Fail(specs.error());
  // The id names a single row, so a document with two servers leaves no way to choose.
  if (specs->size() != 1) return kit::Fail("update mcp accepts exactly one server");
  return Update(ctx, id, specs->front());
}

kit::Result<Item> Manager::Update(const kit::Context& ctx, std::string_view id, const ServerSpec& in) {
  auto spec = normalizeSpec(in);
  if (!spec) return kit::Fail(spec.error());
  auto first = repo_->Get(ctx, id);
  if (!first) return kit::Fail(first.error());
  // Both names, in byte order; then the row as it stands under the locks.
  std::string a = first->name, b = spec->Name;
  // Every update takes its two locks in this order, so one that renames "alpha" to "beta" and one
  // that renames "beta" to "alpha" both lock "alpha" first and cannot block each other.
  if (b < a) std::swap(a, b);
  std::optional<kit::Result<Item>> done;
  // Without a rename both names share one mutex, which must not be locked twice.
  if (b == a) {
    kit::MutexLock lock(serverLock(a));
    done = updateUnderLocks(ctx, id, *first, *spec);
  } else {
    kit::MutexLock lock_a(serverLock(a));
    kit::MutexLock lock_b(serverLock(b));
    done = updateUnderLocks(ctx, id, *first, *spec);
  }
  // Renamed meanwhile by another update: start over with its new name.
  if (!done) return Update(ctx, id, in);
  return std::move(*done);
}

// Gives no value when the row now bears a name that neither held lock covers. A row that already
// has the new name is covered by the second lock, so the update goes on.
std::optional<kit::Result<Item>> Manager::updateUnderLocks(const kit::Context& ctx, std::string_view id,
                                                        const persist::MCPServer& first, const ServerSpec& spec) {
  auto row = repo_->Get(ctx, id);
  if (!row) return kit::Result<Item>(kit::Fail(row.error()));
  if (row->name != first.name && row->name != spec.Name) return std::nullopt;
  return updateLocked(ctx, *row, spec);
}

kit::Result<Item> Manager::updateLocked(const kit::Context& ctx, const persist::MCPServer& row,
                                        const ServerSpec& spec) {
  // The clash is checked before detaching, so a name in use by another row leaves the running
  // server undisturbed.
  if (spec.Name != row.name) {
    if (auto other = repo_->GetByName(ctx, spec.Name); other) {
      if (other->id != row.id) return kit::Failf("mcp server already exists: {}", spec.Name);
    } else if (!kit::Is(other.error(), persist::ErrMCPServerNotFound)) {
      return kit::Fail(other.error());
    }
  }
  // Both copies describe the server as it was before the change, and restore works from them.
  const ServerSpec previous = SpecFromRow(row);
  const States prev_states = row.tools;
  if (auto st = detach(row.name); !st) return kit::Fail(st.error());

  // Brings the previous settings back after a failure x; take_down is the
  // step that removes the new connection first (none when it never came).
  auto restore = [&](const kit::Error& x, const std::function<kit::Status()>& take_down) -> kit::Error {
    // If the new connection cannot be taken down, the previous one is not attempted.
    if (take_down) {
      if (auto d = take_down(); !d) return Join(x, "; disconnect: " + d.error().message());
    }
    if (auto st = attach(ctx, row.scope, previous); !st) return Join(x, "; restore previous: " + st.error().message());
    if (auto st = applyStoredEnabled(prev_states); !st) {
      return Join(x, "; restore previous prefs: " + st.error().message());
    }
    return x;
  };
  // For a failure of registerAll, which has cleared its own registrations: only the connection is
  // left. Once registration has succeeded, detach_new is needed to remove the tools as well.
  auto disconnect_new = [&]() -> kit::Status {
    auto d = catalog_->Disconnect(spec.Name);
    if (!d) return kit::Fail(d.error());
    return {};
  };
  auto detach_new = [&]() -> kit::Status { return detach(spec.Name); };

  auto tools = catalog_->Connect(ctx, spec);
  if (!tools) return kit::Fail(restore(tools.error(), nullptr));
  if (auto st = registerAll(*tools, row.scope); !st) return kit::Fail(restore(st.error(), disconnect_new));
  // A tool that was turned off stays off if the new settings still offer it, because the stored
  // flags go to the registry before the states are collected.
  if (auto st = applyStoredEnabled(prev_states); !st) return kit::Fail(restore(st.error(), detach_new));
  auto states = persistToolStates(spec.Name, &prev_states, NamesOf(*tools));
  if (!states) return kit::Fail(restore(states.error(), detach_new));

  // Starts from the old row, so id, scope, source and created_at carry over.
  persist::MCPServer next = row;
  next.name = spec.Name;
  next.command = spec.Command;
  next.args = spec.Args;
  next.env = spec.Env;
  next.url = spec.URL;
  next.headers = spec.Headers;
  next.transport = spec.Transport;
  next.connected = true;
  next.tools = *states;
  next.updated_at = clock_->Now().UTC();
  if (auto m = repo_->Update(ctx, next); !m) {
    const kit::Error& err = m.error();
    std::string head = "save mcp server: " + err.message();
    // Unlike restore, this path still tries to attach the previous settings when taking down the
    // new ones fails, and reports both failures.
    if (auto d = detach(spec.Name); !d) {
      if (auto a = attach(ctx, row.scope, previous); !a) {
        return kit::Fail(kit::Error(
            fmt::format("{}; disconnect: {}; restore previous: {}", head, d.error().message(), a.error().message()),
            {err}));
      }
      return kit::Fail(kit::Error(fmt::format("{}; disconnect: {}", head, d.error().message()), {err}));
    }
    if (auto a = attach(ctx, row.scope, previous); !a) {
      return kit::Fail(kit::Error(fmt::format("{}; restore previous: {}", head, a.error().message()), {err}));
    }
    if (auto p = applyStoredEnabled(prev_states); !p) {
      return kit::Fail(kit::Error(fmt::format("{}; restore previous prefs: {}", head, p.error().message()), {err}));
    }
    // Writes the earlier row again, so that the store agrees with the connection just restored.
    if (auto v = repo_->Update(ctx, row); !v) {
      return kit::Fail(kit::Error(fmt::format("{}; revert row: {}", head, v.error().message()), {err}));
    }
    return kit::Fail(err);
  }
  return Item{.Server = next, .Connected = true, .Tools = StoredInfos(next.tools)};
}

// ---- deleting ----

kit::Status Manager::Delete(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("mcp id is required");
  // The first read only finds the name to lock; the second, under the lock, is the one acted on.
  auto first = rowToDelete(ctx, id);
  if (!first) return kit::Fail(first.error());
  kit::MutexLock lock(serverLock(first->name));
  auto row = rowToDelete(ctx, id);
  if (!row) return kit::Fail(row.error());
  if (row->name != first->name) {
    // Released before starting over, since waiting for another name while holding this one would
    // break the lock order that Update keeps.
    lock.Unlock();
    return Delete(ctx, id);
  }
  auto tools = catalog_->Disconnect(row->name);
  if (!tools) return kit::Fail(tools.error());
  for (const auto& t : *tools) {
    if (auto st = registry_->Unregister(t->Spec().Name); !st) return st;
  }
  // The row goes last: if disconnecting or unregistering fails, it is still there and the delete
  // can be called again.
  return repo_->Delete(ctx, id);
}

// Lets a row that Get fails on be deleted. "Not found" is final, but after another error the list
// is searched for a row with this id that is marked refused. If that finds nothing, or listing
// fails, the error from Get is returned.
kit::Result<persist::MCPServer> Manager::rowToDelete(const kit::Context& ctx, std::string_view id) {
  auto row = repo_->Get(ctx, id);
  if (row || kit::Is(row.error(), persist::ErrMCPServerNotFound)) return row;
  auto all = repo_->List(ctx);
  if (!all) return kit::Fail(row.error());
  for (auto& r : *all) {
    if (r.id == id && r.refused) return std::move(r);
  }
  return row;
}

// ---- connections and tool states ----

kit::Result<persist::MCPServer> Manager::lookup(const kit::Context& ctx, std::string_view mcp_id,
                                                std::string_view name) {
  std::string id(kit::TrimSpace(mcp_id)), n(kit::TrimSpace(name));
  if (id.empty() && n.empty()) return kit::Fail("mcp_id or name is required");
  // The id wins when both are given, and the name is then ignored, even if it belongs to another
  // server.
  auto row = !id.empty() ? repo_->Get(ctx, id) : repo_->GetByName(ctx, n);
  if (!row) {
    kit::Log("get mcp {}: {}", !id.empty() ? id : n, row.error());
    return kit::Fail(row.error());
  }
  return row;
}

// With force unset, a server the catalog already holds is returned as it is; with force set, it is
// connected again. The given row may be out of date: only its id and name are used, and everything
// else comes from the fresh read.
kit::Result<Item> Manager::connectRow(const kit::Context& ctx, bool force, const persist::MCPServer& given) {
  kit::MutexLock lock(serverLock(given.name));
  // The row as it stands under the lock.
  auto fresh = repo_->Get(ctx, given.id);
  if (!fresh) return kit::Fail(fresh.error());
  persist::MCPServer row = *fresh;
  if (row.name != given.name) {
    lock.Unlock();
    // Passes on the fresh row, whose name picks the lock for the next try.
    return connectRow(ctx, force, row);
  }
  if (!force && catalog_->Has(row.name)) return itemFromRow(row);
  auto tools = catalog_->Connect(ctx, SpecFromRow(row));
  if (!tools) return kit::Fail(tools.error());
  auto undo = [&](const kit::Error& err) -> kit::Error {
    if (auto d = detach(row.name); !d) return Join(err, "; disconnect: " + d.error().message());
    return err;
  };
  // A forced connect can meet tools that are still registered, so only the missing ones are added.
  // A failure from here on detaches the server and not just what this call registered.
  if (auto st = registerMissing(*tools, row.scope); !st) return kit::Fail(undo(st.error()));
  if (auto st = applyStoredEnabled(row.tools); !st) return kit::Fail(undo(st.error()));
  // Passing the stored states keeps the flags chosen earlier; tools new to this connection come in
  // with the registry's own flag.
  auto states = persistToolStates(row.name, &row.tools, catalog_->ToolNames(row.name));
  if (!states) return kit::Fail(undo(states.error()));
  row.tools = *states;
  row.connected = true;
  row.updated_at = clock_->Now().UTC();
  if (auto u = repo_->Update(ctx, row); !u) {
    if (auto d = detach(row.name); !d) {
      return kit::Fail(kit::Error(
          fmt::format("save mcp {}: {}; disconnect: {}", row.name, u.error().message(), d.error().message()),
          {u.error()}));
    }
    return kit::Fail(kit::Wrap(u.error(), "save mcp {}", row.name));
  }
  return itemFromRow(row);
}

kit::Result<Item> Manager::Connect(const kit::Context& ctx, std::string_view mcp_id, std::string_view name) {
  auto row = lookup(ctx, mcp_id, name);
  if (!row) return kit::Fail(row.error());
  // Forced, so a connection that is already there does not end the call early.
  auto item = connectRow(ctx, true, *row);
  if (!item) kit::Log("connect mcp {}: {}", row->name, item.error());
  return item;
}

// Brings up the stored servers one after another. A server that fails is logged and the next one
// is tried, so one broken entry does not keep the others down; only a failed listing or the end of
// the context makes the call fail.
kit::Status Manager::Restore(const kit::Context& ctx) {
  auto rows = repo_->List(ctx);
  if (!rows) return kit::Fail(rows.error());
  for (const auto& row : *rows) {
    if (auto err = ctx.Err()) return kit::Fail(*err);
    // A refused row is never connected, but its reason still reaches the log.
    if (row.refused) {
      kit::Log("connect mcp {}: {}", row.name, row.refused->error);
      continue;
    }
    if (auto item = connectRow(ctx, false, row); !item) {
      // When the context has ended, the error most likely comes from that, so the call stops here
      // instead of logging a failure for this server.
      if (ctx.Done()) return kit::Fail(*ctx.Err());
      kit::Log("connect mcp {}: {}", row.name, item.error());
    }
  }
  return {};
}

// Turns on the named tools of a connected server and saves the resulting flags. With no names, or
// only blank ones, it takes all live tools. Tools not named keep their flags, so this call never
// turns one off.
kit::Result<Item> Manager::Activate(const kit::Context& ctx, std::string_view mcp_id, std::string_view name,
                                    const std::vector<std::string>& tool_names) {
  auto found = lookup(ctx, mcp_id, name);
  if (!found) return kit::Fail(found.error());
  kit::MutexLock lock(serverLock(found->name));
  // Read again under the lock, so that a toggle made meanwhile is kept.
  auto fresh = repo_->Get(ctx, found->id);
  if (!fresh) return kit::Fail(fresh.error());
  persist::MCPServer row = *fresh;
  if (row.name != found->name) {
    lock.Unlock();
    // Goes on by id, because the name the caller gave may no longer lead to this row.
    return Activate(ctx, row.id, "", tool_names);
  }
  if (!catalog_->Has(row.name)) {
    return kit::Failf("mcp {} is not connected; call ConnectMCP first", kit::Quote(row.name));
  }
  std::vector<std::string> live = catalog_->ToolNames(row.name);
  std::set<std::string, std::less<>> live_set(live.begin(), live.end());
  std::vector<std::string> requested;
  std::set<std::string, std::less<>> seen;
  for (const auto& n : tool_names) {
    std::string t(kit::TrimSpace(n));
    // Drops blanks and repeats but keeps the order: " a ", "a" and "" leave just "a".
    if (t.empty() || !seen.insert(t).second) continue;
    requested.push_back(t);
  }
  if (requested.empty()) requested = live;
  std::vector<std::string> unknown;
  // Checked in full before any preference changes, so one wrong name leaves every tool as it was.
  // The message lists all unknown names, not just the first.
  for (const auto& n : requested) {
    if (!live_set.count(n)) unknown.push_back(n);
  }
  if (!unknown.empty()) {
    std::string joined;
    for (const auto& n : unknown) joined += (joined.empty() ? "" : ", ") + n;
    return kit::Failf("unknown mcp tools: {}", joined);
  }
  for (const auto& n : requested) {
    if (auto st = applyPref(n, true); !st) {
      kit::Log("activate mcp tool {}: {}", n, st.error());
      return kit::Fail(kit::Wrap(st.error(), "activate mcp tool {}", n));
    }
  }
  // No previous states are passed, so the flags just set are read back from the registry. Passing
  // row.tools would put the old flags back and undo the activation.
  auto states = persistToolStates(row.name, nullptr, live);
  if (!states) return kit::Fail(states.error());
  row.tools = *states;
  row.updated_at = clock_->Now().UTC();
  if (auto u = repo_->Update(ctx, row); !u) {
    kit::Log("save mcp {}: {}", row.name, u.error());
    return kit::Fail(kit::Wrap(u.error(), "save mcp {}", row.name));
  }
  return itemFromRow(row);
}

// Finds the owner by searching the tool names stored in the rows, so it also works for a server
// that is not connected. Only the first row that holds the name is handled. The change goes to the
// stored state alone; the registry is not called here.
kit::Status Manager::SetToolEnabled(const kit::Context& ctx, std::string_view tool_name, bool enabled) {
  std::string name(kit::TrimSpace(tool_name));
  if (name.empty()) return kit::Fail("tool name is required");
  auto rows = repo_->List(ctx);
  if (!rows) return kit::Fail(rows.error());
  auto holds = [&](const persist::MCPServer& r) {
    for (const auto& s : r.tools) {
      if (s.name == name) return true;
    }
    return false;
  };
  for (const auto& found : *rows) {
    if (!holds(found)) continue;
    kit::MutexLock lock(serverLock(found.name));
    // Read again so that the flag is set in the current row and saving does not put back older
    // values of its other fields.
    auto fresh = repo_->Get(ctx, found.id);
    if (!fresh) return kit::Fail(fresh.error());
    persist::MCPServer row = *fresh;
    for (auto& s : row.tools) {
      if (s.name == name) s.enabled = enabled;
    }
    row.updated_at = clock_->Now().UTC();
    return repo_->Update(ctx, row);
  }
  return {};
}

kit::Result<Item> Manager::SetScope(const kit::Context& ctx, std::string_view id, std::string_view scope) {
  if (id.empty()) return kit::Fail("mcp id is required");
  auto sc = normalizeMCPScope(scope);
  if (!sc) return kit::Fail(sc.error());
  auto first = repo_->Get(ctx, id);
  if (!first) return kit::Fail(first.error());
  kit::MutexLock lock(serverLock(first->name));
  auto fresh = repo_->Get(ctx, id);
  if (!fresh) return kit::Fail(fresh.error());
  persist::MCPServer row = *fresh;
  if (row.name != first->name) {
    lock.Unlock();
    return SetScope(ctx, id, scope);
  }
  // An unchanged scope skips the save and leaves updated_at alone, but the registered tools are
  // still set below, which brings any that differ into line with the row.
  if (row.scope != *sc) {
    row.scope = *sc;
    row.updated_at = clock_->Now().UTC();
    if (auto st = repo_->Update(ctx, row); !st) return kit::Fail(st.error());
  }
  if (auto st = applyToolScope(row); !st) return kit::Fail(st.error());
  return itemFromRow(row);
}

}  // namespace harness::tool::mcp
