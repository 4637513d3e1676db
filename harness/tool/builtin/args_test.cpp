/*
 * Checks how a tool call's raw JSON text fills a parameter record, and which error text comes back
 * when it cannot. The decoding tests hand decodeArgs a literal and then read the record or the
 * message, compared to the letter where the wording counts. One test captures the log to show that
 * argument values stay out of it. The last compares a dumped schema as one string, which also pins
 * the order of its members.
 */
#include "harness/tool/builtin/args.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kit/log.h"
#include "testing/fixtures/logcapture.h"

namespace harness::tool::builtin {
namespace {

struct Item {
  std::string id;
  std::vector<std::string> options;
  void Fields(ArgFields& f) {
    f("id", id);
    f("options", options);
  }
};

// Mixes plain values, optionals, a list of nested records and a raw JSON value. The initialisers
// count, since a member whose key is missing keeps what it held before the call.
struct Record {
  std::string path;
  int64_t offset = 0;
  bool all = false;
  double ratio = 0;
  std::optional<std::string> title;
  std::optional<int64_t> limit;
  std::vector<Item> items;
  kit::JSON extra;
  void Fields(ArgFields& f) {
    f("path", path);
    f("offset", offset);
    f("replace_all", all);
    f("ratio", ratio);
    f("title", title);
    f("limit", limit);
    f("items", items);
    f("extra", extra);
  }
};

using ::testing::fixtures::LogCapture;

TEST(DecodeArgs, FillsMembersAndIgnoresUnknownKeys) {
  Record r;
  auto st = decodeArgs(
      R"({"path":"a/b.md","offset":-3,"replace_all":true,"ratio":1.5,"title":"t","other":{"x":1},)"
      R"("items":[{"id":"q1","options":["a","b"]},{"ID":"q2"}],"extra":{"k":[1,2]}})",
      r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.path, "a/b.md");
  EXPECT_EQ(r.offset, -3);
  EXPECT_TRUE(r.all);
  EXPECT_EQ(r.ratio, 1.5);
  EXPECT_EQ(r.title, "t");
  EXPECT_FALSE(r.limit.has_value());
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].id, "q1");
  EXPECT_EQ(r.items[0].options, (std::vector<std::string>{"a", "b"}));
  // The second item spells its key ID: letter case is ignored in nested records too.
  EXPECT_EQ(r.items[1].id, "q2");
  EXPECT_EQ(r.extra, kit::JSON::parse(R"({"k":[1,2]})"));
}

TEST(DecodeArgs, KeysMatchIgnoringCaseWithExactMatchPreferred) {
  Record r;
  ASSERT_TRUE(decodeArgs(R"({"PATH":"x","Replace_All":true})", r));
  EXPECT_EQ(r.path, "x");
  EXPECT_TRUE(r.all);

  Record both;
  // Both keys fold to the same member, so the exact spelling has to beat the folded one.
  ASSERT_TRUE(decodeArgs(R"({"path":"exact","Path":"folded"})", both));
  EXPECT_EQ(both.path, "exact");
}

TEST(DecodeArgs, NullAndEmptyObjectGiveZeroRecord) {
  for (const char* raw : {"null", " null ", "{}"}) {
    Record r;
    ASSERT_TRUE(decodeArgs(raw, r)) << raw;
    EXPECT_EQ(r.path, "") << raw;
    EXPECT_EQ(r.offset, 0) << raw;
    EXPECT_FALSE(r.title.has_value()) << raw;
  }
}

TEST(DecodeArgs, OptionalMembersTellPresentFromAbsent) {
  Record r;
  // An empty string and 0 are given values, so both optionals are set; null or a missing key
  // leaves them empty.
  ASSERT_TRUE(decodeArgs(R"({"title":"","limit":0})", r));
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.limit, 0);

  Record n;
  ASSERT_TRUE(decodeArgs(R"({"title":null,"limit":null,"path":null})", n));
  EXPECT_FALSE(n.title.has_value());
  EXPECT_FALSE(n.limit.has_value());
  EXPECT_EQ(n.path, "");
}

TEST(DecodeArgs, Errors) {
  constexpr char kTrunc[] = "; arguments JSON truncated; tool was not executed";
  struct Case {
    std::string raw;
    std::string want;
  };
  // Four texts stop early and carry the truncation note, the one of bare spaces among them. The
  // cut literal tru counts as an early end because more bytes could complete it. 1e3 is refused
  // though its value is whole, as integers come only from integer literals, and
  // 9223372036854775808 is one above the largest int64_t. Wrong types name the member's path, such
  // as items[0].id.
  const std::vector<Case> cases = {
      {"", "tool arguments are required"},
      {R"({"path":"a/b)", std::string("decode tool args: unexpected end of JSON input") + kTrunc},
      {R"({"path":"a",)", std::string("decode tool args: unexpected end of JSON input") + kTrunc},
      {R"({"path":tru)", std::string("decode tool args: unexpected end of JSON input") + kTrunc},
      {"   ", std::string("decode tool args: unexpected end of JSON input") + kTrunc},
      {R"({"offset":"3"})", "decode tool args: json: cannot unmarshal string into field offset of type int64"},
      {R"({"offset":1.5})", "decode tool args: json: cannot unmarshal number into field offset of type int64"},
      {R"({"offset":1e3})", "decode tool args: json: cannot unmarshal number into field offset of type int64"},
      {R"({"offset":9223372036854775808})",
       "decode tool args: json: cannot unmarshal number into field offset of type int64"},
      {R"({"replace_all":"true"})", "decode tool args: json: cannot unmarshal string into field replace_all of type bool"},
      {R"({"path":7})", "decode tool args: json: cannot unmarshal number into field path of type string"},
      {R"({"items":[{"id":1}]})", "decode tool args: json: cannot unmarshal number into field items[0].id of type string"},
      {R"({"items":{}})", "decode tool args: json: cannot unmarshal object into field items of type array"},
      {R"(["a"])", "decode tool args: json: cannot unmarshal array into the arguments object"},
      {R"("text")", "decode tool args: json: cannot unmarshal string into the arguments object"},
  };
  for (const auto& c : cases) {
    Record r;
    auto st = decodeArgs(c.raw, r);
    ASSERT_FALSE(st) << c.raw;
    EXPECT_EQ(st.error().message(), c.want) << c.raw;
  }
}

// Here a wrong byte comes before the text ends, so more input could not mend it. Compare trux, a
// plain syntax error, with the cut tru above.
TEST(DecodeArgs, SyntaxErrorsInsideTheTextAreNotTruncation) {
  for (const char* raw : {R"({"path":"a"} x)", R"({"path":trux})", R"({path:"a"})"}) {
    Record r;
    auto st = decodeArgs(raw, r);
    ASSERT_FALSE(st) << raw;
    EXPECT_TRUE(st.error().message().starts_with("decode tool args: ")) << st.error().message();
    EXPECT_EQ(st.error().message().find("truncated"), std::string::npos) << st.error().message();
    EXPECT_EQ(st.error().message().find("last read"), std::string::npos) << st.error().message();
  }
}

TEST(DecodeArgs, LogsFailuresWithoutTheValues) {
  LogCapture log;
  Record r;
  // The three calls fail by a wrong type, an early end and text after the value; each must add
  // exactly one log line.
  ASSERT_FALSE(decodeArgs(R"({"path":"sk-secret-1","offset":"sk-secret-2"})", r));
  ASSERT_FALSE(decodeArgs(R"({"path":"sk-secret-3)", r));
  ASSERT_FALSE(decodeArgs(R"({"path":"sk-secret-4"} trailing)", r));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // JSON types stand in place of the values. The keys come out sorted, offset before path, though
  // the call gave them the other way round.
  EXPECT_EQ(lines[0],
            "decode tool args: json: cannot unmarshal string into field offset of type int64 "
            R"(raw={"offset":string,"path":string})");
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("decode tool args: ")) << line;
    EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
  }
}

TEST(DecodeArgs, InvalidUTF8InStringsReadsAsReplacement) {
  Record r;
  // The byte 0xFF never occurs in UTF-8. It reads as U+FFFD, the bytes EF BF BD, instead of
  // failing the call.
  ASSERT_TRUE(decodeArgs("{\"path\":\"a\xff.md\"}", r));
  EXPECT_EQ(r.path, "a\xEF\xBF\xBD.md");
}

// properties is dumped in key order, limit before path, while required is an array and keeps the
// order given.
TEST(ObjectSchema, ListsPropertiesAndRequiredInOrder) {
  kit::JSON s = ObjectSchema({{"path", "string", "p"}, {"limit", "integer", "l"}}, {"path", "limit"});
  EXPECT_EQ(kit::Dump(s),
            R"({"properties":{"limit":{"description":"l","type":"integer"},"path":{"description":"p","type":"string"}},)"
            R"("required":["path","limit"],"type":"object"})");
}

}  // namespace
}  // namespace harness::tool::builtin
