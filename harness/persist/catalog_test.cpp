// Skills, rules, tool preferences, agent profiles and MCP servers.
#include <functional>

#include "harness/persist/agent_profiles.h"
#include "harness/persist/mcp.h"
#include "harness/persist/rules.h"
#include "harness/persist/skills.h"
#include "harness/persist/testutil_test.h"
#include "harness/persist/tool_prefs.h"

namespace harness::persist {
namespace {

using testing::At;
using testing::StoreTest;

// The two empty strings are the path and the scope, so each skill made here is valid yet carries
// no scope of its own. Both times get the same t; a test that needs them apart sets the fields
// afterwards.
Skill MakeSkill(std::string id, std::string name, int64_t t) {
  return Skill{std::move(id), std::move(name), "desc", "content", "", "", true, "app", At(t), At(t)};
}

// Covers refusal, storage, update, order and lookup of skills in one run. The blank Skill in the
// first case lacks every field, yet the id error is the one reported, which pins the id check as
// the first.
TEST_F(StoreTest, SkillChecksAndRoundTrip) {
  auto skills = engine_->Skills();
  // Each edit spoils a valid skill, and error is the whole message expected, not a prefix.
  struct Case {
    std::function<void(Skill&)> edit;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {[](Skill& s) { s = Skill{}; }, "skill id is required"},
           {[](Skill& s) { s.name = ""; }, "skill name is required"},
           {[](Skill& s) { s.description = ""; }, "skill description is required"},
           {[](Skill& s) { s.content = ""; }, "skill content is required"},
           {[](Skill& s) { s.scope = "Global"; }, "skill scope must be \"global\" or \"subagent\""},
           {[](Skill& s) { s.source = ""; }, "skill source must be app or system"},
           {[](Skill& s) { s.created_at = {}; }, "skill created_at is required"},
           {[](Skill& s) { s.updated_at = {}; }, "skill updated_at is required"},
       }) {
    // Built anew for each case, so that one edit can't carry over and hide the message of the
    // next.
    Skill s = MakeSkill("s", "n", 1);
    c.edit(s);
    EXPECT_EQ(skills->Create(ctx_, s).error().message(), c.error);
    // No skill "s" is stored, yet Update answers with the field error and not with
    // ErrSkillNotFound: the fields are checked before the row is looked for.
    EXPECT_EQ(skills->Update(ctx_, s).error().message(), c.error);
  }
  EXPECT_TRUE(skills->List(ctx_)->empty());

  ASSERT_TRUE(skills->Create(ctx_, MakeSkill("s1", "alpha", 10)));  // empty scope
  // An empty scope is stored as it came and only turned into "global" on reading. A query that
  // filters on the raw column therefore has to allow for both spellings.
  EXPECT_EQ(raw_.Text("SELECT scope FROM skills WHERE id = 's1'"), "");
  EXPECT_EQ(skills->Get(ctx_, "s1")->scope, "global");
  Skill second = MakeSkill("s2", "beta", 20);
  second.scope = "subagent";
  ASSERT_TRUE(skills->Create(ctx_, second));
  // The id s3 is new, so only the name can clash: "alpha" belongs to s1, and names are unique. The
  // rest of the message comes from below the repository, hence the check of the prefix alone.
  auto dup = skills->Create(ctx_, MakeSkill("s3", "alpha", 30));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message().rfind("create skill: ", 0), 0u);

  // The times are chosen to tell outcomes apart. A created_at of 5 differs from the stored 10, so
  // an overwrite would show, and an updated_at of 40 passes the 20 of s2, which moves s1 to the
  // front of the list.
  Skill changed = MakeSkill("s1", "alpha2", 99);
  changed.created_at = At(5);
  changed.updated_at = At(40);
  changed.path = "pkg";
  ASSERT_TRUE(skills->Update(ctx_, changed));
  auto got = skills->Get(ctx_, "s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "alpha2");
  EXPECT_EQ(got->path, "pkg");
  EXPECT_EQ(got->created_at, At(10));  // kept from Create
  auto list = skills->List(ctx_);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "s1");  // most recently updated first

  EXPECT_TRUE(skills->Get(ctx_, "none").error() == ErrSkillNotFound);
  EXPECT_TRUE(skills->Update(ctx_, MakeSkill("none", "x", 1)).error() == ErrSkillNotFound);
  EXPECT_TRUE(skills->Delete(ctx_, "none").error() == ErrSkillNotFound);
  ASSERT_TRUE(skills->Delete(ctx_, "s2"));
}

// A rule's name is kept and compared byte for byte. The name with blanks on both sides is stored
// untrimmed, and another rule clashes with it only by giving the same blanks.
TEST_F(StoreTest, RulesRefuseAnEmptySourceAndTakenNames) {
  auto rules = engine_->Rules();
  Rule r{"r1", " spaced ", "do this", true, "system", At(1), At(1)};
  // Each bad copy starts from the valid r and loses one field, so the message can come from that
  // field alone.
  Rule bad = r;
  bad.source = "";
  EXPECT_EQ(rules->Create(ctx_, bad).error().message(), "rule source must be app or system");
  bad = r;
  bad.content = "";
  EXPECT_EQ(rules->Create(ctx_, bad).error().message(), "rule content is required");
  ASSERT_TRUE(rules->Create(ctx_, r));
  EXPECT_EQ(rules->Get(ctx_, "r1")->name, " spaced ");
  Rule other{"r2", "other", "x", false, "app", At(2), At(2)};
  ASSERT_TRUE(rules->Create(ctx_, other));
  // Has a free id and a taken name, so the insert passes the field checks and fails on the name.
  Rule taken = other;
  taken.id = "r3";
  taken.name = " spaced ";
  EXPECT_EQ(rules->Create(ctx_, taken).error().message().rfind("create rule: ", 0), 0u);
  // Keeps its own id r2 but asks for the name of r1. An update error names the row it was for,
  // while a create error has just the plain prefix.
  Rule rename = other;
  rename.name = " spaced ";
  EXPECT_EQ(rules->Update(ctx_, rename).error().message().rfind("update rule r2: ", 0), 0u);
  ASSERT_TRUE(rules->Update(ctx_, other));  // same values still count as a change
  EXPECT_TRUE(rules->Update(ctx_, Rule{"r9", "n", "c", true, "app", At(1), At(1)}).error() == ErrRuleNotFound);
  EXPECT_TRUE(rules->Delete(ctx_, "r9").error() == ErrRuleNotFound);
  EXPECT_TRUE(rules->Get(ctx_, "r9").error() == ErrRuleNotFound);
  auto list = rules->List(ctx_);
  ASSERT_EQ(list->size(), 2u);
  // The rule stamped 2 comes before the one stamped 1, so the newer update leads here as it does
  // for skills.
  EXPECT_EQ((*list)[0].id, "r2");
}

// Checks that a batch is one unit, both when CreateAll opens its own transaction and when it runs
// inside one that is already open.
TEST_F(StoreTest, RulesAndSkillsCreatedTogetherGoInAllOrNone) {
  auto rules = engine_->Rules();
  auto skills = engine_->Skills();
  // Does two jobs: its name is the one the second batch collides with, and its row is the one that
  // must outlive each failed batch.
  ASSERT_TRUE(rules->Create(ctx_, Rule{"r0", "kept", "x", true, "app", At(1), At(1)}));
  struct Case {
    std::vector<Rule> rows;
    size_t failed_row;  // the rows' size when all go in
    std::string error_prefix;
  };
  for (const auto& c : std::vector<Case>{
           // A row that fails validation, a name taken by a stored rule and
           // one taken inside the batch: none of the batch stays.
           {{Rule{"r1", "a", "x", true, "system", At(2), At(2)}, Rule{"r2", "b", "", true, "system", At(2), At(2)}},
            1,
            "rule content is required"},
           {{Rule{"r1", "a", "x", true, "system", At(2), At(2)}, Rule{"r2", "kept", "x", true, "system", At(2), At(2)}},
            1,
            "create rule: "},
           {{Rule{"r1", "a", "x", true, "system", At(2), At(2)}, Rule{"r2", "b", "x", true, "system", At(2), At(2)},
             Rule{"r3", "a", "x", true, "system", At(2), At(2)}},
            2,
            "create rule: "},
       }) {
    // 99 lies outside all the batches, so a call that fails without reporting its row can't pass
    // by chance, as a start value of 0 or 1 might.
    size_t failed = 99;
    auto st = rules->CreateAll(ctx_, c.rows, &failed);
    ASSERT_FALSE(st) << c.error_prefix;
    EXPECT_EQ(st.error().message().rfind(c.error_prefix, 0), 0u) << st.error().message();
    // The index counts from zero. In the third batch the rows are named a, b, a, so the clash is
    // found at row 2, after two rows had already been accepted.
    EXPECT_EQ(failed, c.failed_row);
    // Checked after each case, not once at the end, because the next batch uses id r1 and name "a"
    // again: a row left behind would make it fail for the wrong reason.
    EXPECT_EQ(raw_.Column("SELECT id FROM rules"), std::vector<std::string>{"r0"});
  }
  std::vector<Rule> good = {Rule{"r1", "a", "x", true, "system", At(2), At(2)},
                            Rule{"r2", "b", "y", false, "system", At(3), At(3)}};
  // The third argument is left out here, so a caller that doesn't care which row failed need not
  // pass a place for it.
  ASSERT_TRUE(rules->CreateAll(ctx_, good));
  // Joins the columns into one text per row: r2 was made with enabled false and reads "r2:y:0", so
  // booleans are stored as 1 and 0.
  EXPECT_EQ(raw_.Column("SELECT id || ':' || content || ':' || enabled FROM rules ORDER BY id"),
            (std::vector<std::string>{"r0:x:1", "r1:x:1", "r2:y:0"}));
  // An empty batch is a success that does nothing, so callers need no check of their own.
  EXPECT_TRUE(rules->CreateAll(ctx_, {}));

  size_t failed = 99;
  // Neither name is stored yet. The second "guide" clashes with the first inside the batch, so row
  // 1 is reported and the first row is taken back as well.
  auto dup = skills->CreateAll(ctx_, {MakeSkill("s1", "guide", 1), MakeSkill("s2", "guide", 2)}, &failed);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message().rfind("create skill: ", 0), 0u) << dup.error().message();
  EXPECT_EQ(failed, 1u);
  EXPECT_TRUE(skills->List(ctx_)->empty());
  // Inside an open transaction the rows join it and commit with it.
  ASSERT_TRUE(engine_->AgentProfiles()->Atomically(ctx_, [&](const AgentProfileTx& tx) -> kit::Status {
    // The status is handed on, because the returned value is what decides whether the open
    // transaction commits.
    if (auto st = tx.skills.CreateAll(ctx_, {MakeSkill("s1", "guide", 1), MakeSkill("s2", "other", 2)}); !st) {
      return st;
    }
    EXPECT_EQ(tx.skills.List(ctx_)->size(), 2u);
    // raw_ reads through a connection of its own. It still counts 0 while the transaction's own
    // List already sees 2, so CreateAll did not commit by itself.
    EXPECT_EQ(raw_.Count("SELECT count(*) FROM skills"), 0);
    return {};
  }));
  EXPECT_EQ(raw_.Column("SELECT id FROM skills ORDER BY id"), (std::vector<std::string>{"s1", "s2"}));
}

// The batch insert has two separate rules: an invalid row refuses the whole batch, whereas a name
// that is already stored is skipped without an error.
TEST_F(StoreTest, ManyToolPrefsGoInTogetherOrNotAtAll) {
  auto prefs = engine_->ToolPrefs();
  // Stands for a choice already made by the user. Its "deny" must survive the later batch, which
  // offers "auto" for the same name.
  ASSERT_TRUE(prefs->Save(ctx_, ToolPref{"Read", false, "deny", "mine", false, "", At(1)}));
  // A bad row refuses the whole batch before anything is written.
  EXPECT_EQ(prefs->InsertManyIfAbsent(ctx_, {ToolPref{"A", true, "auto", "", false, "", At(2)},
                                             ToolPref{"B", true, "", "", false, "", At(2)}})
                .error()
                .message(),
            "tool permission is required");
  // Only "Read" is there. "A" was valid and came before the bad row, yet it was not written.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM tool_prefs"), 1);
  // "A" is new and goes in, "Read" exists and is passed over: the count rises from 1 to 2 and the
  // stored permission stays "deny".
  ASSERT_TRUE(prefs->InsertManyIfAbsent(ctx_, {ToolPref{"A", true, "auto", "", false, "", At(2)},
                                               ToolPref{"Read", true, "auto", "", false, "", At(2)}}));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM tool_prefs"), 2);
  EXPECT_EQ(raw_.Text("SELECT permission FROM tool_prefs WHERE name = 'Read'"), "deny");
  EXPECT_TRUE(prefs->InsertManyIfAbsent(ctx_, {}));
}

// A group has three states: a name, an empty text and no group at all. group_set tells the last
// two apart, since group reads as "" in both.
TEST_F(StoreTest, ToolPrefsKeepNullGroupsApartFromEmptyOnes) {
  auto prefs = engine_->ToolPrefs();
  EXPECT_EQ(prefs->Save(ctx_, ToolPref{}).error().message(), "tool name is required");
  EXPECT_EQ(prefs->Save(ctx_, ToolPref{"Read", true, "", "", false, "", At(1)}).error().message(),
            "tool permission is required");
  EXPECT_EQ(prefs->InsertIfAbsent(ctx_, ToolPref{"Read", true, "auto", "", false, "", {}}).error().message(),
            "updated_at is required");
  EXPECT_EQ(prefs->Delete(ctx_, "").error().message(), "tool name is required");

  // "read" and "Read" are two tools here. The key is compared with its case, so the next Save adds
  // a row rather than replacing this one.
  ASSERT_TRUE(prefs->Save(ctx_, ToolPref{"read", true, "auto", "", true, "files", At(1)}));
  ASSERT_TRUE(prefs->Save(ctx_, ToolPref{"Read", false, "deny", "d", true, "", At(2)}));
  ASSERT_TRUE(prefs->Save(ctx_, ToolPref{"grep", true, "auto", "", false, "", At(3)}));
  ASSERT_TRUE(prefs->Save(ctx_, ToolPref{"Write", true, "confirm", "", true, "x", At(4)}));
  EXPECT_EQ(raw_.Text("SELECT tool_group FROM tool_prefs WHERE name = 'Read'"), "");
  // "<null>" is how raw_ shows SQL NULL, which keeps it distinct from the empty text found for
  // "Read" above.
  EXPECT_EQ(raw_.Text("SELECT tool_group FROM tool_prefs WHERE name = 'grep'"), "<null>");

  // Clearing a group back to NULL; InsertIfAbsent leaves a row untouched.
  ASSERT_TRUE(prefs->Save(ctx_, ToolPref{"read", true, "auto", "", false, "ignored", At(5)}));
  // The row exists, so none of these values may land: the checks below still find "auto", no group
  // and time 5 rather than "deny", "g" and 6.
  ASSERT_TRUE(prefs->InsertIfAbsent(ctx_, ToolPref{"read", false, "deny", "new", true, "g", At(6)}));
  ASSERT_TRUE(prefs->InsertIfAbsent(ctx_, ToolPref{"new", false, "deny", "", false, "", At(7)}));

  auto list = prefs->List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p.name);
  // Names sort by byte value, so capitals come before small letters: R, W, g, n, r. The indexes
  // below rest on this, with 0 being "Read" and 4 being "read".
  EXPECT_EQ(names, (std::vector<std::string>{"Read", "Write", "grep", "new", "read"}));
  EXPECT_TRUE((*list)[0].group_set);
  EXPECT_EQ((*list)[0].group, "");
  EXPECT_FALSE((*list)[4].group_set);
  EXPECT_EQ((*list)[4].group, "");
  EXPECT_EQ((*list)[4].permission, "auto");
  EXPECT_EQ((*list)[4].updated_at, At(5));

  // Deleting an unknown tool name succeeds, unlike the other repositories tested here, which
  // answer with their not-found error.
  ASSERT_TRUE(prefs->Delete(ctx_, "nothing"));
  // Writes a time that can't be parsed behind the repository's back. One such row fails the whole
  // List instead of being dropped from it.
  raw_.Exec("UPDATE tool_prefs SET updated_at = 'soon' WHERE name = 'new'");
  auto broken = prefs->List(ctx_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("parse tool pref updated_at \"soon\": ", 0), 0u);
}

// Makes a profile that passes validation. The lists are optional values, and an empty vector
// counts as present while an unset one is refused, so the empty ones are assigned on purpose.
AgentProfile Profile(std::string id, std::string name, int64_t t) {
  AgentProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.description = "does things";
  p.capabilities = std::vector<std::string>{};
  p.source = "app";
  p.tool_names = std::vector<std::string>{"Read", "Grep"};
  p.skill_ids = std::vector<std::string>{};
  p.mcp_ids = std::vector<std::string>{};
  p.created_at = At(t);
  p.updated_at = At(t);
  return p;
}

TEST_F(StoreTest, AgentProfilesNeedPresentListsAndUniqueNames) {
  auto profiles = engine_->AgentProfiles();
  struct Case {
    std::function<void(AgentProfile&)> edit;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {[](AgentProfile& p) { p.description = ""; }, "agent profile description is required"},
           {[](AgentProfile& p) { p.source = "App"; }, "agent profile source must be app or system"},
           {[](AgentProfile& p) { p.capabilities.reset(); }, "agent profile capabilities is required"},
           {[](AgentProfile& p) { p.mcp_ids.reset(); }, "agent profile mcp_ids is required"},
           {[](AgentProfile& p) { p.updated_at = {}; }, "agent profile updated_at is required"},
       }) {
    AgentProfile p = Profile("p", "n", 1);
    c.edit(p);
    EXPECT_EQ(profiles->Create(ctx_, p).error().message(), c.error);
  }
  ASSERT_TRUE(profiles->Create(ctx_, Profile("p1", "Researcher", 1)));
  // Only one profile is stored, so the query needs no WHERE. A present but empty list is written
  // as [], followed here by the two tool names as compact JSON.
  EXPECT_EQ(raw_.Text("SELECT capabilities_json || tool_names_json FROM agent_profiles"), R"([]["Read","Grep"])");
  auto got = profiles->Get(ctx_, "p1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->capabilities.has_value());
  EXPECT_TRUE(got->capabilities->empty());
  EXPECT_EQ(*got->tool_names, (std::vector<std::string>{"Read", "Grep"}));

  ASSERT_TRUE(profiles->Create(ctx_, Profile("p2", "Writer", 2)));
  // The message names the taken name in plain words, where skills and rules pass on the text of
  // the failed insert after a prefix.
  auto dup = profiles->Create(ctx_, Profile("p3", "Writer", 3));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "agent profile name \"Writer\" already exists");
  // The name is looked up exactly: no other case, no trimming.
  for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"Writer", "p2"}, {"Researcher", "p1"}, {"writer", ""}, {"Writer ", ""}, {"", ""}}) {
    // An unknown name is no error: the call succeeds and holds no id, which value_or turns into ""
    // for the comparison. A caller must look at both levels.
    auto id = profiles->IDByName(ctx_, name);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->value_or(""), want) << name;
  }
  AgentProfile rename = Profile("p1", "Writer", 4);
  EXPECT_EQ(profiles->Update(ctx_, rename).error().message(), "agent profile name \"Writer\" already exists");
  // Keeps the name p1 already has, so the name check must not count a profile's own row as a
  // clash. The time 10 then puts p1 ahead of p2, which is stamped 2.
  AgentProfile newer = Profile("p1", "Researcher", 1);
  newer.updated_at = At(10);
  ASSERT_TRUE(profiles->Update(ctx_, newer));
  auto list = profiles->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "p1");
  EXPECT_TRUE(profiles->Update(ctx_, Profile("zz", "x", 1)).error() == ErrAgentProfileNotFound);
  EXPECT_TRUE(profiles->Delete(ctx_, "zz").error() == ErrAgentProfileNotFound);

  for (auto [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"null", "skill_ids_json must be a JSON array, not null"},
           {"  ", "skill_ids_json is required"},
           {"[1]", "unmarshal skill_ids_json: "}}) {
    // Overwrites the stored JSON directly, as no repository call would write such text. The three
    // texts fail at different steps: a JSON null, blanks only, and an array whose item is no
    // string.
    raw_.Exec("UPDATE agent_profiles SET skill_ids_json = ? WHERE id = 'p2'", {text});
    auto r = profiles->Get(ctx_, "p2");
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message().find(error), std::string::npos) << r.error().message();
    // The row of p1 is still well formed, but List fails as a whole when one row can't be read.
    EXPECT_FALSE(profiles->List(ctx_));
  }
}

// Makes a valid server of the stdio kind, which needs a command and no url. Scope, lists and
// headers keep their defaults, so tests can see what the repository fills in.
MCPServer Server(std::string id, std::string name, int64_t t) {
  MCPServer s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.transport = "stdio";
  s.command = "npx";
  s.source = "app";
  s.created_at = At(t);
  s.updated_at = At(t);
  return s;
}

// Atomically hands the callback a set of repositories bound to one transaction, and the returned
// status decides the outcome: success commits, an error undoes the whole call.
TEST_F(StoreTest, AgentProfileTransactionCommitsItsWritesTogetherOrNotAtAll) {
  auto profiles = engine_->AgentProfiles();
  // Stored before the transaction opens, so that finding one server through tx.mcp shows that rows
  // committed earlier are visible inside.
  ASSERT_TRUE(engine_->MCPServers()->Create(ctx_, Server("m1", "files", 1)));

  // Written together: the transaction reads its own writes, another
  // connection sees none of them before the commit and all of them after.
  ASSERT_TRUE(profiles->Atomically(ctx_, [&](const AgentProfileTx& tx) -> kit::Status {
    if (auto st = tx.skills.Create(ctx_, MakeSkill("s1", "guide", 1)); !st) return st;
    if (auto st = tx.profiles.Create(ctx_, Profile("p1", "Researcher", 1)); !st) return st;
    // A nested call joins the open transaction.
    if (auto st = tx.profiles.Atomically(ctx_, [&](const AgentProfileTx& inner) {
          return inner.profiles.Create(ctx_, Profile("p2", "Writer", 2));
        });
        !st) {
      return st;
    }
    EXPECT_EQ(tx.profiles.List(ctx_)->size(), 2u);
    EXPECT_TRUE(tx.skills.Get(ctx_, "s1"));
    EXPECT_EQ(tx.mcp.List(ctx_)->size(), 1u);
    // Still 0 after the nested call has returned, so the inner Atomically left the commit to the
    // outer one.
    EXPECT_EQ(raw_.Count("SELECT count(*) FROM agent_profiles"), 0);
    return {};
  }));
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM agent_profiles"), 2);
  EXPECT_EQ(raw_.Count("SELECT count(*) FROM skills"), 1);

  // A failure keeps nothing of the call, and its error comes back as it is.
  auto failed = profiles->Atomically(ctx_, [&](const AgentProfileTx& tx) -> kit::Status {
    // The first three writes, one of them a delete, succeed on purpose, so there is something to
    // undo when the last one fails.
    if (auto st = tx.skills.Create(ctx_, MakeSkill("s2", "other guide", 2)); !st) return st;
    if (auto st = tx.profiles.Delete(ctx_, "p1"); !st) return st;
    if (auto st = tx.profiles.Create(ctx_, Profile("p3", "Editor", 3)); !st) return st;
    // "Writer" belongs to p2, so this last step fails, and its status is returned as the result of
    // the callback.
    return tx.profiles.Create(ctx_, Profile("p4", "Writer", 4));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "agent profile name \"Writer\" already exists");
  // p1 is back although its delete had succeeded inside the call, and p3 is gone.
  EXPECT_EQ(raw_.Column("SELECT id FROM agent_profiles ORDER BY id"), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(raw_.Column("SELECT id FROM skills"), std::vector<std::string>{"s1"});
  // The connection is free again for the store's other repositories.
  EXPECT_TRUE(profiles->Get(ctx_, "p1"));
  EXPECT_EQ(engine_->Skills()->List(ctx_)->size(), 1u);
}


// Covers what a server needs per transport, how empty fields are stored, and that env and header
// values are unreadable in the table but come back whole.
TEST_F(StoreTest, MCPServersNormaliseValidateAndSealSecrets) {
  auto mcp = engine_->MCPServers();
  struct Case {
    std::function<void(MCPServer&)> edit;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {[](MCPServer& s) { s.transport = ""; }, "mcp transport is required"},
           {[](MCPServer& s) { s.scope = "Global"; }, "mcp scope must be \"global\" or \"subagent\""},
           {[](MCPServer& s) { s.source = ""; }, "mcp source must be app or system"},
           {[](MCPServer& s) { s.command = ""; }, "mcp command is required"},
           {[](MCPServer& s) { s.transport = "sse"; }, "mcp url is required"},
           {[](MCPServer& s) { s.transport = "ws"; }, "mcp transport \"ws\" is not supported"},
           {[](MCPServer& s) { s.created_at = {}; }, "mcp created_at is required"},
       }) {
    // The base is a stdio server with a command and no url. Switching it to "sse" is therefore
    // enough to make the url the missing field.
    MCPServer s = Server("m", "n", 1);
    c.edit(s);
    EXPECT_EQ(mcp->Create(ctx_, s).error().message(), c.error);
  }

  ASSERT_TRUE(mcp->Create(ctx_, Server("m0", "bare", 1)));
  // Unset lists are written as [] and unset headers as {}. The empty scope is stored as "global",
  // whereas a skill's empty scope stays empty in its table.
  EXPECT_EQ(raw_.Text("SELECT args_json || env_json || headers_json || tools_json || scope FROM mcp_servers"),
            "[][]{}[]global");

  MCPServer full = Server("m1", "remote", 2);
  full.transport = "http";
  full.command = "";
  full.url = "http://127.0.0.1:9/mcp";
  full.args = {"--flag"};
  // The second entry has no equals sign, so there is no value part to seal; it must still come
  // back unchanged.
  full.env = {"API_KEY=sk-env-secret", "NOEQUALS"};
  full.headers = {{"Authorization", "Bearer tok-header-secret"}};
  // The first tool fills each field, the second leaves remote_name and parameters empty. Those two
  // keys are then left out of the stored JSON, and parameters is embedded as an object rather than
  // as quoted text.
  full.tools = {{"remote__search", "search", "Searches", R"({"type":"object"})", true},
                {"remote__other", "", "Other", "", false}};
  full.connected = true;
  ASSERT_TRUE(mcp->Create(ctx_, full));
  std::string env = raw_.Text("SELECT env_json FROM mcp_servers WHERE id = 'm1'");
  std::string headers = raw_.Text("SELECT headers_json FROM mcp_servers WHERE id = 'm1'");
  EXPECT_EQ(env.find("sk-env-secret"), std::string::npos);
  // Only the part after the equals sign is sealed. The variable's name stays readable in the
  // column.
  EXPECT_NE(env.find("API_KEY="), std::string::npos);
  EXPECT_EQ(headers.find("tok-header-secret"), std::string::npos);
  EXPECT_EQ(raw_.Text("SELECT tools_json FROM mcp_servers WHERE id = 'm1'"),
            R"([{"name":"remote__search","remote_name":"search","description":"Searches",)"
            R"("parameters":{"type":"object"},"enabled":true},)"
            R"({"name":"remote__other","description":"Other","enabled":false}])");

  auto got = mcp->GetByName(ctx_, "remote");
  ASSERT_TRUE(got) << got.error().message();
  // The values come back in clear, so reading undoes the sealing and callers never handle the
  // sealed form here.
  EXPECT_EQ(got->env, full.env);
  EXPECT_EQ(got->headers, full.headers);
  ASSERT_EQ(got->tools.size(), 2u);
  EXPECT_EQ(got->tools[0].parameters, R"({"type":"object"})");
  EXPECT_EQ(got->tools[1].remote_name, "");
  EXPECT_TRUE(got->connected);
  EXPECT_TRUE(mcp->GetByName(ctx_, "Remote").error() == ErrMCPServerNotFound);

  // Rows an earlier build wrote in clear, and "null" lists, still read.
  raw_.Exec("UPDATE mcp_servers SET env_json = '[\"K=clear\"]', headers_json = '{\"X\":\"plain\"}', "
          "tools_json = 'null', scope = '' WHERE id = 'm0'");
  auto bare = mcp->Get(ctx_, "m0");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->env, std::vector<std::string>{"K=clear"});
  EXPECT_EQ(bare->headers.at("X"), "plain");
  EXPECT_TRUE(bare->tools.empty());
  EXPECT_EQ(bare->scope, "global");

  auto dup = mcp->Create(ctx_, Server("m2", "remote", 3));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("create mcp server: UNIQUE constraint failed"), std::string::npos);
  EXPECT_TRUE(mcp->Update(ctx_, Server("zz", "z", 1)).error() == ErrMCPServerNotFound);
  EXPECT_TRUE(mcp->Delete(ctx_, "zz").error() == ErrMCPServerNotFound);
  auto list = mcp->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // m1 is stamped 2 and m0 is stamped 1; the direct UPDATE above did not touch updated_at.
  EXPECT_EQ((*list)[0].id, "m1");

  // An empty text is not JSON and fails the read, while the word null was accepted for the tools
  // list above. The error names both the server and the column's content.
  raw_.Exec("UPDATE mcp_servers SET args_json = '' WHERE id = 'm0'");
  auto broken = mcp->Get(ctx_, "m0");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("get mcp server m0: unmarshal mcp args: ", 0), 0u);
}

}  // namespace
}  // namespace harness::persist
