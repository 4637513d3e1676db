/*
 * Pins the registry's rules through its public methods: refusals and their messages, defaults by
 * source, preferences laid over a tool's own spec, sorting, copied subsets and live views. Fake
 * tools take the place of real ones, and SetSpec changes what a fake answers, before or after it
 * is registered. The live view tests share a fixture that owns its registry through a shared_ptr,
 * which LiveMCPSubset requires. Refusals are compared by their full message, so rewording an error
 * breaks tests here.
 */
#include "harness/tool/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/tool/testutil_test.h"
#include "kit/json.h"

namespace harness::tool {
namespace {

using testing::Fake;
using testing::FakeTool;

// Keeps the order of the specs, so comparing the result checks the sorting as well as the content.
std::vector<std::string> Names(const std::vector<core::ToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.Name);
  return out;
}

using testing::ErrText;

// Each case breaks one rule of registration, and the app case breaks two to show which is checked
// first.
TEST(RegistryTest, RefusesBadRegistrationsInOrder) {
  auto no_schema = Fake("NoSchema");
  {
    auto spec = no_schema->Spec();
    // A default JSONValue is null and plays the part of a tool without a schema.
    spec.Parameters = kit::JSONValue();
    no_schema->SetSpec(spec);
  }
  auto list_schema = Fake("ListSchema");
  {
    auto spec = list_schema->Spec();
    // An array is valid JSON but not an object, so it must be refused like an absent schema.
    spec.Parameters = kit::JSON::array();
    list_schema->SetSpec(spec);
  }
  struct Case {
    std::string what;
    std::function<kit::Status(Registry&)> call;
    std::string want;
  };
  // The lambdas with [&] refer to the two fakes above, so the table must not outlive this test
  // body.
  std::vector<Case> cases = {
      {"app through RegisterWithSource",
       [](Registry& r) { return r.RegisterWithSource(Fake("A"), kSourceApp); },
       "app tools must be registered with RegisterApp"},
      {"app without group, checked before the tool",
       [](Registry& r) { return r.RegisterApp(nullptr, ""); }, "app tool group is required"},
      {"nil tool", [](Registry& r) { return r.Register(nullptr); }, "tool is nil"},
      {"unknown source", [](Registry& r) { return r.RegisterWithSource(Fake("A"), "plugin"); },
       "unknown tool source: plugin"},
      {"empty name", [](Registry& r) { return r.Register(Fake("")); }, "tool name is required"},
      {"absent schema", [&](Registry& r) { return r.Register(no_schema); },
       "tool NoSchema parameters schema is required"},
      {"schema that is not an object", [&](Registry& r) { return r.Register(list_schema); },
       "tool ListSchema parameters schema is required"},
      {"mcp without description",
       [](Registry& r) { return r.RegisterWithSource(Fake("srv__x"), kSourceMCP); },
       "tool srv__x description is required"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, so the emptiness check below shows that the refused call
    // itself stored nothing.
    Registry reg;
    EXPECT_EQ(ErrText(c.call(reg)), c.want) << c.what;
    EXPECT_TRUE(reg.ListAll().empty()) << c.what;
  }

  // What passes: an empty schema object, a built-in or app tool without its
  // own description.
  Registry reg;
  // The registry asks only that the schema be an object; it may have no members.
  auto empty_schema = Fake("Empty");
  {
    auto spec = empty_schema->Spec();
    spec.Parameters = kit::JSON::object();
    empty_schema->SetSpec(spec);
  }
  EXPECT_TRUE(reg.Register(empty_schema));
  EXPECT_TRUE(reg.RegisterApp(Fake("ListCustomModels"), "model"));
  EXPECT_TRUE(reg.RegisterWithSource(Fake("srv__y", "auto", "own"), kSourceMCP));
}

// Names are unique across sources: a built-in tool blocks an app tool of the same name too.
TEST(RegistryTest, DuplicateNameIsRefusedAndFirstStays) {
  Registry reg;
  auto first = Fake("Read");
  auto second = Fake("Read", "deny", "second");
  ASSERT_TRUE(reg.Register(first));
  EXPECT_EQ(ErrText(reg.Register(second)), "tool already registered: Read");
  EXPECT_EQ(ErrText(reg.RegisterApp(second, "model")), "tool already registered: Read");
  auto got = reg.Get("Read");
  ASSERT_TRUE(got);
  // Compares addresses, since both fakes bear the same name and only identity tells which one was
  // kept.
  EXPECT_EQ(got->get(), first.get());
  // The second fake says "deny", so "auto" shows that nothing of it was taken over.
  EXPECT_EQ(reg.EffectiveSpec("Read")->Permission, "auto");
}

// An MCP tool without a preference appears in ListAll as disabled and is absent from Specs; a
// preference with enabled set brings it in.
TEST(RegistryTest, MCPToolIsOffUntilSwitchedOn) {
  Registry reg;
  ASSERT_TRUE(reg.RegisterWithSource(Fake("srv__search", "auto", "search things"), kSourceMCP));
  ASSERT_TRUE(reg.Register(Fake("Read")));
  auto all = reg.ListAll();
  ASSERT_EQ(all.size(), 2u);
  // "Read" sorts before "srv__search" because capitals come before small letters in byte order,
  // hence index 1.
  EXPECT_EQ(all[1].Name, "srv__search");
  EXPECT_FALSE(all[1].Enabled);
  EXPECT_TRUE(all[0].Enabled);
  EXPECT_EQ(Names(reg.Specs()), std::vector<std::string>{"Read"});
  EXPECT_FALSE(*reg.IsEnabled("srv__search"));

  ASSERT_TRUE(reg.ApplyPref("srv__search", true, "auto"));
  EXPECT_EQ(Names(reg.Specs()), (std::vector<std::string>{"Read", "srv__search"}));
  EXPECT_TRUE(*reg.IsEnabled("srv__search"));
}

TEST(RegistryTest, EffectiveDescriptionPrefersOverrideThenOwn) {
  Registry reg;
  ASSERT_TRUE(reg.Register(Fake("Read", "auto", "own text of Read")));
  ASSERT_TRUE(reg.RegisterApp(Fake("DouyinSearch", "auto", "own douyin text"), "douyin"));
  // The name has no server prefix; the source alone makes it an MCP tool for the registry.
  ASSERT_TRUE(reg.RegisterWithSource(Fake("Glob", "auto", "mcp glob text"), kSourceMCP));

  EXPECT_EQ(reg.EffectiveSpec("Read")->Description, "own text of Read");
  EXPECT_EQ(reg.EffectiveSpec("DouyinSearch")->Description, "own douyin text");
  EXPECT_EQ(reg.EffectiveSpec("Glob")->Description, "mcp glob text");

  // The stored text is trimmed at both ends, with the inner spaces kept.
  ASSERT_TRUE(reg.ApplyDescription("Read", "  my own words \n"));
  EXPECT_EQ(reg.EffectiveSpec("Read")->Description, "my own words");
  // A blank override leaves the tool's own text.
  ASSERT_TRUE(reg.ApplyDescription("Read", " \n"));
  EXPECT_EQ(reg.EffectiveSpec("Read")->Description, "own text of Read");
  ASSERT_TRUE(reg.RegisterApp(Fake("CreateNotebook", "auto", "own notebook text"), "note"));
  // The group, the enabled flag, the permission and the description are all changed first, so the
  // reset below has something to undo in each.
  ASSERT_TRUE(reg.SetGroup("CreateNotebook", "writer"));
  ASSERT_TRUE(reg.ApplyPref("CreateNotebook", false, "deny"));
  ASSERT_TRUE(reg.ApplyDescription("CreateNotebook", "preset words"));
  EXPECT_EQ(reg.EffectiveSpec("CreateNotebook")->Group, "writer");

  ASSERT_TRUE(reg.ClearCloudOverride("CreateNotebook"));
  auto spec = reg.EffectiveSpec("CreateNotebook");
  EXPECT_EQ(spec->Group, "note");
  EXPECT_EQ(spec->Permission, "auto");
  EXPECT_EQ(spec->Description, "own notebook text");
  // The dropped preference had switched the tool off; without it an app tool is on by default.
  EXPECT_TRUE(*reg.IsEnabled("CreateNotebook"));

  // An empty name gets its own message and is not reported as unknown, because it is checked
  // before the lookup.
  for (auto st : {reg.SetGroup("", "x"), reg.SetScope("", "x"), reg.ClearCloudOverride("")}) {
    EXPECT_EQ(ErrText(st), "tool name is required");
  }
  for (auto st : {reg.SetGroup("Nope", "x"), reg.SetScope("Nope", "x"), reg.ClearCloudOverride("Nope")}) {
    EXPECT_EQ(ErrText(st), "unknown tool: Nope");
  }
}

TEST(RegistryTest, ListsSortInByteOrder) {
  Registry reg;
  ASSERT_TRUE(reg.RegisterWithSource(Fake("alpha__tool", "auto", "x"), kSourceMCP));
  // Without this the MCP tool would be missing from Specs and the two lists could not match.
  ASSERT_TRUE(reg.ApplyPref("alpha__tool", true, "auto"));
  ASSERT_TRUE(reg.Register(Fake("Write")));
  ASSERT_TRUE(reg.Register(Fake("AskQuestion")));
  ASSERT_TRUE(reg.Register(Fake("Zed")));
  // The small "a" has a higher byte value than "Z", so "alpha__tool" comes last.
  EXPECT_EQ(Names(reg.Specs()), (std::vector<std::string>{"AskQuestion", "Write", "Zed", "alpha__tool"}));
  std::vector<std::string> listed;
  for (const auto& t : reg.ListAll()) listed.push_back(t.Name);
  EXPECT_EQ(listed, (std::vector<std::string>{"AskQuestion", "Write", "Zed", "alpha__tool"}));
  EXPECT_TRUE(Registry().Specs().empty());
}

TEST(RegistryTest, ListedToolCarriesDefaultsAndEffectiveValues) {
  Registry reg;
  auto del = Fake("Delete", "confirm", "own delete text");
  ASSERT_TRUE(reg.Register(del));
  // The preference differs from the tool's own "confirm", so a mix-up of the effective and the
  // default permission would show.
  ASSERT_TRUE(reg.ApplyPref("Delete", false, "auto"));
  auto all = reg.ListAll();
  ASSERT_EQ(all.size(), 1u);
  const ListedTool& t = all[0];
  EXPECT_EQ(t.Permission, "auto");
  EXPECT_EQ(t.DefaultPermission, "confirm");
  EXPECT_FALSE(t.Enabled);
  EXPECT_EQ(t.Source, "builtin");
  EXPECT_EQ(t.Parameters, testing::ObjectSchema());
  EXPECT_EQ(t.Description, "own delete text");

  // Compares the whole text, which fixes the member order and proves that the scope is left out.
  // Inside parameters the keys come sorted, so "properties" stands before "type".
  EXPECT_EQ(
      kit::Dump(ToJSON(t)),
      R"({"name":"Delete","description":"own delete text","permission":"auto","default_permission":"confirm","enabled":false,"source":"builtin","group":"","type":"","parameters":{"properties":{},"type":"object"}})");
}

// The source has both preferred tools switched off and described anew, so the test can tell what a
// subset copies from what it changes.
TEST(RegistryTest, SubsetCopiesToolsWithPreferencesSwitchedOn) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->Register(Fake("Read")));
  ASSERT_TRUE(reg->Register(Fake("Shell", "auto", "own shell text")));
  ASSERT_TRUE(reg->RegisterApp(Fake("ListKanbanBoards"), "kanban"));
  // The tool was registered in "kanban"; the subset must carry the current group, "planner".
  ASSERT_TRUE(reg->SetGroup("ListKanbanBoards", "planner"));
  ASSERT_TRUE(reg->RegisterWithSource(Fake("srv__q", "auto", "q"), kSourceMCP));
  ASSERT_TRUE(reg->SetScope("srv__q", "subagent"));
  ASSERT_TRUE(reg->ApplyPref("Shell", false, "confirm"));
  ASSERT_TRUE(reg->ApplyDescription("Shell", "user words"));
  ASSERT_TRUE(reg->ApplyPref("srv__q", false, "auto"));
  ASSERT_TRUE(reg->ApplyDescription("srv__q", "mcp words"));

  auto sub = reg->Subset({"Shell", "ListKanbanBoards", "srv__q"});
  ASSERT_TRUE(sub) << sub.error().message();
  auto& s = **sub;
  // Off in the source but on here, because naming a tool for a sub-agent switches its copied
  // preference on. The permission "confirm" is kept.
  EXPECT_TRUE(*s.IsEnabled("Shell"));
  EXPECT_EQ(s.EffectiveSpec("Shell")->Permission, "confirm");
  // Only MCP tools keep a description override.
  EXPECT_EQ(s.EffectiveSpec("Shell")->Description, "own shell text");
  EXPECT_EQ(s.EffectiveSpec("srv__q")->Description, "mcp words");
  EXPECT_TRUE(*s.IsEnabled("srv__q"));
  EXPECT_EQ(s.EffectiveSpec("srv__q")->Scope, "subagent");
  auto kanban = s.EffectiveSpec("ListKanbanBoards");
  EXPECT_EQ(kanban->Source, "app");
  EXPECT_EQ(kanban->Group, "planner");
  // The subset is a snapshot: later changes of the source do not reach it.
  ASSERT_TRUE(reg->Unregister("Shell"));
  // The subset holds its own entry and a share of the tool, so removing it from the source changes
  // nothing here.
  EXPECT_TRUE(s.Has("Shell"));
  EXPECT_FALSE(s.Has("Read"));

  // A repeated name or a missing one fails the whole call, even though "Read" alone would have
  // worked.
  EXPECT_EQ(reg->Subset({"Read", "Read"}).error().message(), "tool already registered: Read");
  EXPECT_EQ(reg->Subset({"Read", "Missing"}).error().message(), "unknown tool: Missing");
}

// Starts with two built-in tools, so a test can put one in the view's fixed set and leave the
// other out.
class LiveViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = NewRegistry();
    ASSERT_TRUE(reg_->Register(Fake("Read")));
    ASSERT_TRUE(reg_->Register(Fake("Write")));
  }
  // An ASSERT that fails in here ends this helper, not the calling test. With enabled false no
  // preference is stored, and the tool stays off by the MCP default.
  void AddMCP(const std::string& name, const std::string& scope, bool enabled = true) {
    ASSERT_TRUE(reg_->RegisterWithSource(Fake(name, "auto", "from mcp"), kSourceMCP));
    ASSERT_TRUE(reg_->SetScope(name, scope));
    if (enabled) {
      ASSERT_TRUE(reg_->ApplyPref(name, true, "auto"));
    }
  }
  std::shared_ptr<Registry> reg_;
};

// The MCP tool is enabled and in the right scope, so the empty prefix list is the one thing that
// keeps it out. "Write" is registered in the source but was not named, and is therefore unknown to
// the view.
TEST_F(LiveViewTest, WithoutPrefixesAnswersLikeItsSubset) {
  AddMCP("docs__find", "subagent");
  auto view = reg_->LiveMCPSubset({"Read"}, "subagent", {});
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(Names((*view)->Specs()), std::vector<std::string>{"Read"});
  EXPECT_TRUE((*view)->Get("Read"));
  EXPECT_EQ((*view)->Get("docs__find").error().message(), "unknown tool: docs__find");
  EXPECT_EQ((*view)->IsEnabled("Write").error().message(), "unknown tool: Write");
}

TEST_F(LiveViewTest, FollowsLiveMCPToolsOfItsScopeAndServers) {
  // The empty prefix must match nothing; if it matched all names, "other__find" would show up
  // below.
  auto view_r = reg_->LiveMCPSubset({"Read"}, "subagent", {"docs__", ""});
  ASSERT_TRUE(view_r);
  auto view = *view_r;
  // Registered after the view was made.
  AddMCP("docs__find", "subagent");
  AddMCP("docs__admin", "global");
  AddMCP("other__find", "subagent");
  AddMCP("docs__off", "subagent", /*enabled=*/false);

  // Each tool left out fails one condition: "docs__admin" has the wrong scope, "other__find" the
  // wrong prefix and "docs__off" is not enabled.
  EXPECT_EQ(Names(view->Specs()), (std::vector<std::string>{"Read", "docs__find"}));
  EXPECT_TRUE(view->Get("docs__find"));
  EXPECT_EQ(view->EffectiveSpec("docs__find")->Scope, "subagent");
  EXPECT_FALSE(view->Get("docs__admin"));
  EXPECT_FALSE(view->Get("other__find"));
  // A live tool switched off is reported disabled, not unknown.
  auto off = view->IsEnabled("docs__off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  // Switching the tool off in the source reaches the existing view at once: it leaves Specs but
  // stays known, so IsEnabled still answers.
  ASSERT_TRUE(reg_->ApplyPref("docs__find", false, "auto"));
  EXPECT_FALSE(*view->IsEnabled("docs__find"));
  EXPECT_EQ(Names(view->Specs()), std::vector<std::string>{"Read"});
}

TEST_F(LiveViewTest, RefusesMissingRegistryOrScope) {
  // Lives on the stack with no shared_ptr owner, so it cannot hand the view a pointer that keeps
  // it alive.
  Registry unowned;
  EXPECT_EQ(unowned.LiveMCPSubset({}, "subagent", {}).error().message(), "registry is required");
  EXPECT_EQ(reg_->LiveMCPSubset({}, "", {}).error().message(), "mcp scope is required");
  // The message comes from Subset, which builds the fixed part; one unknown name means no view at
  // all.
  EXPECT_EQ(reg_->LiveMCPSubset({"Nope"}, "subagent", {}).error().message(), "unknown tool: Nope");
}

// The fake's spec changes after registration and the lookup shows it, which would fail if the
// registry kept a copy of the spec.
TEST(RegistryTest, SpecIsAskedAnewOnEveryLookup) {
  Registry reg;
  auto t = Fake("Read");
  ASSERT_TRUE(reg.Register(t));
  auto spec = t->Spec();
  spec.Parallel = true;
  t->SetSpec(spec);
  EXPECT_TRUE(reg.EffectiveSpec("Read")->Parallel);
}

TEST(RegistryTest, OneToolAnswersAsInTheFullList) {
  // Mixes sources and gives each tool a different kind of override, so the two ways of building a
  // row are compared on more than defaults.
  Registry reg;
  ASSERT_TRUE(reg.Register(Fake("Delete", "confirm")));
  ASSERT_TRUE(reg.RegisterApp(Fake("ListNotebooks", "auto", "own text"), "note"));
  ASSERT_TRUE(reg.RegisterWithSource(Fake("docs__find", "auto", "finds"), kSourceMCP));
  ASSERT_TRUE(reg.ApplyPref("Delete", false, "auto"));
  ASSERT_TRUE(reg.ApplyDescription("ListNotebooks", "  my words  "));
  ASSERT_TRUE(reg.SetGroup("ListNotebooks", "mine"));
  // Enabled but denied: the tool still has its row, since ListAll filters nothing.
  ASSERT_TRUE(reg.ApplyPref("docs__find", true, "deny"));
  for (const ListedTool& want : reg.ListAll()) {
    auto one = reg.Listed(want.Name);
    ASSERT_TRUE(one) << want.Name;
    // The defaulted comparison covers all fields, including the scope and the parameters.
    EXPECT_EQ(*one, want);
    auto source = reg.SourceOf(want.Name);
    ASSERT_TRUE(source) << want.Name;
    EXPECT_EQ(*source, want.Source);
  }
  EXPECT_EQ(reg.Listed("ListNotebooks")->Description, "my words");
  for (const kit::Error& err : {reg.Listed("Nope").error(), reg.SourceOf("Nope").error()}) {
    EXPECT_EQ(err.message(), "unknown tool: Nope");
    // Callers test for the wrapped value and not for the text, so both the message and the link to
    // ErrUnknownTool must hold.
    EXPECT_TRUE(kit::Is(err, ErrUnknownTool));
  }
}

// After the rename the tool is still stored under the key "C", so walking the map yields the names
// "B", "A". The lists must notice that they are out of order and sort by the name in the spec.
TEST(RegistryTest, ListsStaySortedWhenASpecRenamesItsTool) {
  Registry reg;
  auto renamed = Fake("C");
  ASSERT_TRUE(reg.Register(Fake("B")));
  ASSERT_TRUE(reg.Register(renamed));
  auto spec = renamed->Spec();
  spec.Name = "A";
  renamed->SetSpec(spec);
  std::vector<std::string> listed;
  for (const auto& t : reg.ListAll()) listed.push_back(t.Name);
  EXPECT_EQ(listed, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Names(reg.Specs()), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace harness::tool
