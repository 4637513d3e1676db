// The tool descriptions of the workspace tools against one table: names,
// parameter types, enums, items, required lists and the parallel flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/tool/archive.h"
#include "app/tool/briefing.h"
#include "app/tool/discover.h"
#include "app/tool/global_search.h"
#include "app/tool/kanban.h"
#include "app/tool/note.h"
#include "app/tool/plan.h"
#include "app/tool/profile.h"
#include "app/tool/specs.h"
#include "harness/tool/registry.h"
#include "kit/json.h"

namespace app::tool {
namespace {

// Each tool: "p" parallel, "props" (a type name, or {"type","enum"} or
// {"type":"array","items":...}; an object of items is {"props","req"}),
// "req" the required list (absent: the schema has none).
constexpr char kExpectedSpecs[] = R"JSON({
"ListArchive": {"p": true, "props": {"path": "string", "dirs_only": "boolean"}},
"SearchArchive": {"p": true, "props": {"id": "string", "path": "string", "dir": "string", "q": "string",
  "name": "string", "tag_id": "string", "tag_name": "string", "dirs_only": "boolean"}},
"SearchArchiveContent": {"p": true, "props": {"q": "string", "limit": "integer"}, "req": ["q"]},
"CreateArchiveEntry": {"p": false, "props": {"path": "string", "content": "string", "summary": "string",
  "tag_names": {"type": "array", "items": "string"}}, "req": ["path"]},
"UpdateArchiveEntry": {"p": false, "props": {"id": "string", "path": "string", "summary": "string",
  "tag_names": {"type": "array", "items": "string"}}},
"DeleteArchiveEntry": {"p": false, "props": {"id": "string", "path": "string"}},
"ListArchiveTags": {"p": true, "props": {}},
"CreateArchiveTag": {"p": false, "props": {"name": "string"}, "req": ["name"]},
"UpdateArchiveTag": {"p": false, "props": {"id": "string", "name": "string"}, "req": ["id", "name"]},
"DeleteArchiveTag": {"p": false, "props": {"id": "string"}, "req": ["id"]},
"ScanArchive": {"p": false, "props": {}},
"SearchContent": {"p": true, "props": {"q": "string", "limit": "integer"}, "req": ["q"]},

"GetUserProfile": {"p": true, "props": {}},
"SaveUserProfile": {"p": false, "props": {"display_name": "string", "summary": "string",
  "items": {"type": "array", "items": {"props": {
    "kind": {"type": "string", "enum": ["persona", "work", "interest", "focus"]},
    "title": "string", "content": "string"}, "req": ["kind", "title", "content"]}}},
  "req": ["summary", "items"]},

"ListNotebooks": {"p": true, "props": {}},
"SearchNotebookContent": {"p": true, "props": {"q": "string", "limit": "integer"}, "req": ["q"]},
"GetNotebook": {"p": true, "props": {"notebook_id": "string"}, "req": ["notebook_id"]},
"CreateNotebook": {"p": false, "props": {"title": "string", "description": "string", "color": "NOTE_COLOR",
  "pinned": "boolean"}, "req": ["title"]},
"UpdateNotebook": {"p": false, "props": {"notebook_id": "string", "title": "string", "description": "string",
  "color": "NOTE_COLOR", "pinned": "boolean"}, "req": ["notebook_id"]},
"DeleteNotebook": {"p": false, "props": {"notebook_id": "string"}, "req": ["notebook_id"]},
"ListNotebookPages": {"p": true, "props": {"notebook_id": "string"}, "req": ["notebook_id"]},
"GetNotebookPage": {"p": true, "props": {"notebook_id": "string", "page_id": "string"},
  "req": ["notebook_id", "page_id"]},
"CreateNotebookPage": {"p": false, "props": {"notebook_id": "string", "title": "string", "body": "string",
  "color": "NOTE_COLOR"}, "req": ["notebook_id"]},
"UpdateNotebookPage": {"p": false, "props": {"notebook_id": "string", "page_id": "string", "title": "string",
  "body": "string", "color": "NOTE_COLOR"}, "req": ["notebook_id", "page_id"]},
"DeleteNotebookPage": {"p": false, "props": {"notebook_id": "string", "page_id": "string"},
  "req": ["notebook_id", "page_id"]},

"ListPlanItems": {"p": true, "props": {"from": "string", "to": "string", "unscheduled": "boolean"}},
"SearchPlanContent": {"p": true, "props": {"q": "string", "limit": "integer"}, "req": ["q"]},
"GetPlanItem": {"p": true, "props": {"plan_item_id": "string"}, "req": ["plan_item_id"]},
"CreatePlanItem": {"p": false, "props": {"title": "string", "notes": "string", "start_at": "string",
  "end_at": "string", "all_day": "boolean", "status": "PLAN_STATUS"}, "req": ["title"]},
"UpdatePlanItem": {"p": false, "props": {"plan_item_id": "string", "title": "string", "notes": "string",
  "start_at": "string", "end_at": "string", "all_day": "boolean", "status": "PLAN_STATUS"},
  "req": ["plan_item_id"]},
"DeletePlanItem": {"p": false, "props": {"plan_item_id": "string"}, "req": ["plan_item_id"]},
"AddPlanItemRef": {"p": false, "props": {"plan_item_id": "string",
  "ref_kind": {"type": "string", "enum": ["notebook_page", "archive_entry"]}, "ref_id": "string",
  "ref_aux": "string"}, "req": ["plan_item_id", "ref_kind", "ref_id"]},
"DeletePlanItemRef": {"p": false, "props": {"plan_item_id": "string", "ref_id": "string"},
  "req": ["plan_item_id", "ref_id"]},

"ListKanbanBoards": {"p": true, "props": {}},
"GetKanbanBoard": {"p": true, "props": {"board_id": "string"}, "req": ["board_id"]},
"CreateKanbanBoard": {"p": false, "props": {"title": "string"}, "req": ["title"]},
"UpdateKanbanBoard": {"p": false, "props": {"board_id": "string", "title": "string"}, "req": ["board_id", "title"]},
"DeleteKanbanBoard": {"p": false, "props": {"board_id": "string"}, "req": ["board_id"]},
"ArrangeKanbanBoard": {"p": false, "props": {"board_id": "string",
  "mode": {"type": "string", "enum": ["natural", "order"]}}, "req": ["board_id", "mode"]},
"CreateKanbanColumn": {"p": false, "props": {"board_id": "string", "title": "string", "color": "CARD_COLOR",
  "x": "number", "y": "number", "width": "number", "height": "number", "show_numbers": "boolean"},
  "req": ["board_id", "title", "color"]},
"UpdateKanbanColumn": {"p": false, "props": {"column_id": "string", "title": "string", "color": "CARD_COLOR",
  "x": "number", "y": "number", "width": "number", "height": "number", "show_numbers": "boolean"},
  "req": ["column_id"]},
"DeleteKanbanColumn": {"p": false, "props": {"column_id": "string"}, "req": ["column_id"]},
"CreateKanbanItem": {"p": false, "props": {"column_id": "string", "title": "string", "color": "CARD_COLOR",
  "done": "boolean", "show_numbers": "boolean"}, "req": ["column_id", "title", "color"]},
"UpdateKanbanItem": {"p": false, "props": {"item_id": "string", "title": "string", "color": "CARD_COLOR",
  "done": "boolean", "show_numbers": "boolean"}, "req": ["item_id"]},
"MoveKanbanItem": {"p": false, "props": {"item_id": "string", "column_id": "string", "sort_index": "integer"},
  "req": ["item_id", "column_id", "sort_index"]},
"DeleteKanbanItem": {"p": false, "props": {"item_id": "string"}, "req": ["item_id"]},

"SearchGlobal": {"p": true, "props": {"q": "string", "limit": "integer", "offset": "integer"}, "req": ["q"]},

"ListDiscoverFollows": {"p": true, "props": {}},
"GetDiscoverFollow": {"p": true, "props": {"follow_id": "string", "platform": "string", "handle": "string"}},
"CreateDiscoverFollow": {"p": false, "props": {"platform": "string", "handle": "string", "display_name": "string",
  "avatar": "string", "url": "string", "external_id": "string", "last_post_at": "string"},
  "req": ["platform", "handle"]},
"UpdateDiscoverFollow": {"p": false, "props": {"follow_id": "string", "platform": "string", "handle": "string",
  "display_name": "string", "avatar": "string", "url": "string", "external_id": "string",
  "last_post_at": "string"}, "req": ["follow_id"]},
"DeleteDiscoverFollow": {"p": false, "props": {"follow_id": "string"}, "req": ["follow_id"]},
"ListDiscoverDays": {"p": true, "props": {"kind": {"type": "string", "enum": ["hot", "news", "follow"]}},
  "req": ["kind"]},
"ListDiscoverHots": {"p": true, "props": {"day": "string", "platform": "string"}, "req": ["day"]},
"GetDiscoverHot": {"p": true, "props": {"hot_id": "string"}, "req": ["hot_id"]},
"ReplaceDiscoverHots": {"p": false, "props": {"day": "string", "platform": "string",
  "items": {"type": "array", "items": {"props": {"rank": "integer", "title": "string", "heat": "string",
    "summary": "string", "url": "string", "source_ref": "string", "fetched_at": "string"}, "req": ["title"]}}},
  "req": ["day", "platform", "items"]},
"ListDiscoverNews": {"p": true, "props": {"day": "string", "region": "string"}, "req": ["day"]},
"GetDiscoverNews": {"p": true, "props": {"news_id": "string"}, "req": ["news_id"]},
"ReplaceDiscoverNews": {"p": false, "props": {"day": "string",
  "items": {"type": "array", "items": {"props": {"source": "string", "region": "string", "title": "string",
    "summary": "string", "url": "string", "cover": "string", "published_at": "string", "source_ref": "string",
    "fetched_at": "string"}, "req": ["source", "title"]}}},
  "req": ["day", "items"]},
"ListDiscoverFollowPosts": {"p": true, "props": {"day": "string", "follow_id": "string", "platform": "string"},
  "req": ["day"]},
"GetDiscoverFollowPost": {"p": true, "props": {"post_id": "string"}, "req": ["post_id"]},
"ReplaceDiscoverFollowPosts": {"p": false, "props": {"day": "string", "follow_id": "string",
  "items": {"type": "array", "items": {"props": {"text": "string", "media_hint": "string", "url": "string",
    "likes": "string", "published_at": "string", "source_ref": "string", "fetched_at": "string"},
    "req": ["text"]}}},
  "req": ["day", "follow_id", "items"]},

"GetBriefing": {"p": true, "props": {"day": "string"}},
"ListBriefingDays": {"p": true, "props": {}},
"SaveBriefing": {"p": false, "props": {"day": "string",
  "items": {"type": "array", "items": {"props": {"body": "string"}, "req": ["body"]}}}, "req": ["day", "items"]},
"DeleteBriefing": {"p": false, "props": {"day": "string"}, "req": ["day"]}
})JSON";

// What NOTE_COLOR stands for in the table. The order counts, because the enum is compared as an
// array with the one in the schema.
const std::vector<std::string> kNoteColors = {"none",  "white", "snow",  "ivory",    "cloud", "mist",  "petal",
                                              "frost", "lilac", "linen", "yellow",   "peach", "mint",  "sky",
                                              "lavender", "rose", "cream", "fog",    "coral", "lemon", "teal",
                                              "indigo", "sand", "blush", "ocean",    "amber"};
// Not a subset of the note colors: sage is only here, while none is only there, so neither list
// can be had by cutting down the other.
const std::vector<std::string> kCardColors = {"white", "sky",  "mint", "peach", "lemon",  "lilac", "rose",  "sand",
                                              "fog",   "coral", "teal", "indigo", "amber", "blush", "ocean", "sage"};
const std::vector<std::string> kPlanStatuses = {"open", "doing", "done", "cancelled"};

// The short form of a property schema, with the named enums spelled out.
kit::JSON expandProp(const kit::JSON& p) {
  // A string is either one of the three named enums, which become a full type and enum, or a plain
  // type such as "boolean", which stays as it is. A misspelt enum name would pass through as a
  // type and then fail the comparison.
  if (p.is_string()) {
    std::string s = p.get<std::string>();
    if (s == "NOTE_COLOR") return {{"type", "string"}, {"enum", kNoteColors}};
    if (s == "CARD_COLOR") return {{"type", "string"}, {"enum", kCardColors}};
    if (s == "PLAN_STATUS") return {{"type", "string"}, {"enum", kPlanStatuses}};
    return p;
  }
  // An object, such as an item of SaveBriefing: each property is expanded in turn. The result
  // holds props and, if given, req, but no type, which is how shortProp writes an object too.
  if (p.contains("props")) {
    kit::JSON props = kit::JSON::object();
    for (auto it = p["props"].begin(); it != p["props"].end(); ++it) props[it.key()] = expandProp(it.value());
    kit::JSON out{{"props", props}};
    if (p.contains("req")) out["req"] = p["req"];
    return out;
  }
  // What is left is a map with a type. One with an enum has nothing to expand, while an array's
  // items may be a string or another object; {"type":"array","items":"string"} comes out
  // unchanged.
  kit::JSON out = p;
  if (p.contains("items")) out["items"] = expandProp(p["items"]);
  return out;
}

// The same short form read from a schema; every property must carry a
// description.
kit::JSON shortProp(const kit::JSON& p, const std::string& where) {
  // where is the path to this point, for failure messages: the content of a profile item is
  // SaveUserProfile.items[].content. An object returns before the description check below, so
  // neither the whole schema nor an item object needs one.
  if (p.value("type", "") == "object") {
    kit::JSON props = kit::JSON::object();
    for (auto it = p["properties"].begin(); it != p["properties"].end(); ++it) {
      props[it.key()] = shortProp(it.value(), where + "." + it.key());
    }
    kit::JSON out{{"props", props}};
    // A schema without required properties has to leave the key out; an empty list is reported.
    // Without the key there is no req, as in the table.
    if (p.contains("required")) {
      EXPECT_FALSE(p["required"].empty()) << where << " has an empty required list";
      out["req"] = p["required"];
    }
    return out;
  }
  // The items of an array have a path ending in [] and need no description of their own; the array
  // itself does.
  if (!where.ends_with("[]")) {
    EXPECT_FALSE(p.value("description", "").empty()) << where << " has no description";
  }
  // Enums and arrays keep their type beside the list; anything simpler shrinks to its bare type
  // name, the form the table uses. The description is left out of the comparison.
  if (p.contains("enum")) return {{"type", p["type"]}, {"enum", p["enum"]}};
  if (p.contains("items")) return {{"type", p["type"]}, {"items", shortProp(p["items"], where + "[]")}};
  return p["type"];
}

// The workspace tool families, registered in the server's order; app_group
// gets the group of each tool registered as an app tool.
std::shared_ptr<harness::tool::Registry> registeredTools(std::vector<std::string>& order,
                                                         std::map<std::string, std::string>* app_group = nullptr) {
  // The services are null, as only names, groups and specs are asked for. order is appended to in
  // the order of registration, so a caller passes an empty vector.
  auto reg = harness::tool::NewRegistry();
  auto app_family = [&](const std::vector<std::shared_ptr<harness::core::Tool>>& tools, const char* group) {
    for (const auto& t : tools) {
      // Noted before the registration, so that a refused tool still shows up as a gap between
      // order and what the registry lists.
      order.push_back(t->Spec().Name);
      if (app_group) (*app_group)[t->Spec().Name] = group;
      EXPECT_TRUE(reg->RegisterApp(t, group));
    }
  };
  // Tools registered this way get no entry in app_group; MatchTheTable takes that absence to mean
  // a builtin.
  auto builtin = [&](const std::shared_ptr<harness::core::Tool>& t) {
    order.push_back(t->Spec().Name);
    EXPECT_TRUE(reg->Register(t));
  };
  app_family(ArchiveTools(nullptr), kArchiveGroup);
  builtin(NewSearchContent(nullptr));
  for (const auto& t : ProfileTools(nullptr)) builtin(t);
  app_family(NoteTools(nullptr), kNoteGroup);
  app_family(PlanTools(nullptr), kPlanGroup);
  app_family(KanbanTools(nullptr), kKanbanGroup);
  builtin(NewSearchGlobal(nullptr, nullptr, nullptr, nullptr, nullptr));
  app_family(DiscoverTools(nullptr), kDiscoverGroup);
  app_family(BriefingTools(nullptr), kBriefingGroup);
  return reg;
}

// A tool's name is its verb and then the thing it acts on.
std::pair<std::string, std::string> verbAndThing(const std::string& name) {
  // The search starts at 1 to step over the verb's own capital: GetUserProfile splits at 3 into
  // Get and UserProfile. Without a second capital the thing is empty. The name itself must not be
  // empty, as substr(1) would throw.
  size_t at = 1;
  while (at < name.size() && !(name[at] >= 'A' && name[at] <= 'Z')) ++at;
  return {name.substr(0, at), name.substr(at)};
}

// Scan, Arrange, Move, Replace, Save and Add count as writing, like Create, Update and Delete; the
// parallel flags are checked against this.
bool onlyReads(const std::string& verb) { return verb == "List" || verb == "Get" || verb == "Search"; }

TEST(WorkspaceToolSpecsTest, MatchTheTable) {
  kit::JSON want = kit::JSON::parse(kExpectedSpecs);
  std::vector<std::string> order;
  std::map<std::string, std::string> app_group;
  auto reg = registeredTools(order, &app_group);
  std::vector<harness::tool::ListedTool> listed = reg->ListAll();
  // Compared as sets, so a tool missing from either side shows, whatever the order. Sets hide
  // repeats, and the size check that follows compares the full count.
  std::set<std::string> registered(order.begin(), order.end());
  std::set<std::string> tabled;
  for (auto it = want.begin(); it != want.end(); ++it) tabled.insert(it.key());
  EXPECT_EQ(registered, tabled);
  EXPECT_EQ(listed.size(), order.size());
  // Within a family, the tools over one thing come readers first, then
  // create, update and delete in that order; the tools that only read may
  // run side by side.
  const std::vector<std::string> writes = {"Create", "Update", "Delete"};
  std::map<std::string, size_t> at;
  // Each name with its place in the registration order, so that pairs can be compared by position.
  for (size_t i = 0; i < order.size(); ++i) at[order[i]] = i;
  // Builtins have no group and share the empty one, which keeps them apart from the app families.
  auto group_of = [&](const std::string& name) {
    auto it = app_group.find(name);
    return it == app_group.end() ? std::string() : it->second;
  };
  for (const std::string& name : order) {
    auto [verb, thing] = verbAndThing(name);
    // A tool is parallel exactly if its verb only reads, so a new verb counts as a writer until
    // onlyReads names it.
    EXPECT_EQ(want[name]["p"].get<bool>(), onlyReads(verb)) << name;
    for (const std::string& other : order) {
      auto [other_verb, other_thing] = verbAndThing(other);
      // Leaves the pairs over the same thing in the same group where name comes before other, so
      // each pair is judged once and no tool is compared with itself. The thing has to match to
      // the letter: DiscoverFollows and DiscoverFollow are kept apart.
      if (other_thing != thing || group_of(name) != group_of(other) || at[name] >= at[other]) continue;
      // Fails when a reader follows a writer, such as a Get registered after the Create of the
      // same thing.
      EXPECT_FALSE(onlyReads(other_verb) && !onlyReads(verb)) << other << " after " << name;
      // 0 for Create, 1 for Update, 2 for Delete, and 3, the end of the list, for any other verb.
      auto rank = [&](const std::string& v) { return std::find(writes.begin(), writes.end(), v) - writes.begin(); };
      // Other writers, such as Move or Save, have no fixed place among the three. CreateKanbanItem
      // before UpdateKanbanItem compares 0 with 1 and passes.
      if (rank(verb) < 3 && rank(other_verb) < 3) {
        EXPECT_LT(rank(verb), rank(other_verb)) << name << " " << other;
      }
    }
  }
  size_t app_tools = 0;
  for (const auto& l : listed) {
    SCOPED_TRACE(l.Name);
    // Fatal, because the checks below read the row of this tool.
    ASSERT_TRUE(want.contains(l.Name));
    // The comparison adds 1 for an app tool and 0 for a builtin.
    app_tools += l.Source == "app";
    // The source that the registry reports has to agree with the way registeredTools registered
    // the tool.
    EXPECT_EQ(l.Source == "app", app_group.contains(l.Name));
    EXPECT_EQ(l.DefaultPermission, "auto");
    auto tool = reg->Get(l.Name);
    ASSERT_TRUE(tool);
    harness::core::ToolSpec spec = (*tool)->Spec();
    const kit::JSON& w = want[l.Name];
    EXPECT_EQ(spec.Name, l.Name);
    EXPECT_FALSE(spec.Description.empty());
    EXPECT_EQ(spec.Permission, "auto");
    EXPECT_EQ(spec.Parallel, w["p"].get<bool>());
    EXPECT_EQ(spec.Timeout.count(), 0);
    EXPECT_EQ(spec.Type, "");
    kit::JSON params = spec.Parameters.Get();
    EXPECT_EQ(params["type"], "object");
    // Both sides are brought to the same short form: the schema is shortened, the table row
    // expanded. req holds only names, so it is copied as it stands; a required list present on one
    // side alone makes the two differ.
    kit::JSON got = shortProp(params, l.Name);
    kit::JSON expected = expandProp(kit::JSON{{"props", w["props"]}});
    if (w.contains("req")) expected["req"] = w["req"];
    EXPECT_EQ(got, expected);
    // The model reads the tool's own text.
    auto effective = reg->EffectiveSpec(l.Name);
    ASSERT_TRUE(effective);
    EXPECT_EQ(effective->Description, spec.Description);
  }
  // Together with the source check in the loop, this shows that every tool registered as an app
  // tool is listed as one.
  EXPECT_EQ(app_tools, app_group.size());
}

// Every tool makes its spec once: a second set of the tools hands out the
// very schema of the first, and asking again gives the same spec.
TEST(WorkspaceToolSpecsTest, EachSpecIsMadeOnceAndShared) {
  std::vector<std::string> order, again;
  // Both registries live to the end of the test, so equal addresses mean one shared schema and not
  // memory that was used again.
  auto first = registeredTools(order);
  auto second = registeredTools(again);
  // Fatal, since the loop looks up each name in both registries and dereferences the result
  // unchecked.
  ASSERT_EQ(order, again);
  for (const std::string& name : order) {
    harness::core::ToolSpec a = (*first->Get(name))->Spec();
    harness::core::ToolSpec b = (*second->Get(name))->Spec();
    // a and b are separate spec values, yet their parameters must lead to the same object.
    // Comparing addresses is stricter than comparing the specs, which two schemas built alike
    // would also pass.
    EXPECT_EQ(&a.Parameters.Get(), &b.Parameters.Get()) << name;
    EXPECT_EQ(a, b) << name;
    // Asks the first tool once more, after the second set has been asked too.
    EXPECT_EQ((*first->Get(name))->Spec(), a) << name;
  }
}

// The specs made ahead on a side thread, beside a registration, are the ones
// every tool then hands out.
TEST(WorkspaceToolSpecsTest, SpecsMadeAheadAreTheOnesHandedOut) {
  // Runs beside the registration below, so either thread may be the first to ask for a given spec.
  // Run on its own, this test makes the two contend; after the others in one process, the specs of
  // the registered tools are there already.
  std::jthread ahead(MakeToolSpecs);
  std::vector<std::string> order;
  auto beside = registeredTools(order);
  // Once joined, the side thread makes nothing more, so the second set can only be given specs
  // that exist. If something throws earlier, the jthread joins in its destructor.
  ahead.join();
  std::vector<std::string> again;
  auto after = registeredTools(again);
  ASSERT_EQ(order, again);
  for (const std::string& name : order) {
    // Only identity is checked: whichever thread made the schema, both sets have to hand out that
    // one object.
    EXPECT_EQ(&(*beside->Get(name))->Spec().Parameters.Get(), &(*after->Get(name))->Spec().Parameters.Get()) << name;
  }
}

}  // namespace
}  // namespace app::tool
