/*
 * Runs the preference service against a real database file and registry, and compares what the
 * registry lists with the rows the store holds. The fixture opens the engine, registers a fixed
 * set of fake tools and builds the service over both. Restart throws the registry's memory away
 * but keeps the file, so a test that wants the stored choices back has to call Restore itself.
 * Several tests write rows or registry state directly, to set up a starting point without going
 * through the method under test.
 */
#include "harness/tool/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/persist/engine.h"
#include "harness/persist/tool_prefs.h"
#include "harness/tool/testutil_test.h"
#include "testing/fixtures/tempdir.h"

namespace harness::tool {
namespace {

using testing::Fake;
using testing::LogCapture;

using testing::ErrText;

// A real agent.db in a temp folder, and a registry with a few tools of each
// source. Restart() closes the store and builds everything anew over the same
// file, as a server start does.
class ServiceTest : public ::testing::Test {
 protected:
  // The path is fixed before the first Start, so that each Restart opens the same file.
  void SetUp() override {
    dsn_ = (dir_ / "data" / "agent.db").string();
    Start();
  }
  void TearDown() override {
    // The engine is null when opening it failed, because Start leaves before assigning it.
    if (engine_) (void)engine_->Close();
  }

  // The defaults matter to the tests: "Delete" asks for confirmation without any row, and "Shell"
  // and "CreateKanbanBoard" have texts of their own, which tell an override from the original.
  void Start() {
    auto e = persist::Open("", dsn_);
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    reg_ = NewRegistry();
    ASSERT_TRUE(reg_->Register(Fake("Read")));
    ASSERT_TRUE(reg_->Register(Fake("Delete", "confirm")));
    ASSERT_TRUE(reg_->Register(Fake("Shell", "auto", "own shell text")));
    ASSERT_TRUE(reg_->RegisterApp(Fake("ListKanbanBoards"), "kanban"));
    ASSERT_TRUE(reg_->RegisterApp(Fake("CreateKanbanBoard", "auto", "own board text"), "kanban"));
    // The one MCP tool. It starts disabled while the others start enabled, so a change to its flag
    // can be seen.
    ASSERT_TRUE(reg_->RegisterWithSource(Fake("srv__find", "auto", "find things"), kSourceMCP));
    auto s = NewService(reg_, engine_->ToolPrefs());
    ASSERT_TRUE(s) << s.error().message();
    svc_ = *s;
  }
  void Restart() {
    // Closed before Start opens the file again. The old registry and service live on until Start
    // replaces them.
    ASSERT_TRUE(engine_->Close());
    engine_.reset();
    Start();
  }

  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; a
  // failed read is recorded and yields no rows.
  std::vector<persist::ToolPref> Rows() {
    auto rows = engine_->ToolPrefs()->List(ctx_);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<persist::ToolPref>{};
  }
  std::vector<std::string> RowNames() {
    std::vector<std::string> out;
    for (const auto& r : Rows()) out.push_back(r.name);
    return out;
  }
  // Searches the registry and not the service's List, which would hide the MCP tool.
  ListedTool Listed(const std::string& name) {
    for (auto& t : reg_->ListAll()) {
      if (t.Name == name) return t;
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
  // Writes to the store only, past the service's checks and without touching the registry. A zero
  // time becomes the current one, so callers can leave the last field as {}.
  void Plant(persist::ToolPref row) {
    if (row.updated_at.IsZero()) row.updated_at = kit::Now();
    ASSERT_TRUE(engine_->ToolPrefs()->Save(ctx_, row));
  }

  kit::Context ctx_ = kit::Context::Background();
  ::testing::fixtures::TempDir tmp_{"tool-service"};
  // Has to stay below tmp_: members are initialised in the order they are declared, and this one
  // reads tmp_.
  std::filesystem::path dir_ = tmp_.path();
  std::string dsn_;
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<Registry> reg_;
  std::shared_ptr<Service> svc_;
};

// The first call lacks both dependencies and shows which check comes first.
TEST_F(ServiceTest, NewServiceNamesTheMissingDependency) {
  EXPECT_EQ(NewService(nullptr, nullptr).error().message(), "tool registry is required");
  EXPECT_EQ(NewService(reg_, nullptr).error().message(), "tool pref repository is required");
}

TEST_F(ServiceTest, PermissionChangeSurvivesRestart) {
  auto updated = svc_->Update(ctx_, "Shell", true, "confirm");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Permission, "confirm");
  EXPECT_EQ(reg_->EffectiveSpec("Shell")->Permission, "confirm");
  auto off = svc_->Update(ctx_, "Read", false, "auto");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled);

  Restart();
  EXPECT_EQ(reg_->EffectiveSpec("Shell")->Permission, "auto");  // nothing applied yet
  ASSERT_TRUE(svc_->Restore(ctx_));
  EXPECT_EQ(reg_->EffectiveSpec("Shell")->Permission, "confirm");
  EXPECT_TRUE(*reg_->IsEnabled("Shell"));
  EXPECT_FALSE(*reg_->IsEnabled("Read"));
  // No row was stored for this tool, so "confirm" here is its registered default.
  EXPECT_EQ(reg_->EffectiveSpec("Delete")->Permission, "confirm");
}

TEST_F(ServiceTest, UpdateStoresEffectiveDescriptionAndClearsGroup) {
  ASSERT_TRUE(reg_->SetGroup("Shell", "coder"));  // as a preset sync would
  // The planted row has a group and no description, so both effects of Update show: group_set goes
  // from true to false, and the empty description becomes the tool's own text.
  Plant({"Shell", true, "auto", "", true, "coder", {}});
  ASSERT_TRUE(svc_->Update(ctx_, "Shell", true, "deny"));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].permission, "deny");
  EXPECT_EQ(rows[0].description, "own shell text");
  EXPECT_FALSE(rows[0].group_set);
  // The in-memory group stays until the next start.
  EXPECT_EQ(Listed("Shell").Group, "coder");

  Restart();
  ASSERT_TRUE(svc_->Restore(ctx_));
  // With group_set false Restore does not call SetGroup, and the newly registered tool has no
  // group of its own.
  EXPECT_EQ(Listed("Shell").Group, "");
  EXPECT_EQ(Listed("Shell").Permission, "deny");
}

// Each call asks for enabled = false, so an update that slipped through would show in the flag of
// "Read" at the end.
TEST_F(ServiceTest, UpdateRefusalsChangeNothing) {
  struct Case {
    std::string name, permission, want;
    const kit::Error* is;
  };
  // "Auto" is refused because permissions are matched by case. The empty permission has a message
  // of its own but counts as the same error.
  for (const Case& c : {Case{"", "auto", "tool name is required", &ErrToolNameRequired},
                        Case{"Nope", "auto", "unknown tool: Nope", &ErrUnknownTool},
                        Case{"Read", "Auto", "unknown permission: Auto", &core::ErrInvalidPermission},
                        Case{"Read", "", "permission is required", &core::ErrInvalidPermission}}) {
    auto r = svc_->Update(ctx_, c.name, false, c.permission);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(kit::Is(r.error(), *c.is)) << c.want;
  }
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(*reg_->IsEnabled("Read"));
}

TEST_F(ServiceTest, MCPToolsChangeOnlyTheRegistry) {
  auto r = svc_->Update(ctx_, "srv__find", true, "auto");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Enabled);
  EXPECT_TRUE(*reg_->IsEnabled("srv__find"));
  EXPECT_TRUE(Rows().empty());
  for (const auto& t : svc_->List()) EXPECT_NE(t.Source, "mcp") << t.Name;
  // Read, Delete, Shell and the two kanban tools; the sixth registered tool is the MCP one.
  EXPECT_EQ(svc_->List().size(), 5u);
  EXPECT_TRUE(svc_->Has("srv__find"));
}

TEST_F(ServiceTest, GrantAutoKeepsTheEnabledFlag) {
  // Disabled first, so a grant that also switched the tool on would be noticed.
  ASSERT_TRUE(svc_->Update(ctx_, "Delete", false, "confirm"));
  ASSERT_TRUE(svc_->GrantAuto(ctx_, "Delete"));
  EXPECT_EQ(Listed("Delete").Permission, "auto");
  EXPECT_FALSE(Listed("Delete").Enabled);
  // Only "Delete" was updated, so its row is the first and only one.
  EXPECT_EQ(Rows()[0].permission, "auto");
  EXPECT_EQ(ErrText(svc_->GrantAuto(ctx_, "")), "tool name is required");
  EXPECT_EQ(ErrText(svc_->GrantAuto(ctx_, "Nope")), "unknown tool: Nope");
}

TEST_F(ServiceTest, UpdateEnabledStopsAtTheFirstUnknownName) {
  // "confirm" differs from the default "auto", which makes it visible that the later call keeps
  // the current permission.
  ASSERT_TRUE(svc_->Update(ctx_, "Read", true, "confirm"));
  // "Read" is changed and stored, "Missing" ends the call, and "Shell" is never reached: it stays
  // enabled and gets no row.
  auto r = svc_->UpdateEnabled(ctx_, {"Read", "Missing", "Shell"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown tool: Missing");
  EXPECT_FALSE(Listed("Read").Enabled);
  EXPECT_EQ(Listed("Read").Permission, "confirm");  // its permission kept
  EXPECT_TRUE(Listed("Shell").Enabled);
  EXPECT_EQ(RowNames(), std::vector<std::string>{"Read"});

  auto ok = svc_->UpdateEnabled(ctx_, {"Shell", "Read"}, true);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  // The result follows the order of the request, not name order.
  EXPECT_EQ((*ok)[0].Name, "Shell");
  EXPECT_TRUE((*ok)[1].Enabled);
  auto none = svc_->UpdateEnabled(ctx_, {}, true);
  EXPECT_EQ(none.error().message(), "tool names are required");
  EXPECT_TRUE(kit::Is(none.error(), ErrToolNamesRequired));
}

TEST_F(ServiceTest, NamesByGroupListsEnabledNonMCPToolsOfTheGroup) {
  // In the group and enabled, the MCP tool meets both other conditions, so only its source can
  // keep it out of the answer.
  ASSERT_TRUE(reg_->SetGroup("srv__find", "kanban"));
  ASSERT_TRUE(reg_->ApplyPref("srv__find", true, "auto"));
  EXPECT_EQ(svc_->NamesByGroup("kanban"), (std::vector<std::string>{"CreateKanbanBoard", "ListKanbanBoards"}));
  ASSERT_TRUE(svc_->Update(ctx_, "CreateKanbanBoard", false, "auto"));
  EXPECT_EQ(svc_->NamesByGroup("kanban"), std::vector<std::string>{"ListKanbanBoards"});
  EXPECT_TRUE(svc_->NamesByGroup("").empty());
  // Group names are matched by case.
  EXPECT_TRUE(svc_->NamesByGroup("Kanban").empty());
}

TEST_F(ServiceTest, ApplyCloudWithEmptyListResetsEveryBuiltinAndAppTool) {
  ASSERT_TRUE(svc_->Update(ctx_, "Shell", false, "deny"));
  // Moved away from its registered group "kanban", so that the reset has something to undo.
  ASSERT_TRUE(reg_->SetGroup("ListKanbanBoards", "planner"));
  Plant({"srv__find", true, "auto", "kept", false, "", {}});
  // No such tool is registered. The reset goes through registered tools only, so this row must
  // survive, as must the MCP one planted above it.
  Plant({"Vanished", true, "auto", "", false, "", {}});

  ASSERT_TRUE(svc_->ApplyCloud(ctx_, {}));
  EXPECT_TRUE(Listed("Shell").Enabled);
  EXPECT_EQ(Listed("Shell").Permission, "auto");
  EXPECT_EQ(Listed("ListKanbanBoards").Group, "kanban");
  // Upper case sorts before lower case, hence "Vanished" comes first.
  EXPECT_EQ(RowNames(), (std::vector<std::string>{"Vanished", "srv__find"}));
}

TEST_F(ServiceTest, ApplyCloudAppliesKnownToolsAndNamesMissingOnes) {
  ASSERT_TRUE(svc_->Update(ctx_, "Read", false, "deny"));
  // Unknown names stand between and after the known ones, which shows that the loop goes on past
  // them. "Read" is left out, so its stored "deny" has to be undone.
  std::vector<CloudTool> presets = {
      {"Shell", "preset shell words ", "coder", true, "confirm"},
      {"NotHere", "x", "", true, "auto"},
      {"ListKanbanBoards", "preset kanban words", "", false, "auto"},
      {"AlsoMissing", "y", "", true, "auto"},
  };
  auto st = svc_->ApplyCloud(ctx_, presets);
  ASSERT_FALSE(st);
  // Missing names are listed in preset order.
  EXPECT_NE(st.error().message().find("NotHere, AlsoMissing"), std::string::npos) << st.error().message();

  auto shell = Listed("Shell");
  EXPECT_EQ(shell.Permission, "confirm");
  EXPECT_EQ(shell.Group, "coder");
  // The registry lists the text without the trailing space of the preset.
  EXPECT_EQ(shell.Description, "preset shell words");
  EXPECT_EQ(Listed("ListKanbanBoards").Group, "");  // an empty group puts it in none
  EXPECT_FALSE(Listed("ListKanbanBoards").Enabled);
  // Absent from the presets: back to defaults, row gone.
  EXPECT_TRUE(Listed("Read").Enabled);
  EXPECT_EQ(Listed("Read").Permission, "auto");

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "ListKanbanBoards");
  // The empty group is stored as a choice; without the flag a restart would put the tool back into
  // "kanban".
  EXPECT_TRUE(rows[0].group_set);
  EXPECT_EQ(rows[0].group, "");
  EXPECT_EQ(rows[1].name, "Shell");
  EXPECT_EQ(rows[1].description, "preset shell words ");  // stored as received
  EXPECT_EQ(rows[1].group, "coder");

  // After a restart without a sync the stored preset groups hold again.
  Restart();
  ASSERT_TRUE(svc_->Restore(ctx_));
  EXPECT_EQ(Listed("Shell").Group, "coder");
  EXPECT_EQ(Listed("ListKanbanBoards").Group, "");
  EXPECT_EQ(Listed("Shell").Description, "preset shell words");
}

TEST_F(ServiceTest, ApplyCloudStopsAtAnIncompletePreset) {
  ASSERT_TRUE(svc_->Update(ctx_, "Read", false, "deny"));
  // The third preset has no permission. "Shell" and "Delete" before it are already applied and
  // stored, "CreateKanbanBoard" after it is not reached, and "Read" keeps its row because the
  // reset comes after the loop.
  std::vector<CloudTool> presets = {
      {"Shell", "s", "", true, "confirm"},
      {"Delete", "d", "", true, "auto"},
      {"ListKanbanBoards", "k", "", true, ""},
      {"CreateKanbanBoard", "c", "", true, "auto"},
  };
  EXPECT_EQ(ErrText(svc_->ApplyCloud(ctx_, presets)),
            "cloud tool \"ListKanbanBoards\" is missing name, description, or permission");
  EXPECT_EQ(RowNames(), (std::vector<std::string>{"Delete", "Read", "Shell"}));
  EXPECT_FALSE(Listed("Read").Enabled);  // no reset happened
  EXPECT_EQ(Listed("CreateKanbanBoard").Description, "own board text");

  // Complete but with a permission in the wrong case: it passes the emptiness check and fails in
  // the parser, whose message is wrapped with the tool's name.
  EXPECT_EQ(ErrText(svc_->ApplyCloud(ctx_, {{"Shell", "s", "", true, "Confirm"}})),
            "cloud tool Shell: unknown permission: Confirm");
  // A default-constructed context counts as none and is refused before the empty list can reset
  // anything.
  EXPECT_EQ(ErrText(svc_->ApplyCloud(kit::Context(), {})), "context is required");
}

// One row for each way through the loop: a bad permission, a normal row, a registered MCP tool and
// a tool not registered yet.
TEST_F(ServiceTest, RestoreSkipsBadRowsAndRegisteredMCPRows) {
  Plant({"Shell", true, "sometimes", "", false, "", {}});
  Plant({"Read", false, "confirm", "  read words  ", false, "", {}});
  // Both the flag and the group differ from the tool's defaults, so applying either would show
  // below.
  Plant({"srv__find", true, "auto", "", true, "x", {}});
  Plant({"Pending", false, "deny", "", false, "", {}});
  LogCapture logs;
  ASSERT_TRUE(svc_->Restore(ctx_));
  // Only the bad permission is logged; the skipped MCP row and the waiting row pass silently.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"restore tool pref Shell: unknown permission: sometimes"});
  EXPECT_EQ(Listed("Shell").Permission, "auto");
  EXPECT_FALSE(Listed("Read").Enabled);
  EXPECT_EQ(Listed("Read").Description, "read words");
  EXPECT_FALSE(Listed("srv__find").Enabled);
  EXPECT_EQ(Listed("srv__find").Group, "");

  // A row waits in the registry for its tool.
  ASSERT_TRUE(reg_->Register(Fake("Pending")));
  EXPECT_FALSE(*reg_->IsEnabled("Pending"));
  EXPECT_EQ(reg_->EffectiveSpec("Pending")->Permission, "deny");
}

// For the missing tool the flag and permission are accepted and wait in the registry, but SetGroup
// fails with ErrUnknownTool, which is logged and passed over. Its name sorts before "Shell", so
// the test also shows that the loop continues.
TEST_F(ServiceTest, RestoreSkipsAStoredGroupOfAToolThatIsGone) {
  Plant({"RemovedAppTool", true, "auto", "", true, "kanban", {}});
  Plant({"Shell", true, "confirm", "", true, "coder", {}});
  LogCapture logs;
  ASSERT_TRUE(svc_->Restore(ctx_));
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"restore tool pref RemovedAppTool group: unknown tool: RemovedAppTool"});
  // Rows after it still apply.
  EXPECT_EQ(Listed("Shell").Group, "coder");
  EXPECT_EQ(Listed("Shell").Permission, "confirm");
}

TEST_F(ServiceTest, SeedingHelpersPassThroughToStoreAndRegistry) {
  persist::ToolPref row{"Read", true, "auto", "seed words", false, "", kit::Now()};
  EXPECT_EQ(ErrText(svc_->InsertPrefIfAbsent(kit::Context(), row)), "context is required");
  ASSERT_TRUE(svc_->InsertPrefIfAbsent(ctx_, row));
  // The second insert carries another text, so the check below can tell that the first row was
  // kept.
  row.description = "other";
  ASSERT_TRUE(svc_->InsertPrefIfAbsent(ctx_, row));
  auto prefs = svc_->Prefs(ctx_);
  ASSERT_TRUE(prefs);
  ASSERT_EQ(prefs->size(), 1u);
  EXPECT_EQ((*prefs)[0].description, "seed words");
  ASSERT_TRUE(svc_->ApplyDescription("Read", "applied"));
  EXPECT_EQ(Listed("Read").Description, "applied");
}

}  // namespace
}  // namespace harness::tool
