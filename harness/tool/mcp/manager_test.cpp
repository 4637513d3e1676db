/*
 * Exercises the manager that keeps three stores in step: the stored rows, the live connections and
 * the tool registry. Most tests build a Fixture, make a chosen step of one of its fakes fail, and
 * then check both the error text and what is left in each store. Error strings are mostly compared
 * whole, so the wording and order of joined parts ("first; second; ...") are pinned here. The
 * manager shares the fakes with the test, so a test can change them between two calls. Two tests
 * use the real catalogue against peer processes, for behaviour the fake does not model.
 */
#include "harness/tool/mcp/manager.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "harness/persist/errors.h"
#include "harness/tool/mcp/bridge.h"
#include "harness/tool/mcp/catalog.h"
#include "harness/tool/registry.h"
#include "kit/id.h"
#include "kit/json.h"
#include "testing/fixtures/tempdir.h"
#include "testing/mcppeers/peers.h"
#include "testing/wait/wait.h"

namespace harness::tool::mcp {
namespace {

// Rows in memory, newest update first; each operation can be made to fail.
class FakeRepo : public persist::MCPRepository {
 public:
  // The failure is checked before the map is touched, so a refused create leaves no row and is not
  // counted. A row with the same id is overwritten.
  kit::Status Create(const kit::Context&, const persist::MCPServer& s) override {
    std::lock_guard lock(mu_);
    if (fail_create) return kit::Fail("disk full");
    rows_[s.id] = s;
    ++writes;
    return {};
  }
  // Does not look at unreadable, so a row that Get refuses can still be removed. Deletes are not
  // counted in writes.
  kit::Status Delete(const kit::Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    if (fail_delete) return kit::Fail("delete refused");
    if (!rows_.erase(std::string(id))) return kit::Fail(persist::ErrMCPServerNotFound);
    return {};
  }
  // A missing row and an unreadable one fail differently: only the first is ErrMCPServerNotFound,
  // so a caller can tell "gone" from "there but broken".
  kit::Result<persist::MCPServer> Get(const kit::Context&, std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(std::string(id));
    if (it == rows_.end()) return kit::Fail(persist::ErrMCPServerNotFound);
    if (unreadable.count(it->first)) return kit::Fail("unmarshal mcp env: broken");
    return it->second;
  }
  // Takes no notice of unreadable: a broken row is found by name and comes back in full. With
  // equal names the lowest id wins, as the map is walked in id order.
  kit::Result<persist::MCPServer> GetByName(const kit::Context&, std::string_view name) override {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : rows_) {
      if (r.name == name) return r;
    }
    return kit::Fail(persist::ErrMCPServerNotFound);
  }
  kit::Result<std::vector<persist::MCPServer>> List(const kit::Context&) override {
    std::lock_guard lock(mu_);
    std::vector<persist::MCPServer> out;
    for (auto& [id, r] : rows_) {
      if (!unreadable.count(id)) {
        out.push_back(r);
        continue;
      }
      persist::MCPServer refused{.id = r.id, .name = r.name, .transport = r.transport};
      refused.refused = kit::Refusal{r.id, kit::Error("unmarshal mcp env: broken")};
      out.push_back(std::move(refused));
    }
    // Rows with the same updated_at may come out in either order, since std::sort is not stable.
    // The tests that read Rows().front() hold a single row.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.updated_at > b.updated_at; });
    return out;
  }
  kit::Status Update(const kit::Context&, const persist::MCPServer& s) override {
    std::lock_guard lock(mu_);
    // A countdown, not a switch: 1 refuses the next update and lets the one after it through, 2
    // refuses both. The restore chain test needs that difference.
    if (fail_updates > 0) {
      --fail_updates;
      return kit::Fail("update refused");
    }
    rows_[s.id] = s;
    ++writes;
    return {};
  }
  std::vector<persist::MCPServer> Rows() { return List({}).value(); }

  // Rows that read as a refusal: listed by List, refused by Get.
  std::set<std::string> unreadable;
  bool fail_create = false;
  bool fail_delete = false;
  int fail_updates = 0;
  // Successful creates and updates only, so an unchanged count proves that a call stored nothing.
  int writes = 0;

 private:
  // Guards rows_. It is not recursive, so no method may call another locking one while holding it.
  std::mutex mu_;
  std::map<std::string, persist::MCPServer> rows_;
};

// Carries a spec and nothing more. Execute returns an empty result, because the tests built on it
// look at registration and state, not at calls.
class FakeTool : public core::Tool {
 public:
  explicit FakeTool(core::ToolSpec s) : spec_(std::move(s)) {}
  core::ToolSpec Spec() const override { return spec_; }
  kit::Result<core::ToolResult> Execute(const kit::Context&, std::string_view) override { return core::ToolResult{}; }

 private:
  core::ToolSpec spec_;
};

// Servers reachable by name (URL), each with its remote tool names.
class FakeCatalog : public Connections {
 public:
  // A name that is already live is refreshed: it keeps the tools of its first connect, even if
  // reachable has changed since. If the given URL is gone the refresh fails but the old entry
  // stays live. The two failures read differently ("refresh" or "connect"), which shows a test
  // whether the name was live at that moment.
  kit::Result<std::vector<ToolPtr>> Connect(const kit::Context&, const ServerSpec& spec) override {
    // Counted before any check, so failed attempts count too.
    ++connects[spec.Name];
    if (auto it = live_.find(spec.Name); it != live_.end()) {
      if (!reachable.count(spec.URL)) return kit::Failf("refresh {} failed", spec.Name);
      return it->second.tools;
    }
    auto r = reachable.find(spec.URL);
    if (r == reachable.end()) return kit::Failf("connect {}: unreachable", spec.Name);
    Live l;
    for (const auto& t : r->second) {
      l.tools.push_back(std::make_shared<FakeTool>(core::ToolSpec{
          .Name = functionName(spec.Name, t),
          .Description = "【MCP:" + spec.Name + "】" + t,
          .Parameters = kit::JSON{{"type", "object"}, {"properties", kit::JSON::object()}},
          .Permission = "auto"}));
      // Pushed in step with tools, as RemoteName pairs the two lists by index.
      l.remote.push_back(t);
    }
    live_[spec.Name] = l;
    return l.tools;
  }
  // A refused close leaves the connection live. An unknown name is no error and returns an empty
  // list, while a successful close hands back the tools the connection had.
  kit::Result<std::vector<ToolPtr>> Disconnect(std::string_view name) override {
    if (fail_disconnect.count(std::string(name))) return kit::Failf("close {} failed", name);
    auto it = live_.find(std::string(name));
    if (it == live_.end()) return std::vector<ToolPtr>{};
    auto tools = it->second.tools;
    live_.erase(it);
    return tools;
  }
  bool Has(std::string_view name) const override { return live_.count(std::string(name)) > 0; }
  // Connections of this fake end only through Disconnect. The case of one ending by itself is
  // tested with the real catalogue.
  bool Ended(std::string_view) const override { return false; }
  std::vector<std::string> ToolNames(std::string_view name) const override {
    std::vector<std::string> out;
    if (auto it = live_.find(std::string(name)); it != live_.end()) {
      for (auto& t : it->second.tools) out.push_back(t->Spec().Name);
    }
    return out;
  }
  // Finds the local name's position in tools and returns the remote name at that position, or an
  // empty string if the server or the tool is unknown.
  std::string RemoteName(std::string_view name, std::string_view tool) const override {
    auto it = live_.find(std::string(name));
    if (it == live_.end()) return "";
    for (size_t i = 0; i < it->second.tools.size(); ++i) {
      if (it->second.tools[i]->Spec().Name == tool) return it->second.remote[i];
    }
    return "";
  }

  std::map<std::string, std::vector<std::string>> reachable;  // URL -> remote tools
  // Server names whose Disconnect is refused.
  std::set<std::string> fail_disconnect;
  // Connect attempts by server name. Reading an absent name with [] yields 0, which is how a test
  // shows that no attempt was made.
  std::map<std::string, int> connects;

 private:
  // Both lists have the same length and order: remote[i] is the server's own name for tools[i].
  struct Live {
    std::vector<ToolPtr> tools;
    std::vector<std::string> remote;
  };
  std::map<std::string, Live> live_;
};

// The real registry, with failures on chosen tool names.
class FlakyRegistry : public ToolRegistry {
 public:
  // Members are initialised in the order they are declared, so real has to stay above inner, which
  // is made from it.
  FlakyRegistry() : real(NewRegistry()), inner(RegistryOf(real)) {}
  // The name is checked before tool is moved on, so a refusal leaves the registry as it was.
  kit::Status RegisterWithSource(ToolPtr tool, std::string_view source) override {
    if (fail_register.count(tool->Spec().Name)) return kit::Fail("register refused");
    return inner->RegisterWithSource(std::move(tool), source);
  }
  kit::Status Unregister(std::string_view name) override {
    if (fail_unregister.count(std::string(name))) return kit::Fail("unregister refused");
    return inner->Unregister(name);
  }
  bool Has(std::string_view name) const override { return inner->Has(name); }
  kit::Result<bool> IsEnabled(std::string_view name) const override { return inner->IsEnabled(name); }
  kit::Result<core::ToolSpec> EffectiveSpec(std::string_view name) const override { return inner->EffectiveSpec(name); }
  kit::Status SetScope(std::string_view name, std::string_view scope) override {
    if (fail_scope.count(std::string(name))) return kit::Fail("scope refused");
    return inner->SetScope(name, scope);
  }
  kit::Status ApplyPref(std::string_view name, bool enabled, std::string_view permission) override {
    if (fail_pref.count(std::string(name))) return kit::Fail("pref refused");
    return inner->ApplyPref(name, enabled, permission);
  }

  // Tests go through real to read state or set it up without meeting the failure sets. The manager
  // sees only the wrapper.
  std::shared_ptr<Registry> real;
  std::shared_ptr<ToolRegistry> inner;
  // Tool names for which the matching call is refused. All other names reach the real registry.
  std::set<std::string> fail_register, fail_unregister, fail_scope, fail_pref;
};

// The three fakes are declared above m because NewManager receives them while the members are
// being initialised.
struct Fixture {
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
  std::shared_ptr<FlakyRegistry> registry = std::make_shared<FlakyRegistry>();
  std::shared_ptr<Manager> m = NewManager(repo, catalog, registry).value();
  kit::Context ctx = kit::Context::Background();

  Fixture() {
    catalog->reachable["http://a"] = {"x", "y"};
    catalog->reachable["http://b"] = {"z"};
    catalog->reachable["http://c"] = {"w"};
  }
  static ServerSpec Spec(std::string name, std::string url) {
    return ServerSpec{.Name = std::move(name), .URL = std::move(url), .Transport = "http"};
  }
  // For set-up steps that are expected to succeed. The empty scope is stored as "global".
  Item Add(std::string name, std::string url) { return m->addWithScope(ctx, "", Spec(name, url)).value(); }
};

std::string Msg(const kit::Error& e) { return e.message(); }

TEST(Manager, NewManagerChecksItsPartsInOrder) {
  Fixture f;
  // Each call supplies one part more than the last, so the message shows which missing part is
  // reported first.
  EXPECT_EQ(Msg(NewManager(nullptr, nullptr, nullptr).error()), "mcp repository is required");
  EXPECT_EQ(Msg(NewManager(f.repo, nullptr, nullptr).error()), "mcp catalog is required");
  EXPECT_EQ(Msg(NewManager(f.repo, f.catalog, nullptr).error()), "tool registry is required");
}

TEST(Manager, AddsDisabledToolsThenActivatesAndRecordsToggles) {
  Fixture f;
  Item item = f.Add("srv", "http://a");
  EXPECT_TRUE(item.Connected);
  EXPECT_EQ(item.Server.scope, "global");
  EXPECT_EQ(item.Server.id.size(), 32u);
  ASSERT_EQ(item.Tools.size(), 2u);
  // A newly added server's tools are registered but switched off until Activate enables them.
  EXPECT_EQ(item.Tools[0], (ToolInfo{"srv__x", "【MCP:srv】x", false}));
  EXPECT_EQ(f.registry->real->EffectiveSpec("srv__x").value().Source, "mcp");
  auto row = f.repo->Rows().front();
  // The row keeps the remote name beside the local one. Index 1 is "y" because the server's own
  // order, {"x", "y"}, is kept.
  EXPECT_EQ(row.tools[1].remote_name, "y");
  EXPECT_FALSE(row.tools[1].enabled);

  // The unknown names are reported together, in the order given. They are checked before anything
  // is enabled: srv__x is valid, yet it is still off afterwards.
  EXPECT_EQ(Msg(f.m->Activate(f.ctx, "", "srv", {"srv__x", "zz", "qq"}).error()), "unknown mcp tools: zz, qq");
  EXPECT_FALSE(f.registry->real->IsEnabled("srv__x").value());
  // Server and tool names are trimmed, and repeats and blanks dropped, so these three entries
  // amount to srv__x alone and srv__y stays off.
  auto one = f.m->Activate(f.ctx, "", " srv ", {" srv__x ", "srv__x", ""});
  ASSERT_TRUE(one) << Msg(one.error());
  EXPECT_TRUE(one->Tools[0].Enabled);
  EXPECT_FALSE(one->Tools[1].Enabled);
  // An empty list means every tool of the server. The server is found by id here, with no name
  // given.
  auto all = f.m->Activate(f.ctx, item.Server.id, "", {});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Tools[1].Enabled);
  EXPECT_TRUE(f.repo->Rows().front().tools[1].enabled);

  // A toggle of the tool routes: a built-in name writes nothing.
  int writes = f.repo->writes;
  // Shell belongs to no server, so the call succeeds without touching a row. The toggle of srv__y
  // below does reach its row.
  EXPECT_TRUE(f.m->SetToolEnabled(f.ctx, "Shell", false));
  EXPECT_EQ(f.repo->writes, writes);
  EXPECT_TRUE(f.m->SetToolEnabled(f.ctx, "srv__y", false));
  EXPECT_FALSE(f.repo->Rows().front().tools[1].enabled);
  EXPECT_EQ(Msg(f.m->SetToolEnabled(f.ctx, " ", true).error()), "tool name is required");
}

TEST(Manager, ReconnectsKeepAPermissionTheUserChose) {
  Fixture f;
  f.Add("srv", "http://a");
  // Set straight on the registry, with the tool still disabled. Activate then has to flip the
  // enabled state without resetting the permission to the "auto" of the tool's own spec.
  ASSERT_TRUE(f.registry->real->ApplyPref("srv__x", false, "confirm"));
  ASSERT_TRUE(f.m->Activate(f.ctx, "", "srv", {}));
  EXPECT_EQ(f.registry->real->EffectiveSpec("srv__x").value().Permission, "confirm");
  EXPECT_EQ(f.registry->real->EffectiveSpec("srv__y").value().Permission, "auto");
  // Connecting a live server again must keep both the chosen permission and the enabled state.
  ASSERT_TRUE(f.m->Connect(f.ctx, "", "srv"));
  EXPECT_EQ(f.registry->real->EffectiveSpec("srv__x").value().Permission, "confirm");
  EXPECT_TRUE(f.registry->real->IsEnabled("srv__x").value());
}

TEST(Manager, AddRefusesTakenNamesAndBadScopes) {
  Fixture f;
  f.Add("srv", "http://a");
  // The name is trimmed before the lookup, so " srv " collides with srv even though the URL
  // differs.
  EXPECT_EQ(Msg(f.m->addWithScope(f.ctx, "", Fixture::Spec(" srv ", "http://b")).error()), "mcp server already exists: srv");
  // Live in the catalogue without a row.
  ASSERT_TRUE(f.catalog->Connect(f.ctx, Fixture::Spec("ghost", "http://b")));
  // No row is called ghost, so only a check against the live connections can refuse it.
  EXPECT_EQ(Msg(f.m->addWithScope(f.ctx, "", Fixture::Spec("ghost", "http://b")).error()),
            "mcp server already connected: ghost");
  // Scopes are compared with their case: "Global" is not "global".
  EXPECT_EQ(Msg(f.m->addWithScope(f.ctx, "Global", Fixture::Spec("n", "http://b")).error()),
            "mcp scope must be \"global\" or \"subagent\"");
  // The text is not JSON, yet the error is about the scope, so the scope is checked before the
  // text is parsed.
  EXPECT_EQ(Msg(f.m->ImportJSON(f.ctx, "not even json", "Global").error()), "mcp scope must be \"global\" or \"subagent\"");
  EXPECT_EQ(Msg(f.m->addWithScope(f.ctx, "", Fixture::Spec(" ", "http://b")).error()), "mcp name is required");
}

TEST(Manager, ImportRollsBackTheServersItAddedWhenOneFails) {
  Fixture f;
  // a is added before b fails, so its row, connection and tools must all be gone again afterwards.
  auto r = f.m->ImportJSON(f.ctx,
                           R"({"mcpServers":{"a":{"url":"http://a"},"b":{"url":"http://down"},"c":{"url":"http://c"}}})", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "connect b: unreachable");
  EXPECT_TRUE(f.repo->Rows().empty());
  EXPECT_FALSE(f.catalog->Has("a"));
  EXPECT_FALSE(f.registry->Has("a__x"));

  // A removal that fails stops the undoing and joins both errors.
  f.repo->fail_delete = true;
  // With deletes refused, a cannot be undone. The message gives the original cause first, then the
  // server whose rollback failed.
  auto r2 = f.m->ImportJSON(f.ctx, R"({"mcpServers":{"a":{"url":"http://a"},"b":{"url":"http://down"}}})", "subagent");
  ASSERT_FALSE(r2);
  EXPECT_EQ(Msg(r2.error()), "connect b: unreachable; rollback a: delete refused");
  f.repo->fail_delete = false;

  // A fresh fixture, because the refused delete left a's row in f and its name would count as
  // taken.
  Fixture g;
  auto ok = g.m->ImportJSON(g.ctx, R"({"mcpServers":{"a":{"url":"http://a"},"c":{"url":"http://c"}}})", "subagent");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ(g.registry->real->EffectiveSpec("c__w").value().Scope, "subagent");
}

TEST(Manager, AddUndoesEachStepWhenALaterOneFails) {
  // arrange plants the failures before the add, and want is the complete message expected.
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string want;
  };
  // The cases follow the order of the steps: register the tools, set their scope, save the row.
  // Where the undoing works the bare cause comes back ("disk full"). Where it fails too, the
  // second error is appended, and a save failure then also gains its "save mcp server: " prefix.
  const Case cases[] = {
      {"register", [](Fixture& f) { f.registry->fail_register = {"srv__y"}; }, "register refused"},
      {"register and unregister",
       [](Fixture& f) {
         // srv__x is registered before srv__y is refused, so it is the one to take back, and that
         // is refused as well.
         f.registry->fail_register = {"srv__y"};
         f.registry->fail_unregister = {"srv__x"};
       },
       "register refused; unregister srv__x: unregister refused"},
      {"scope", [](Fixture& f) { f.registry->fail_scope = {"srv__x"}; }, "scope refused"},
      {"scope and disconnect",
       [](Fixture& f) {
         f.registry->fail_scope = {"srv__x"};
         f.catalog->fail_disconnect = {"srv"};
       },
       "scope refused; disconnect: close srv failed"},
      {"save", [](Fixture& f) { f.repo->fail_create = true; }, "disk full"},
      {"save and disconnect",
       [](Fixture& f) {
         // The row is saved last, so by now the connection is live and both have to be undone.
         f.repo->fail_create = true;
         f.catalog->fail_disconnect = {"srv"};
       },
       "save mcp server: disk full; disconnect: close srv failed"},
      {"save and unregister",
       [](Fixture& f) {
         f.repo->fail_create = true;
         f.registry->fail_unregister = {"srv__x"};
       },
       "save mcp server: disk full; unregister srv__x: unregister refused"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.arrange(f);
    auto r = f.m->addWithScope(f.ctx, "global", Fixture::Spec("srv", "http://a"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Msg(r.error()), c.want) << c.name;
    EXPECT_TRUE(f.repo->Rows().empty()) << c.name;
    // A case that blocks the disconnect leaves the connection behind, so its absence is checked
    // only in the others.
    if (f.catalog->fail_disconnect.empty()) {
      EXPECT_FALSE(f.catalog->Has("srv")) << c.name;
    }
    // Tools may remain when either the unregistering or the disconnect was made to fail, hence
    // both conditions.
    if (f.registry->fail_unregister.empty() && f.catalog->fail_disconnect.empty()) {
      EXPECT_FALSE(f.registry->Has("srv__x")) << c.name;
    }
  }
}

TEST(Manager, UpdateThatCannotConnectBringsThePreviousSettingsBack) {
  Fixture f;
  Item item = f.Add("srv", "http://a");
  // Only one of the two tools is enabled, so that the restore has a stored state to bring back and
  // not just a connection.
  ASSERT_TRUE(f.m->Activate(f.ctx, item.Server.id, "", {"srv__x"}));
  auto r = f.m->UpdateJSON(f.ctx, item.Server.id, R"({"mcpServers":{"srv":{"url":"http://down"}}})");
  ASSERT_FALSE(r);
  // The fake says "connect" rather than "refresh" only for a name that is not live, so the old
  // connection was closed before the new settings were tried.
  EXPECT_EQ(Msg(r.error()), "connect srv: unreachable");
  EXPECT_TRUE(f.catalog->Has("srv"));
  // A reconnect alone would not prove this: the enabled state has to be applied again too.
  EXPECT_TRUE(f.registry->real->IsEnabled("srv__x").value());
  EXPECT_EQ(f.repo->Rows().front().url, "http://a");

  // The previous settings cannot come back either.
  f.catalog->reachable.erase("http://a");
  // Both URLs now fail. The first part of the message belongs to the new settings, the second to
  // the way back.
  auto both = f.m->Update(f.ctx, item.Server.id, Fixture::Spec("srv", "http://down"));
  ASSERT_FALSE(both);
  EXPECT_EQ(Msg(both.error()), "connect srv: unreachable; restore previous: connect srv: unreachable");

  EXPECT_EQ(Msg(f.m->UpdateJSON(f.ctx, item.Server.id, R"({"mcpServers":{"a":{"url":"http://a"},"b":{"url":"http://b"}}})")
                    .error()),
            "update mcp accepts exactly one server");
  // "{}" names no server either, but the missing id is what gets reported: it is checked first.
  EXPECT_EQ(Msg(f.m->UpdateJSON(f.ctx, "", "{}").error()), "mcp id is required");
  // The repository's error must still be recognisable with kit::Is, not only by its text.
  EXPECT_TRUE(kit::Is(f.m->UpdateJSON(f.ctx, "nope", R"({"mcpServers":{"a":{"url":"http://a"}}})").error(),
                      persist::ErrMCPServerNotFound));
}

TEST(Manager, UpdateRenamesWithFreshStatesAndRefusesATakenName) {
  Fixture f;
  Item a = f.Add("srv", "http://a");
  f.Add("other", "http://c");
  // Both tools of srv are on before the rename, which makes the fresh, disabled state of new__z
  // below meaningful.
  ASSERT_TRUE(f.m->Activate(f.ctx, a.Server.id, "", {}));
  EXPECT_EQ(Msg(f.m->Update(f.ctx, a.Server.id, Fixture::Spec("other", "http://b")).error()),
            "mcp server already exists: other");
  // A rename keeps the row's id and created_at but carries no tool states over: the new name gives
  // new tool names. The old name's connection and tools go.
  auto renamed = f.m->Update(f.ctx, a.Server.id, Fixture::Spec("new", "http://b"));
  ASSERT_TRUE(renamed) << Msg(renamed.error());
  EXPECT_EQ(renamed->Server.id, a.Server.id);
  ASSERT_EQ(renamed->Tools.size(), 1u);
  EXPECT_EQ(renamed->Tools[0], (ToolInfo{"new__z", "【MCP:new】z", false}));
  EXPECT_FALSE(f.registry->Has("srv__x"));
  EXPECT_FALSE(f.catalog->Has("srv"));
  EXPECT_EQ(renamed->Server.created_at, a.Server.created_at);
}

TEST(Manager, UpdateSaveFailureWalksItsRestoreChain) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string want;
  };
  // In each case saving the new settings is refused, and then a different step of the way back
  // fails: writing the old row, closing the new connection, reconnecting the old one, or applying
  // its tool states. In the first case the whole way back works, so the bare cause is returned.
  const Case cases[] = {
      {"reverted", [](Fixture& f) { f.repo->fail_updates = 1; }, "update refused"},
      {"revert fails", [](Fixture& f) { f.repo->fail_updates = 2; }, "save mcp server: update refused; revert row: update refused"},
      {"disconnect fails",
       [](Fixture& f) {
         f.repo->fail_updates = 1;
         // The connection that will not close is the one the update has just made, under the new
         // name.
         f.catalog->fail_disconnect = {"new"};
       },
       "save mcp server: update refused; disconnect: close new failed"},
      {"restore fails",
       [](Fixture& f) {
         f.repo->fail_updates = 1;
         // The new URL still connects. Only the return to the old one fails.
         f.catalog->reachable.erase("http://a");
       },
       "save mcp server: update refused; restore previous: connect srv: unreachable"},
      {"prefs fail",
       [](Fixture& f) {
         f.repo->fail_updates = 1;
         f.registry->fail_pref = {"srv__x"};
       },
       "save mcp server: update refused; restore previous prefs: apply mcp tool pref srv__x: pref refused"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Item a = f.Add("srv", "http://a");
    // After Add, so that only the update meets the failures.
    c.arrange(f);
    auto r = f.m->Update(f.ctx, a.Server.id, Fixture::Spec("new", "http://b"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Msg(r.error()), c.want) << c.name;
    // Holds even when the revert is refused, because the fake turns the first update away before
    // storing it.
    EXPECT_EQ(f.repo->Rows().front().name, "srv") << c.name;
  }
}

TEST(Manager, UpdateUndoesTheNewConnectionWhenItsToolsFail) {
  Fixture f;
  Item a = f.Add("srv", "http://a");
  // The tools of srv are already registered, so only the tool that the new connection brings is
  // refused.
  f.registry->fail_register = {"new__z"};
  auto r = f.m->Update(f.ctx, a.Server.id, Fixture::Spec("new", "http://b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "register refused");
  EXPECT_FALSE(f.catalog->Has("new"));
  // The old connection and its tools must be back, not merely the new ones gone.
  EXPECT_TRUE(f.catalog->Has("srv"));
  EXPECT_TRUE(f.registry->Has("srv__x"));
}

TEST(Manager, DeleteRemovesRowConnectionAndToolsOrNothing) {
  Fixture f;
  Item a = f.Add("srv", "http://a");
  f.catalog->fail_disconnect = {"srv"};
  // The disconnect is refused, and the row must then survive, so that the same Delete can be
  // repeated once closing works, as it is below.
  EXPECT_EQ(Msg(f.m->Delete(f.ctx, a.Server.id).error()), "close srv failed");
  EXPECT_EQ(f.repo->Rows().size(), 1u);
  f.catalog->fail_disconnect.clear();
  EXPECT_TRUE(f.m->Delete(f.ctx, a.Server.id));
  EXPECT_TRUE(f.repo->Rows().empty());
  EXPECT_FALSE(f.registry->Has("srv__x"));
  EXPECT_EQ(Msg(f.m->Delete(f.ctx, "").error()), "mcp id is required");
  EXPECT_TRUE(kit::Is(f.m->Delete(f.ctx, a.Server.id).error(), persist::ErrMCPServerNotFound));
}

TEST(Manager, RestoreConnectsStoredRowsAndSkipsTheUnreachable) {
  Fixture f;
  Item a = f.Add("srv", "http://a");
  Item b = f.Add("down", "http://b");
  ASSERT_TRUE(f.m->Activate(f.ctx, a.Server.id, "", {"srv__y"}));
  // A restart: nothing live, nothing registered; the rows stay.
  auto fresh_catalog = std::make_shared<FakeCatalog>();
  fresh_catalog->reachable["http://a"] = {"y", "new"};  // x is gone
  auto fresh_registry = std::make_shared<FlakyRegistry>();
  auto m = NewManager(f.repo, fresh_catalog, fresh_registry).value();
  auto before = m->Get(f.ctx, a.Server.id).value();
  EXPECT_TRUE(before.Connected);  // the stored flag
  EXPECT_EQ(before.Tools.size(), 2u);  // the stored states
  // Activation needs a live connection: the stored flag read above says connected, yet the call is
  // refused.
  EXPECT_EQ(Msg(m->Activate(f.ctx, "", "srv", {}).error()), "mcp \"srv\" is not connected; call ConnectMCP first");

  // An unreachable server does not make Restore fail.
  ASSERT_TRUE(m->Restore(f.ctx));
  EXPECT_TRUE(fresh_catalog->Has("srv"));
  EXPECT_FALSE(fresh_catalog->Has("down"));
  // States are matched by tool name: srv__y was enabled before the restart and is again, while
  // srv__new has no stored state and starts off.
  EXPECT_TRUE(fresh_registry->real->IsEnabled("srv__y").value());
  EXPECT_FALSE(fresh_registry->real->IsEnabled("srv__new").value());
  // The stored tool list is rewritten from what the server now offers: {srv__x, srv__y} becomes
  // {srv__y, srv__new}, so srv__y moves to index 0.
  auto row = f.repo->Get(f.ctx, a.Server.id).value();
  ASSERT_EQ(row.tools.size(), 2u);
  EXPECT_EQ(row.tools[0].name, "srv__y");
  EXPECT_TRUE(row.tools[0].enabled);

  // A live server is left alone by Restore and refreshed by Connect.
  ASSERT_TRUE(m->Restore(f.ctx));
  // Still the one attempt made by the first Restore.
  EXPECT_EQ(fresh_catalog->connects["srv"], 1);
  ASSERT_TRUE(m->Connect(f.ctx, a.Server.id, ""));
  EXPECT_EQ(fresh_catalog->connects["srv"], 2);
  EXPECT_EQ(Msg(m->Connect(f.ctx, " ", "").error()), "mcp_id or name is required");

  // Cancellation is reported to the caller, unlike an unreachable server, which is skipped.
  auto [cancelled, cancel] = kit::WithCancel(f.ctx);
  cancel();
  EXPECT_TRUE(kit::Is(m->Restore(cancelled).error(), kit::ErrCanceled));
}

// A row that does not read is never connected at a restart, the others are,
// and it can still be deleted.
TEST(Manager, RestoreSkipsARowThatDoesNotReadAndDeleteStillRemovesIt) {
  Fixture f;
  Item a = f.Add("srv", "http://a");
  Item b = f.Add("broken", "http://b");
  // Switched on only after both servers were added, so both rows were stored normally.
  f.repo->unreadable.insert(b.Server.id);
  auto fresh_catalog = std::make_shared<FakeCatalog>();
  fresh_catalog->reachable["http://a"] = {"x"};
  // Reachable on purpose: if "broken" stays unconnected, the cause is its row and not its URL.
  fresh_catalog->reachable["http://b"] = {"x"};
  auto m = NewManager(f.repo, fresh_catalog, std::make_shared<FlakyRegistry>()).value();
  auto listed = m->List(f.ctx);
  ASSERT_TRUE(listed) << listed.error().message();
  // The refused row is listed with the others instead of being dropped or failing the whole list.
  ASSERT_EQ(listed->size(), 2u);
  ASSERT_TRUE(m->Restore(f.ctx));
  EXPECT_TRUE(fresh_catalog->Has("srv"));
  EXPECT_FALSE(fresh_catalog->Has("broken"));
  // Not even an attempt was made, which Has alone would not show, since a failed connect also
  // leaves nothing live.
  EXPECT_EQ(fresh_catalog->connects["broken"], 0);
  EXPECT_TRUE(m->Delete(f.ctx, b.Server.id));
  EXPECT_EQ(f.repo->Rows().size(), 1u);
  EXPECT_TRUE(kit::Is(m->Delete(f.ctx, b.Server.id).error(), persist::ErrMCPServerNotFound));
}

TEST(Manager, ServerWhoseListingIsTooDeepStaysDisconnectedAndCanBeDeleted) {
  namespace peers = testing::mcppeers;
  std::string node = peers::Node();
  // The peer is a script run by node, so the test fails here if none is found.
  ASSERT_FALSE(node.empty());
  auto repo = std::make_shared<FakeRepo>();
  auto catalog = NewCatalog();
  auto m = NewManager(repo, catalog, std::make_shared<FlakyRegistry>()).value();
  // No deadline of our own: a listing left waiting would end only at the
  // connect's default one, with another error.
  auto ctx = kit::Context::Background();
  // Matched with find below, so text around this part may vary.
  const std::string want = "list tools mcp server deep: mcp answer to request 2: invalid JSON: nested deeper than 256 levels";
  std::vector<std::string> args = {peers::PeerFile("deep_server.mjs"), "id-first"};

  kit::JSON config = {{"mcpServers", {{"deep", {{"command", node}, {"args", args}}}}}};
  auto added = m->ImportJSON(ctx, config.dump(), "");
  // A failed listing fails the whole import: neither a row nor a connection may be left.
  ASSERT_FALSE(added);
  EXPECT_NE(Msg(added.error()).find(want), std::string::npos) << Msg(added.error());
  EXPECT_TRUE(repo->Rows().empty());
  EXPECT_FALSE(catalog->Has("deep"));

  // A stored row of the same server: its connect fails the same way, and
  // the row stays, disconnected, until it is deleted.
  persist::MCPServer row{.id = kit::NewID(), .name = "deep", .command = node, .args = args, .transport = "stdio",
                         .scope = "global", .source = "app"};
  // Stored directly, because adding it through the manager fails, as just shown.
  ASSERT_TRUE(repo->Create(ctx, row));
  auto connected = m->Connect(ctx, row.id, "");
  ASSERT_FALSE(connected);
  EXPECT_NE(Msg(connected.error()).find(want), std::string::npos) << Msg(connected.error());
  EXPECT_FALSE(catalog->Has("deep"));
  auto item = m->Get(ctx, row.id);
  ASSERT_TRUE(item) << Msg(item.error());
  EXPECT_FALSE(item->Connected);
  EXPECT_TRUE(m->Delete(ctx, row.id));
  EXPECT_TRUE(repo->Rows().empty());
  EXPECT_TRUE(catalog->Close());
}

// A server whose connection ends by itself (its process dies, its HTTP
// server goes away) shows as not connected; the next call of one of its
// tools connects again, and fails with the connect's error while the server
// stays away. The tools stay registered throughout.
TEST(Manager, ConnectionThatEndsShowsAsNotConnectedAndTheNextCallConnectsAgain) {
  namespace peers = testing::mcppeers;
  testing::fixtures::TempDir dir("mcp-ended");
  const std::string pidfile = dir.Path("pid");
  // The reference server over stdio, behind a shell that writes its pid
  // and refuses to start while a ".down" file is there.
  auto cmd = peers::StdioCommand();
  // With sh -c, the first argument after the script becomes $0 and the rest $@. So $0 is the pid
  // file and $@ the server command. exec keeps the process id, so the number written by echo $$ is
  // that of the server itself.
  ServerSpec stdio{.Name = "local",
                   .Command = "/bin/sh",
                   .Args = {"-c", R"(if [ -e "$0.down" ]; then echo down >&2; exit 1; fi; echo $$ > "$0"; exec "$@")",
                            pidfile, cmd[0], cmd[1], cmd[2]},
                   .Transport = "stdio"};
  peers::HTTPPeer peer("streamableHttp"), sse_peer("sse");
  ASSERT_FALSE(peer.url().empty());
  ASSERT_FALSE(sse_peer.url().empty());
  ServerSpec http{.Name = "remote", .URL = peer.url(), .Transport = "http"};
  ServerSpec sse{.Name = "legacy", .URL = sse_peer.url(), .Transport = "sse"};

  struct Case {
    ServerSpec spec;
    // down takes the server away and back makes it reachable again. Neither touches the manager.
    std::function<void()> down, back;
    std::string refused;  // the start of the call's output while down
  };
  const Case cases[] = {
      {stdio,
       [&] {
         // The mark is written before the kill, so a reconnect that comes at once is already
         // refused.
         dir.Write("pid.down", "");
         ASSERT_EQ(::kill(std::stoi(dir.Read("pid")), SIGKILL), 0);
       },
       [&] { std::filesystem::remove(pidfile + ".down"); },
       "mcp local/echo client: initialize mcp server local: "},
      {http, [&] { peer.Kill(); }, [&] { ASSERT_TRUE(peer.Restart()); },
       "mcp remote/echo client: initialize mcp server remote: "},
      {sse, [&] { sse_peer.Kill(); }, [&] { ASSERT_TRUE(sse_peer.Restart()); },
       "mcp legacy/echo client: start sse mcp server legacy: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.spec.Name);
    auto repo = std::make_shared<FakeRepo>();
    auto catalog = NewCatalog();
    auto registry = std::make_shared<FlakyRegistry>();
    auto m = NewManager(repo, catalog, registry).value();
    auto ctx = kit::Context::Background();
    auto added = m->addWithScope(ctx, "", tc.spec);
    ASSERT_TRUE(added) << Msg(added.error());
    const std::string id = added->Server.id;
    // Fetched once and used for all the calls below, so the same tool object has to find its way
    // to the new connection.
    auto echo = registry->real->Get(tc.spec.Name + "__echo");
    ASSERT_TRUE(echo);
    auto call = [&](const std::string& message) {
      return (*echo)->Execute(ctx, kit::JSON{{"message", message}}.dump()).value();
    };
    auto connected = [&] { return m->Get(ctx, id).value().Connected; };
    EXPECT_FALSE(call("first").IsError);

    tc.down();
    // The end of a connection is noticed some time after the kill, so the state is polled. No tool
    // call is made until it shows.
    EXPECT_TRUE(::testing::wait::WaitUntil([&] { return !connected(); }));
    auto refused = call("while down");
    EXPECT_TRUE(refused.IsError);
    // rfind from position 0 tests for a prefix. Only the start is compared, as the cause that
    // follows it varies.
    EXPECT_EQ(refused.Output.rfind(tc.refused, 0), 0u) << refused.Output;
    EXPECT_FALSE(connected());
    EXPECT_TRUE(registry->Has(tc.spec.Name + "__echo"));

    tc.back();
    // No Connect in between: the call itself has to bring the connection back.
    auto again = call("back");
    EXPECT_FALSE(again.IsError) << again.Output;
    EXPECT_NE(again.Output.find("back"), std::string::npos) << again.Output;
    auto item = m->Get(ctx, id).value();
    EXPECT_TRUE(item.Connected);
    EXPECT_EQ(item.Tools.size(), added->Tools.size());
    EXPECT_TRUE(catalog->Close());
  }
}

TEST(Manager, SetScopeStoresAndAppliesTheScope) {
  Fixture f;
  Item a = f.Add("srv", "http://a");
  // The scope is trimmed before it is checked and stored.
  auto moved = f.m->SetScope(f.ctx, a.Server.id, " subagent ");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Server.scope, "subagent");
  EXPECT_EQ(f.registry->real->EffectiveSpec("srv__x").value().Scope, "subagent");
  // The same scope again writes nothing but sets the tools' scope again.
  ASSERT_TRUE(f.registry->SetScope("srv__x", "global"));
  int writes = f.repo->writes;
  // The registry was moved to "global" behind the manager's back, while the row already says
  // "subagent". The check below therefore proves that the tools are set even when there is nothing
  // to store.
  ASSERT_TRUE(f.m->SetScope(f.ctx, a.Server.id, "subagent"));
  EXPECT_EQ(f.repo->writes, writes);
  EXPECT_EQ(f.registry->real->EffectiveSpec("srv__x").value().Scope, "subagent");
  EXPECT_EQ(Msg(f.m->SetScope(f.ctx, "", "global").error()), "mcp id is required");
  EXPECT_EQ(Msg(f.m->SetScope(f.ctx, a.Server.id, "Global").error()), "mcp scope must be \"global\" or \"subagent\"");
  EXPECT_TRUE(kit::Is(f.m->SetScope(f.ctx, "nope", "global").error(), persist::ErrMCPServerNotFound));
}

}  // namespace
}  // namespace harness::tool::mcp
