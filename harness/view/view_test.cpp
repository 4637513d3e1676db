// The shared views keep their keys in order, write a zero time in the stored
// form and an unset or blank list as [].
#include "harness/view/view.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/timefmt.h"

namespace harness::view {
namespace {

// A text that does not parse fails the running test but does not stop it: the zero time is given
// instead, so the optional is not read while empty.
kit::Time At(std::string_view text) {
  auto t = kit::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : kit::Time{};
}

// One row per view. The views run while the table is being filled, so got already holds the
// finished JSON, and name only labels a row that differs.
struct Case {
  const char* name;
  kit::OrderedJSON got;
  const char* want;
};

TEST(HarnessViews, WriteTheirKeysInOrder) {
  persist::Experience e;
  e.id = "e1";
  e.title = "t";
  e.content = "c";
  e.enabled = true;
  // Given with an offset so that the conversion shows: 11:04:05.5 at +08:00 is 03:04:05.5 in UTC.
  // The update time stays unset, so the same row also covers the zero time, written as year 1.
  e.created_at = At("2025-01-02T11:04:05.5+08:00");
  persist::Rule r;
  r.id = "r1";
  r.name = "n";
  r.source = "user";
  persist::AgentProfile p;
  p.id = "p1";
  // One list is set and the other two are left alone, so the row shows both forms side by side.
  p.tool_names = std::vector<std::string>{"Read"};
  persist::HistorySession s;
  s.instance_id = "i1";
  s.agent_role = "main";
  // Blanks stand on both sides of the one real name, so dropping them at just one end would still
  // fail the row.
  s.tool_names = {"", "Read", ""};
  persist::HistoryRecord rec;
  rec.id = "h7";
  // The wanted text has no key for this value, and the whole dump is compared, so either the key
  // or its text showing up fails the row.
  rec.reasoning_content = "hidden";
  const Case cases[] = {
      {"experience, its stored time in UTC and its zero time", Experience(e),
       R"({"id":"e1","title":"t","content":"c","enabled":true,"created_at":"2025-01-02T03:04:05.5Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
      {"rule with its source", Rule(r),
       R"({"id":"r1","name":"n","content":"","enabled":false,"source":"user","created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
      {"profile, unset lists as []", AgentProfile(p),
       R"({"id":"p1","name":"","description":"","capabilities":[],"model_id":"","system_prompt":"","enabled":false,)"
       R"("source":"","tool_names":["Read"],"skill_ids":[],"mcp_ids":[],"created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
      {"session, blank tool names left out", HistorySession(s),
       R"({"instance_id":"i1","parent_id":"","title":"","status":"","model_id":"","model":"","workspace":"",)"
       R"("depth":0,"role":"main","label":"","message_count":0,"tool_count":0,"step_count":0,)"
       R"("tool_names":["Read"],"snippet":"","category_id":"","created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
      {"record without its reasoning", HistoryRecord(rec),
       R"({"id":"h7","instance_id":"","kind":"","role":"","content":"","tool_name":"","tool_call_id":"",)"
       R"("arguments":"","output":"","is_error":false,"model":"","step":0,"input_tokens":0,"output_tokens":0,)"
       R"("cached_tokens":0,"duration_ms":0,"stop_reason":"","status":"","error":"","request_json":"",)"
       R"("created_at":"0001-01-01T00:00:00Z"})"},
  };
  // The dumped text is compared, which pins the order of the keys and the spelling of the times as
  // well as the values.
  for (const auto& c : cases) EXPECT_EQ(kit::Dump(c.got), c.want) << c.name;
}

TEST(HarnessViews, MaskAModelKeyAndRefuseAnUnreadableExtraBody) {
  persist::LLMModel m;
  m.id = "m1";
  // Masking keeps the last four characters behind eight stars, so this key is shown as
  // ********6789.
  m.openai_api_key = "sk-0123456789";
  // The keys are out of order on purpose. The view parses the stored text and writes it sorted at
  // each level, a before b and c before d, unlike the outer keys, which keep their fixed order.
  m.extra_body = R"({"b":1,"a":{"d":2,"c":3}})";
  auto v = Model(m);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(kit::Dump(*v),
            R"({"id":"m1","name":"","openai_api_key":"********6789","openai_model":"","openai_base_url":"",)"
            R"("chat_mode":"","system_prompt":"","extra_body":{"a":{"c":3,"d":2},"b":1},"max_steps":0,)"
            R"("context_window":0,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  // This is valid JSON but an array, so the refusal comes from its shape and not from a parse
  // error.
  m.extra_body = "[1]";
  EXPECT_FALSE(Model(m));
  // One model that cannot be shown fails the whole list; it is not quietly left out.
  EXPECT_FALSE(Models({persist::LLMModel{}, m}));
  // No models is a success with an empty array, distinct from a failure.
  auto none = Models({});
  ASSERT_TRUE(none);
  EXPECT_EQ(kit::Dump(*none), "[]");
}

TEST(HarnessViews, MaskAnMCPServersSecretsAndShowABlankScopeAsGlobal) {
  persist::MCPServer s;
  s.id = "m1";
  s.name = "files";
  // An entry is split at its equals sign: the name stays readable and the value is cut to its last
  // four characters. An entry without the sign has no value to mask and is shown whole.
  s.env = {"TOKEN=abcdefghijklmnop", "PLAIN"};
  // The whole header value is masked, so the word Bearer disappears along with the token's start.
  s.headers = {{"Authorization", "Bearer abcdefghijklmnop"}};
  s.transport = "http";
  kit::OrderedJSON v = MCPServer(s, true, {{"mcp__files__read", "reads", true}});
  EXPECT_EQ(kit::Dump(v),
            R"({"id":"m1","name":"files","command":"","args":[],"env":["TOKEN=********mnop","PLAIN"],"url":"",)"
            R"("headers":{"Authorization":"********mnop"},"transport":"http","scope":"global","source":"",)"
            R"("connected":true,"tools":[{"name":"mcp__files__read","description":"reads","enabled":true}],)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  // The same server is shown again with a scope of its own, which must pass through unchanged, and
  // with a refusal attached.
  s.scope = "subagent";
  s.refused = kit::Refusal{"m1", kit::Error("row does not read")};
  v = MCPServer(s, false, {});
  EXPECT_EQ(v["scope"], "subagent");
  EXPECT_EQ(kit::Dump(v["tools"]), "[]");
  EXPECT_TRUE(v.contains("refused"));
}

TEST(HarnessViews, ListASkillsFilesAndSayWhyItsFolderWasRefused) {
  persist::Skill s;
  s.id = "s1";
  s.name = "weekly";
  s.enabled = true;
  kit::OrderedJSON v = Skill(s, {"SKILL.md", "a.txt"}, std::nullopt);
  EXPECT_EQ(kit::Dump(v),
            R"({"id":"s1","name":"weekly","description":"","content":"","path":"","scope":"","source":"",)"
            R"("enabled":true,"files":["SKILL.md","a.txt"],"created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
  // Without a refusal the key is absent, not null, so a reader can go by its presence.
  EXPECT_FALSE(v.contains("refused"));
  // A folder that could not be read still gives files as an array. The extra key is what tells it
  // from a folder that is merely empty.
  v = Skill(s, {}, kit::Refusal{"skills/weekly", kit::Error("permission denied")});
  EXPECT_EQ(kit::Dump(v["files"]), "[]");
  EXPECT_TRUE(v.contains("refused"));
}

TEST(HarnessViews, WriteAnEmptyToolListAsArray) {
  // A session with nothing set must still give an array here, since null would be another type for
  // the reader.
  EXPECT_EQ(kit::Dump(HistorySession({})["tool_names"]), "[]");
}

}  // namespace
}  // namespace harness::view
