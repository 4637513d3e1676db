/*
 * Runs the shared tool helpers on literal input and compares the exact text or error they give.
 * The decoding tests read into one record, FrameArgs, whose plain and optional members show the
 * difference between a default and an absent value. The result, time and schema tests call the
 * helpers directly and check key order, escaping and time form. One test also captures the log,
 * because a decoding failure is reported there as well as in the returned status.
 */
#include "app/tool/util.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/fixtures/logcapture.h"

namespace app::tool {
namespace {

// Plain members keep their defaults when a key is missing, so only the two optional ones can tell
// that nothing was given.
struct FrameArgs {
  std::string notebook_id;
  int64_t limit = 0;
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> tags;
  void Fields(ArgFields& f) {
    f("notebook_id", notebook_id);
    f("limit", limit);
    f("title", title);
    f("tags", tags);
  }
};

TEST(DecodeArgsTest, ReadsTheWorkspaceRules) {
  struct Case {
    std::string raw;
    bool ok;
    std::string error_prefix;
  };
  // The first two white space cases fail although a text of zero length passes. 2.0 is refused
  // like 1.5: an integer is judged by how it is written, not by whether its value is whole.
  std::vector<Case> cases = {
      {"", true, ""},
      {"{}", true, ""},
      {"null", true, ""},
      {"  {} \n", true, ""},
      {" ", false, "decode tool args: "},
      {"\n\t", false, "decode tool args: "},
      {"{} x", false, "decode tool args: "},
      {"{}{}", false, "decode tool args: "},
      {"[]", false, "decode tool args: "},
      {"{\"limit\": 1.5}", false, "decode tool args: "},
      {"{\"limit\": 2.0}", false, "decode tool args: "},
      {"{\"limit\": \"3\"}", false, "decode tool args: "},
      {"{\"notebook_id\": ", false, "decode tool args: "},
      {"not json", false, "decode tool args: "},
  };
  for (const Case& c : cases) {
    FrameArgs a;
    auto st = decodeArgs(c.raw, a);
    EXPECT_EQ(st.has_value(), c.ok) << "[" << c.raw << "]";
    if (!c.ok && !st) {
      // rfind with position 0 can match only at the start, so a result of 0 means the message
      // begins with the prefix.
      EXPECT_EQ(st.error().message().rfind(c.error_prefix, 0), 0u) << st.error().message();
      // No note about truncation: the cause follows the prefix alone.
      EXPECT_EQ(st.error().message().find("tool was not executed"), std::string::npos) << st.error().message();
    }
  }
}

TEST(DecodeArgsTest, MatchesKeysInAnyCaseAndTellsAbsentFromPresent) {
  FrameArgs a;
  ASSERT_TRUE(decodeArgs(R"({"NOTEBOOK_ID":"nb-1","Limit":7,"unknown":true})", a));
  EXPECT_EQ(a.notebook_id, "nb-1");
  EXPECT_EQ(a.limit, 7);
  EXPECT_FALSE(a.title);
  EXPECT_FALSE(a.tags);

  // A null title reads as absent, while the empty tag list is present and empty.
  FrameArgs b;
  ASSERT_TRUE(decodeArgs(R"({"title":null,"tags":[]})", b));
  EXPECT_FALSE(b.title);
  ASSERT_TRUE(b.tags);
  EXPECT_TRUE(b.tags->empty());

  FrameArgs c;
  ASSERT_TRUE(decodeArgs(R"({"title":""})", c));
  ASSERT_TRUE(c.title);
  EXPECT_EQ(*c.title, "");
}

TEST(DecodeArgsTest, LogsTheFailureWithoutTheArgumentValues) {
  ::testing::fixtures::LogCapture log;
  FrameArgs a;
  // Only limit is malformed. The valid notebook_id before it carries the marker, which must not
  // reach any captured line.
  ASSERT_FALSE(decodeArgs(R"({"notebook_id": "secret-value", "limit": "x"})", a));
  bool found = false;
  for (const std::string& line : log.Lines()) {
    if (line.rfind("decode tool args: ", 0) == 0) found = true;
    EXPECT_EQ(line.find("secret-value"), std::string::npos) << line;
  }
  EXPECT_TRUE(found);
}

TEST(MarshalResultTest, WritesCompactJSONWithHTMLEscaped) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["z"] = "<h2>A & B</h2>";
  v["a"] = nullptr;
  auto r = marshalResult("T", v);
  ASSERT_TRUE(r);
  // "z" stays before "a" as inserted, and the null member is written, not dropped.
  EXPECT_EQ(r->Output, R"({"z":"\u003ch2\u003eA \u0026 B\u003c/h2\u003e","a":null})");
  EXPECT_FALSE(r->IsError);

  auto wrapped = marshalResult("T", wrapObject({{"path", "p"}, {"items", kit::OrderedJSON::array()}, {"ok", true}}));
  ASSERT_TRUE(wrapped);
  // Given as path, items, ok, the members come out as items, ok, path.
  EXPECT_EQ(wrapped->Output, R"({"items":[],"ok":true,"path":"p"})");
}

TEST(ToolTimeTest, ReadsOffsetsAndWritesUTC) {
  // 10:00 at +08:00 is 02:00 UTC; the blanks around the text are trimmed first.
  auto t = parseToolTime(" 2024-05-01T10:00:00+08:00 ", "start_at");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(formatTime(*t), "2024-05-01T02:00:00Z");

  auto frac = parseToolTime("2024-05-01T10:00:00.120000Z", "from");
  ASSERT_TRUE(frac);
  EXPECT_EQ(formatTime(*frac), "2024-05-01T10:00:00.12Z");

  auto empty = parseToolTime("   ", "to");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsZero());
  EXPECT_EQ(formatTime(*empty), "");

  // A space stands where RFC 3339 wants "T", and seconds and offset are absent.
  auto bad = parseToolTime("2024-05-01 10:00", "end_at");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid end_at: ", 0), 0u) << bad.error().message();
}

TEST(SchemaTest, LeavesRequiredOutWhenNothingIsRequired) {
  kit::JSON none = objectSchema({});
  EXPECT_EQ(kit::Dump(none), R"({"properties":{},"type":"object"})");
  // The fourth place of a parameter holds its allowed values and the fifth its item schema, so
  // tags passes an empty fourth to reach the fifth.
  kit::JSON some = objectSchema({{"q", "string", "关键词"}, {"tags", "array", "d", {}, typeSchema("string")},
                                 {"mode", "string", "m", {"natural", "order"}}},
                                {"q"});
  EXPECT_EQ(some["required"], kit::JSON::array({"q"}));
  EXPECT_EQ(some["properties"]["tags"]["items"], kit::JSON({{"type", "string"}}));
  EXPECT_EQ(some["properties"]["mode"]["enum"], kit::JSON::array({"natural", "order"}));
  EXPECT_FALSE(some["properties"]["q"].contains("enum"));
}

}  // namespace
}  // namespace app::tool
