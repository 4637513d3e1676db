// Preset seeding over a real agent store in a temp folder and a real tool
// registry holding every catalogue row's tool plus tools without a catalogue
// row.
#include "internal/bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "harness/persist/engine.h"
#include "harness/persist/tool_prefs.h"
#include "harness/tool/registry.h"
#include "harness/tool/testutil_test.h"
#include "kit/flat.h"
#include "kit/json.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace internal::bootstrap {
namespace {

// Plays the specialist service for the seeding. It keeps the agent rows it is handed, can be told
// to refuse them through use_error, and counts the calls that would create the specialists, so a
// test can tell how far a run got.
class SpyEnsuring : public SpecialistEnsuring {
 public:
  kit::Status UseCatalog(const std::vector<harness::agentprofile::CatalogAgent>& agents) override {
    // Stored before the error is chosen, so the rows can be inspected even when the call refuses
    // them.
    catalog = agents;
    return use_error ? kit::Status(kit::Fail(*use_error)) : kit::Status();
  }
  kit::Status EnsureAppSpecialists(const kit::Context&) override {
    ++ensured;
    return {};
  }
  std::vector<harness::agentprofile::CatalogAgent> catalog;
  std::optional<kit::Error> use_error;
  int ensured = 0;
};

class SeedTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: the store and the registry come first, because the tool service is
  // made from both. Nothing is seeded here, so each test starts with an empty store and decides
  // itself when to call Run.
  void SetUp() override {
    auto e = harness::persist::Open("", dir_.Path("agent.db"));
    ASSERT_TRUE(e) << e.error().message();
    store_ = *e;
    registry_ = harness::tool::NewRegistry();
    // Each with its own text and "auto" as its own default, so that what a
    // catalogue row sets shows.
    auto catalog = loadCatalog();
    ASSERT_TRUE(catalog) << catalog.error().message();
    // A set, because Register is to be called once per name: if the catalogue ever gains a row for
    // "Read", the insert below collapses into this one.
    std::set<std::string> builtin{"Read"};
    for (const auto& row : catalog->tools) builtin.insert(row.name);
    for (const auto& name : builtin) {
      // With "auto" as the default of every fake, a "confirm" found on one of these tools after a
      // run can only have come from its catalogue row.
      ASSERT_TRUE(registry_->Register(harness::tool::testing::Fake(name, "auto", OwnText(name))));
    }
    // The reverse case: a tool whose own default is "confirm". Its preference has to take over
    // both that permission and the text "own text" from the tool itself.
    ASSERT_TRUE(registry_->RegisterApp(harness::tool::testing::Fake("DouyinThing", "confirm", "own text"), "douyin"));
    // The source "mcp" is what registeredWithoutMCP filters on; this tool must end up without a
    // preference.
    ASSERT_TRUE(registry_->RegisterWithSource(harness::tool::testing::Fake("mcp_srv_echo", "auto", "echo"), "mcp"));
    auto svc = harness::tool::NewService(registry_, store_->ToolPrefs());
    ASSERT_TRUE(svc);
    tools_ = *svc;
    rules_ = store_->Rules();
    skills_ = store_->Skills();
    dict_ = store_->Dict();
    mcp_ = store_->MCPServers();
  }
  // The result is dropped because StoreFailuresAreLoggedAndNameTheirStep has already closed the
  // store by the time this runs.
  void TearDown() override { (void)store_->Close(); }

  static std::string OwnText(const std::string& name) { return name + " 的说明"; }

  // The names of the registered tools that a seeding gives a preference:
  // all but the MCP ones.
  std::set<std::string> registeredWithoutMCP() {
    // Computed from the registry rather than written out, so the expected set follows the
    // catalogue when tool rows are added or removed.
    std::set<std::string> out;
    for (const auto& t : registry_->ListAll()) {
      if (t.Source != "mcp") out.insert(t.Name);
    }
    return out;
  }
  static std::set<std::string> prefNames(const std::map<std::string, harness::persist::ToolPref>& prefs) {
    std::set<std::string> out;
    for (const auto& [name, p] : prefs) out.insert(name);
    return out;
  }
  kit::Status Run(SpecialistEnsuring* spec) {
    // Goes through Apply and so uses the shipped catalogue; RunCatalog below takes one that a test
    // has altered. In both, a null spec leaves the agent rows out.
    return Apply(ctx_, rules_.get(), skills_.get(), tools_.get(), dict_.get(), mcp_.get(), spec, now_);
  }
  kit::Status RunCatalog(const seedCatalog& c, SpecialistEnsuring* spec = nullptr) {
    return ApplyCatalog(ctx_, c, rules_.get(), skills_.get(), tools_.get(), dict_.get(), mcp_.get(), spec, now_);
  }
  std::map<std::string, harness::persist::ToolPref> Prefs() {
    std::map<std::string, harness::persist::ToolPref> out;
    auto prefs = tools_->Prefs(ctx_);
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. A failed
    // read marks the test as failed and yields an empty map.
    EXPECT_TRUE(prefs);
    if (prefs) {
      for (auto& p : *prefs) out[p.name] = p;
    }
    return out;
  }

  // Declared before the store and everything taken from it: members are destroyed in reverse
  // order, so the folder object outlives the open database.
  testing::fixtures::TempDir dir_{"bootstrap"};
  kit::Context ctx_ = kit::Context::Background();
  // The offset moves the instant to another day in UTC: 05:06:07 at +08:00 is 21:06:07 on
  // 2026-03-03. A timestamp stored without conversion would therefore differ in its date too.
  kit::Time now_ = *kit::ParseRFC3339("2026-03-04T05:06:07+08:00");
  std::shared_ptr<harness::persist::Engine> store_;
  std::shared_ptr<harness::tool::Registry> registry_;
  std::shared_ptr<harness::tool::Service> tools_;
  std::shared_ptr<harness::persist::RuleRepository> rules_;
  std::shared_ptr<harness::persist::SkillRepository> skills_;
  std::shared_ptr<harness::persist::DictRepository> dict_;
  std::shared_ptr<harness::persist::MCPRepository> mcp_;
};

TEST(CatalogTest, HoldsTheShippedRowsFromTheirSources) {
  auto c = loadCatalog();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->dict.size(), 1u);
  EXPECT_EQ(c->dict[0].key, "subagent.max_count");
  EXPECT_EQ(c->rules.size(), 6u);
  EXPECT_EQ(c->skills.size(), 4u);
  EXPECT_TRUE(c->mcp.empty());
  // Fatal, unlike the counts above, as the loops further down index into this list.
  ASSERT_EQ(c->agents.size(), 21u);
  // The tool rows are the seed's tool permissions, ascending by name, each
  // enabled; every other tool starts with its own defaults and text.
  ASSERT_FALSE(c->tools.empty());
  std::map<std::string, std::string> permissions;
  for (size_t i = 0; i < c->tools.size(); ++i) {
    const auto& row = c->tools[i];
    // Strictly less, so the check rules out a repeated name as well as a wrong order.
    if (i > 0) EXPECT_LT(c->tools[i - 1].name, row.name);
    EXPECT_TRUE(row.enabled) << row.name;
    permissions[row.name] = row.permission;
  }
  EXPECT_EQ(permissions["Delete"], "confirm");
  // The agents are the specialists of the agent-profile service, and the
  // skills they name carry the same texts as the skill rows.
  auto specialists = harness::agentprofile::appSpecialists();
  // Guards the indexing below: the two lists are compared by position, which also pins their
  // order.
  ASSERT_EQ(specialists.size(), c->agents.size());
  int with_skill = 0;
  for (size_t i = 0; i < specialists.size(); ++i) {
    EXPECT_EQ(c->agents[i].name, specialists[i].Name);
    EXPECT_EQ(c->agents[i].system_prompt, specialists[i].SystemPrompt);
    if (c->agents[i].skill_name.empty()) continue;
    ++with_skill;
    bool found = false;
    // Looks the skill up by name, because the skill rows have an order of their own. The
    // description and content exist in both places and must not drift apart.
    for (const auto& s : c->skills) {
      if (s.name != c->agents[i].skill_name) continue;
      found = true;
      EXPECT_EQ(s.description, c->agents[i].skill_description);
      EXPECT_EQ(s.content, c->agents[i].skill_content);
    }
    EXPECT_TRUE(found) << c->agents[i].skill_name;
  }
  // Without this count the loop would pass with nothing compared if every skill_name were empty.
  EXPECT_EQ(with_skill, 2);
  for (const auto& r : c->rules) {
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with this
    // prefix".
    EXPECT_EQ(r.id.rfind("seed.rule.", 0), 0u) << r.id;
    EXPECT_TRUE(r.enabled);
  }
}

TEST(CatalogTest, ReadsAbsentListsAsEmptyAndRefusesWrongTypes) {
  // Covers two rules at once: the unknown key is skipped, and the lists that are not there come
  // back empty instead of failing.
  auto empty = ParseCatalog(R"({"unknown": 1})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rules.empty() && empty->agents.empty() && empty->tools.empty());
  struct Case {
    const char* json;
    const char* want;
  };
  // One case per level of the reader: broken text, a list that is no array, an element that is no
  // object, a field of the wrong type, and a document that is no object. The wanted texts are
  // prefixes; the second message, for instance, goes on with " of type array".
  const Case cases[] = {
      {"{", "parse bootstrap catalog: "},
      {R"({"rules": {}})", "parse bootstrap catalog: json: cannot unmarshal object into field seedCatalog.rules"},
      {R"({"rules": [1]})", "parse bootstrap catalog: json: cannot unmarshal number into field seedCatalog.rules"},
      {R"({"tools": [{"enabled": "yes"}]})", "parse bootstrap catalog: json: cannot unmarshal string into field tools.enabled"},
      {R"([])", "parse bootstrap catalog: json: cannot unmarshal array"},
  };
  // ParseCatalog logs each refusal, so the capture has to be in place before the loop.
  testing::fixtures::LogCapture log;
  for (const auto& c : cases) {
    auto got = ParseCatalog(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
  }
  // A hundred thousand open brackets: the parser must answer with an error instead of recursing
  // until the stack runs out.
  std::string deep(100000, '[');
  EXPECT_FALSE(ParseCatalog(deep));
}

// The start reads the flat records; they must hold exactly what the
// document says, and damaged records are refused without a crash.
TEST(CatalogTest, FlatRecordsHoldTheDocumentAndRefuseDamage) {
  auto from_text = ParseCatalog(CatalogJSON());
  auto from_flat = ReadFlatCatalog(CatalogFlat());
  ASSERT_TRUE(from_text && from_flat);
  // Two empty catalogues would compare equal too, so this makes sure that the comparison below has
  // something to compare.
  EXPECT_FALSE(from_text->agents.empty());
  EXPECT_TRUE(*from_flat == *from_text);

  std::string flat(CatalogFlat());
  // A separate copy, because the other damaged inputs are cut from the intact bytes.
  std::string bad_flag = flat;
  // The first rule's flag: after the dict's single row and the rules' count
  // and three strings.
  size_t flag_at = 4 + 4 + from_text->dict[0].key.size() + 4 + from_text->dict[0].value.size() + 4;
  // Counts and string lengths take four bytes each. With the key "subagent.max_count" (18 bytes)
  // and the value "10" (2 bytes) the sum so far is 4 + 4 + 18 + 4 + 2 + 4 = 36, where the first
  // rule's id begins. Each string then adds its length prefix and its bytes, which leaves flag_at
  // on the enabled byte. A change in the field order of ruleSeed's record moves this offset.
  for (const auto* s : {&from_text->rules[0].id, &from_text->rules[0].name, &from_text->rules[0].content}) {
    flag_at += 4 + s->size();
  }
  // Keeps the write below inside the string if the layout and this sum ever disagree.
  ASSERT_LT(flag_at, flat.size());
  bad_flag[flag_at] = 7;
  // The empty input is damage as well: even a catalogue without rows has to carry the count of
  // each list. The four-byte case gives its length explicitly and stands where the dict count is
  // read, with nothing behind it.
  const std::string damaged[] = {
      flat.substr(0, flat.size() - 1),  // cut short
      flat + "x",                       // trailing bytes
      bad_flag,                         // a flag that is neither 0 nor 1
      std::string("\xff\xff\xff\x7f", 4),  // a count larger than what follows
      "",
  };
  testing::fixtures::LogCapture log;
  for (const auto& d : damaged) {
    auto got = ReadFlatCatalog(d);
    ASSERT_FALSE(got) << d.size();
    // The reader tells no kinds of damage apart, so one text fits all five cases.
    EXPECT_EQ(got.error().message(), "read bootstrap catalog: damaged records");
  }
}

TEST_F(SeedTest, AFreshStoreGetsEverySeedAndOnePreferencePerTool) {
  SpyEnsuring spy;
  ASSERT_TRUE(Run(&spy));
  auto rules = *rules_->List(ctx_);
  ASSERT_EQ(rules.size(), 6u);
  for (const auto& r : rules) {
    EXPECT_EQ(r.source, "system");
    EXPECT_EQ(r.id.rfind("seed.rule.", 0), 0u);
    // The time handed to the run, not the clock's, in UTC.
    EXPECT_EQ(kit::FormatStored(r.created_at), "2026-03-03T21:06:07Z");
  }
  auto skills = *skills_->List(ctx_);
  ASSERT_EQ(skills.size(), 4u);
  for (const auto& s : skills) {
    EXPECT_EQ(s.source, "system");
    EXPECT_EQ(s.path, "");
  }
  auto prefs = Prefs();
  // Equality of the sets checks both directions: no tool is left without a preference, and no
  // preference is made for a name that is not registered.
  EXPECT_EQ(prefNames(prefs), registeredWithoutMCP());  // the catalogue's tools and the app tool
  EXPECT_FALSE(prefs.contains("mcp_srv_echo"));
  for (const auto& [name, p] : prefs) {
    EXPECT_FALSE(p.group_set) << name;
    EXPECT_TRUE(p.enabled) << name;
  }
  EXPECT_EQ(prefs["Read"].permission, "auto");
  EXPECT_EQ(prefs["Delete"].permission, "confirm");
  // Catalogue tool rows carry no description, so even "Delete", whose permission the catalogue
  // sets, keeps the text of the tool itself.
  EXPECT_EQ(prefs["Read"].description, OwnText("Read"));
  EXPECT_EQ(prefs["Delete"].description, OwnText("Delete"));
  EXPECT_EQ(prefs["DouyinThing"].permission, "confirm");
  EXPECT_EQ(prefs["DouyinThing"].description, "own text");
  EXPECT_TRUE(mcp_->List(ctx_)->empty());
  EXPECT_EQ(dict_->Get(ctx_, "subagent.max_count")->value, "10");
  EXPECT_EQ(spy.catalog.size(), 21u);
  // The spy received the rows and was then asked once to create the specialists from them.
  EXPECT_EQ(spy.ensured, 1);
}

TEST_F(SeedTest, ASecondRunWritesNothing) {
  // The first run does all the writing and ends before the watching connection opens.
  ASSERT_TRUE(Run(nullptr));
  // Another connection's data_version moves with every commit the store's
  // own connection makes.
  testing::fixtures::RawDB raw(dir_.Path("agent.db"));
  // The value only has meaning when compared with a later one from the same connection, which is
  // why raw stays open for the whole test.
  std::string before = raw.Text("PRAGMA data_version");
  ASSERT_TRUE(Run(nullptr));
  EXPECT_EQ(raw.Text("PRAGMA data_version"), before);
  EXPECT_EQ(prefNames(Prefs()), registeredWithoutMCP());
  EXPECT_EQ(rules_->List(ctx_)->size(), 6u);
  // A write would have shown.
  ASSERT_TRUE(rules_->Delete(ctx_, "seed.rule.logic"));
  // Proves that the probe works: a real write moves the number, so the equality above was not a
  // matter of a blind check.
  EXPECT_NE(raw.Text("PRAGMA data_version"), before);
}

// The preferences handed on are what the store lists after the seeding, row
// for row and in its order: on a fresh store, and on one that keeps a
// changed row, a group row and a row of a tool that is gone, with one
// preference missing.
TEST_F(SeedTest, HandsOnThePreferencesTheStoreHoldsAfterIt) {
  auto catalog = loadCatalog();
  ASSERT_TRUE(catalog) << catalog.error().message();
  // The fatal assertions in here leave only the lambda, not the test. Rows are matched by
  // position, so a list with the right rows in another order fails.
  auto expect_as_stored = [&](const std::vector<harness::persist::ToolPref>& got) {
    auto stored = tools_->Prefs(ctx_);
    ASSERT_TRUE(stored);
    ASSERT_EQ(got.size(), stored->size());
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& a = got[i];
      const auto& b = (*stored)[i];
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.enabled, b.enabled) << a.name;
      EXPECT_EQ(a.permission, b.permission) << a.name;
      EXPECT_EQ(a.description, b.description) << a.name;
      EXPECT_EQ(a.group_set, b.group_set) << a.name;
      EXPECT_EQ(a.group, b.group) << a.name;
      EXPECT_EQ(a.updated_at, b.updated_at) << a.name;
    }
  };
  std::vector<harness::persist::ToolPref> first;
  // The last argument receives the preferences; it is what this test is about, and the other runs
  // leave it out.
  ASSERT_TRUE(ApplyCatalog(ctx_, *catalog, rules_.get(), skills_.get(), tools_.get(), dict_.get(), mcp_.get(),
                           nullptr, now_, &first));
  std::set<std::string> first_names;
  for (const auto& p : first) first_names.insert(p.name);
  EXPECT_EQ(first_names, registeredWithoutMCP());
  expect_as_stored(first);

  auto repo = store_->ToolPrefs();
  auto kept = Prefs();
  // The steps below change the first entry and delete the one after it, so two are needed.
  ASSERT_GE(kept.size(), 2u);
  auto changed = kept.begin()->second;
  // Flips the value, so the row differs from what seeding would give it whichever of the two it
  // held.
  changed.permission = changed.permission == "auto" ? "confirm" : "auto";
  changed.group_set = true;
  changed.group = "mine";
  ASSERT_TRUE(repo->Save(ctx_, changed));
  // No tool of this name is registered. The seeding must neither remove the row nor leave it out
  // of the list it hands on.
  ASSERT_TRUE(repo->Save(ctx_, {.name = "AGoneTool", .permission = "auto", .updated_at = now_}));
  ASSERT_TRUE(repo->Delete(ctx_, std::next(kept.begin())->first));
  std::vector<harness::persist::ToolPref> second;
  // Runs an hour later, so a row written now has another updated_at than the kept ones, and the
  // comparison with the store covers a mix of both times.
  ASSERT_TRUE(ApplyCatalog(ctx_, *catalog, rules_.get(), skills_.get(), tools_.get(), dict_.get(), mcp_.get(),
                           nullptr, now_.Add(std::chrono::hours(1)), &second));
  // The deleted preference is back and the gone tool's row stays.
  std::set<std::string> second_names;
  for (const auto& p : second) second_names.insert(p.name);
  // The first set still contains the deleted name, so adding the gone tool gives exactly what the
  // second run should list.
  first_names.insert("AGoneTool");
  EXPECT_EQ(second_names, first_names);
  expect_as_stored(second);
}

TEST_F(SeedTest, FindsItemsByIdOrNameAndNeverChangesThem) {
  ASSERT_TRUE(Run(nullptr));
  // Renamed by the user: found by id, not created again.
  auto logic = *rules_->Get(ctx_, "seed.rule.logic");
  logic.name = "我的逻辑规则";
  logic.content = "改过的内容";
  ASSERT_TRUE(rules_->Update(ctx_, logic));
  // Deleted by the user: back with the catalogue's content.
  ASSERT_TRUE(rules_->Delete(ctx_, "seed.rule.task-exec"));
  // A local rule holding a seeded name under another id: kept as it is.
  ASSERT_TRUE(rules_->Delete(ctx_, "seed.rule.user-profile"));
  // Differs from the seed in id, content, enabled and source and shares only the name, so the name
  // alone must be enough to stop the seed from being created.
  harness::persist::Rule local{.id = "mine", .name = "用户画像规则", .content = "本地", .enabled = false,
                               .source = "app", .created_at = now_, .updated_at = now_};
  ASSERT_TRUE(rules_->Create(ctx_, local));
  // An edited description of a catalogue tool is what the registry shows
  // after a start.
  auto del = Prefs()["Delete"];
  del.description = "我改过的说明";
  // Saved through the repository and not the tool service; what the service lists at the end comes
  // after the run that follows.
  ASSERT_TRUE(store_->ToolPrefs()->Save(ctx_, del));
  ASSERT_TRUE(Run(nullptr));

  std::map<std::string, harness::persist::Rule> by_id;
  auto listed = rules_->List(ctx_);
  ASSERT_TRUE(listed);
  for (auto& r : *listed) by_id[r.id] = r;
  // Six seeds less the two deleted ones are four, the local rule makes five, and task-exec coming
  // back makes six. user-profile stays away because its name is taken.
  EXPECT_EQ(by_id.size(), 6u);
  EXPECT_EQ(by_id["seed.rule.logic"].name, "我的逻辑规则");
  EXPECT_EQ(by_id["seed.rule.logic"].content, "改过的内容");
  EXPECT_EQ(by_id["seed.rule.task-exec"].source, "system");
  EXPECT_EQ(by_id["mine"].content, "本地");
  EXPECT_EQ(by_id["mine"].source, "app");
  EXPECT_FALSE(by_id.contains("seed.rule.user-profile"));
  for (const auto& t : tools_->List()) {
    if (t.Name == "Delete") {
      EXPECT_EQ(t.Description, "我改过的说明");
    }
  }
}

TEST_F(SeedTest, CatalogFaultsStopAtTheirRowAndKeepWhatCameBefore) {
  auto c = *loadCatalog();
  {
    seedCatalog bad = c;
    // The third rule is spoiled, so the two before it are stored and remain, while the skills, a
    // later step, are never reached.
    bad.rules[2].content = "";
    auto st = RunCatalog(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "bootstrap rule seed is missing id, name, or content");
    EXPECT_EQ(rules_->List(ctx_)->size(), 2u);
    EXPECT_TRUE(skills_->List(ctx_)->empty());
  }
  {
    seedCatalog bad = c;
    // Although only the last row is bad, no preference at all is stored: unlike rules, tool rows
    // are not kept up to the fault. The rules left by the block above are found again and the
    // missing four added, which gives six.
    bad.tools.back().permission = "";
    auto st = RunCatalog(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "bootstrap tool seed is missing name, description, or permission");
    EXPECT_EQ(rules_->List(ctx_)->size(), 6u);
    EXPECT_EQ(skills_->List(ctx_)->size(), 4u);
    EXPECT_TRUE(Prefs().empty());
  }
  struct Case {
    std::function<void(seedCatalog&)> spoil;
    const char* want;
  };
  // Each case breaks one list. The pushed skill and the pushed server have everything but a scope,
  // and the cleared agents fail only because a spy is passed.
  const Case cases[] = {
      {[](seedCatalog& x) { x.dict[0].value = ""; }, "bootstrap dict seed is missing key or value"},
      {[](seedCatalog& x) { x.skills.push_back({.id = "s", .name = "n", .description = "d", .content = "c"}); },
       "bootstrap skill seed is missing required fields"},
      {[](seedCatalog& x) { x.mcp.push_back({.id = "m", .name = "n", .transport = "stdio"}); },
       "bootstrap mcp seed is missing id, name, transport, or scope"},
      {[](seedCatalog& x) { x.agents.clear(); }, "bootstrap catalog agents is empty"},
  };
  for (const auto& cs : cases) {
    seedCatalog bad = c;
    cs.spoil(bad);
    // A new spy per case, while the store is shared: what earlier cases seeded is found and does
    // not disturb the next one.
    SpyEnsuring spy;
    auto st = RunCatalog(bad, &spy);
    ASSERT_FALSE(st) << cs.want;
    EXPECT_EQ(st.error().message(), cs.want);
  }
  // Without a specialist service the agent rows are not looked at.
  seedCatalog no_agents = c;
  no_agents.agents.clear();
  EXPECT_TRUE(RunCatalog(no_agents));
  // A catalogue the specialist service refuses.
  SpyEnsuring refusing;
  refusing.use_error = kit::Error("catalog agent is missing name, description, or system_prompt");
  testing::fixtures::LogCapture log;
  auto st = RunCatalog(c, &refusing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "bootstrap load agent catalog: catalog agent is missing name, description, or system_prompt");
  EXPECT_TRUE(log.HasPart("bootstrap load agent catalog: catalog agent is missing"));
  // The refusal comes from UseCatalog, and the run must end there without asking for specialists
  // to be created.
  EXPECT_EQ(refusing.ensured, 0);
}

TEST_F(SeedTest, StoreFailuresAreLoggedAndNameTheirStep) {
  testing::fixtures::LogCapture log;
  {
    testing::fixtures::RawDB raw(dir_.Path("agent.db"));
    // Lets the rules through and aborts the first insert into skills, which places the failure in
    // the middle of a run. The raw connection closes with this block, before the store is used
    // again.
    raw.Exec("CREATE TRIGGER refuse_skills BEFORE INSERT ON skills BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto st = Run(nullptr);
  ASSERT_FALSE(st);
  // Only the prefix is compared; the store's own error text follows it.
  EXPECT_EQ(st.error().message().rfind("bootstrap create skill 工作空间分析: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(log.HasPart("bootstrap create skill 工作空间分析: "));
  EXPECT_EQ(rules_->List(ctx_)->size(), 6u);  // the steps before it stay
  // With the store closed the first access fails, and the message below shows which one that is:
  // looking up the dict key, ahead of rules and skills.
  ASSERT_TRUE(store_->Close());
  auto closed = Run(nullptr);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message().rfind("bootstrap get dict subagent.max_count: ", 0), 0u)
      << closed.error().message();
}

TEST_F(SeedTest, ArgumentsAreCheckedInOrderBeforeTheCatalogIsRead) {
  // A context that is already cancelled when it is passed in.
  auto [cancelled, cancel] = kit::WithCancel(ctx_);
  cancel();
  auto* r = rules_.get();
  auto* s = skills_.get();
  auto* t = tools_.get();
  auto* d = dict_.get();
  auto* m = mcp_.get();
  // Holds finished results: all eight calls run while the array is being built, before the loop
  // looks at the first one.
  struct Case {
    kit::Status got;
    const char* want;
  };
  // The cancelled row also has null repositories and a zero time, yet must report the context,
  // which shows that this check comes first. The rows after it spoil one argument each, so the
  // message has to name exactly that one.
  const Case cases[] = {
      {Apply(kit::Context(), r, s, t, d, m, nullptr, now_), "context is required"},
      {Apply(cancelled, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}), "context canceled"},
      {Apply(ctx_, nullptr, s, t, d, m, nullptr, now_), "rules repository is required"},
      {Apply(ctx_, r, nullptr, t, d, m, nullptr, now_), "skills repository is required"},
      {Apply(ctx_, r, s, nullptr, d, m, nullptr, now_), "tool service is required"},
      {Apply(ctx_, r, s, t, nullptr, m, nullptr, now_), "dict repository is required"},
      {Apply(ctx_, r, s, t, d, nullptr, nullptr, now_), "mcp repository is required"},
      {Apply(ctx_, r, s, t, d, m, nullptr, kit::Time{}), "now is required"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // None of the refused calls may have seeded anything.
  EXPECT_TRUE(rules_->List(ctx_)->empty());
}

}  // namespace
}  // namespace internal::bootstrap
