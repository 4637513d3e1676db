#include "kit/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kit/json_value.h"

namespace kit {
namespace {

TEST(JSONDump, EscapesStringsLikeTheWebSafeEncoder) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  // The length 5 in the NUL row keeps the x behind the zero byte; a plain literal would end at
  // "nul". With html off, the signs <, > and & pass through, but U+2028 and U+2029 are still
  // escaped. The byte 0x7F is written as it is, unlike 0x01 and 0x1F.
  const Case cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"q\"b\\s/", true, R"("q\"b\\s/")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), true, "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), true, R"("nul\u0000x")"},
      {"中文 ✓", true, "\"中文 ✓\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", false, R"("\u2028|\u2029")"},
      // Each invalid byte becomes one replacement character, a truncated
      // sequence included.
      {"a\xffz", true, R"("a\ufffdz")"},
      {"\xE2\x82z", true, R"("\ufffd\ufffdz")"},
      {"\xC0\xAF", true, R"("\ufffd\ufffd")"},      // overlong
      {"\xED\xA0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xEF\xBF\xBD", true, "\"\xEF\xBF\xBD\""},   // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    JSONOptions o;
    o.escape_html = c.html;
    EXPECT_EQ(Dump(JSON(c.in), o), c.want) << c.in;
  }
  // Keys are escaped the same way.
  OrderedJSON obj = OrderedJSON::object();
  // Dump gets no options below, so this also fixes HTML escaping as the default.
  obj["<k>"] = 1;
  EXPECT_EQ(Dump(obj), R"({"\u003ck\u003e":1})");
}

TEST(JSONDump, NumbersKeepIntegersExactAndFloatsShortest) {
  struct Case {
    JSON in;
    std::string want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show as a final 2. The float rows sit on both sides of each switch in notation: 1e20 is
  // written out and 1e21 takes an exponent, 0.000001 is written out and 1e-7 takes one.
  const Case cases[] = {
      {JSON(int64_t{9007199254740993}), "9007199254740993"},
      {JSON(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {JSON(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {JSON(1.0), "1"},
      {JSON(100.0), "100"},
      {JSON(0.1), "0.1"},
      {JSON(-2.5), "-2.5"},
      {JSON(0.1 + 0.2), "0.30000000000000004"},
      {JSON(1e20), "100000000000000000000"},
      {JSON(1e21), "1e+21"},
      {JSON(0.000001), "0.000001"},
      {JSON(1e-7), "1e-7"},
      {JSON(1.5e-10), "1.5e-10"},
      {JSON(1.7976931348623157e308), "1.7976931348623157e+308"},
      {JSON(std::nan("")), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(c.in), c.want);

  // Parsed numbers keep their form: big integers exact, 1.0 as 1.
  auto v = ParseJSON(R"({"seed":12345678901234567890,"i":-9007199254740993,"f":1.0,"e":1e2,"g":2.50})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // The keys come back sorted because ParseJSON yields a JSON, not an OrderedJSON. The seed is
  // above the int64 maximum of 9223372036854775807 and stays exact only as an unsigned integer.
  EXPECT_EQ(Dump(*v), R"({"e":100,"f":1,"g":2.5,"i":-9007199254740993,"seed":12345678901234567890})");
  // Shortest text must still read back as the very same double, hence the exact comparison. 5e-324
  // is the smallest subnormal and 2.2250738585072014e-308 the smallest normal value.
  for (double d : {0.1, 1.0 / 3, 123456.789, 5e-324, 2.2250738585072014e-308, 1e300}) {
    auto back = ParseJSON(FormatFloat(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get<double>(), d);
  }
}

TEST(JSONDump, ANumberTextIsWrittenAsItCame) {
  struct Case {
    std::string text, want;
    bool integer;
  };
  // Text that is a valid JSON number keeps its spelling, even 1.50 or digits beyond 64 bits. Text
  // that is not, such as 01, 1. or a number with a trailing space, becomes the integer 0. The flag
  // is true only where the result counts as an integer, so -0 and the 23-digit number have it
  // false.
  const Case cases[] = {
      {"123", "123", true},
      {"-9223372036854775808", "-9223372036854775808", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"12345678901234567890123", "12345678901234567890123", false},
      {"-0", "-0", false},
      {"1.50", "1.50", false},
      {"1E+3", "1E+3", false},
      {"", "0", true},
      {"12,3", "0", true},
      {"01", "0", true},
      {"1.", "0", true},
      {"+1", "0", true},
      {"1e", "0", true},
      {"0x10", "0", true},
      {"1 ", "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OrderedJSON v = NumberText(c.text);
    EXPECT_EQ(v.is_number_integer(), c.integer);
    EXPECT_EQ(Dump(OrderedJSON{{"n", v}}), R"({"n":)" + c.want + "}");
  }
  // A binary value of any other kind is still written as null.
  EXPECT_EQ(Dump(OrderedJSON::binary({'1', '2'})), "null");
  // Both binaries hold the digits 12, so neither digit bytes nor just having a subtype is enough
  // to be written as a number.
  EXPECT_EQ(Dump(OrderedJSON::binary({'1', '2'}, 7)), "null");
}

TEST(JSONDump, KeyOrderAndIndent) {
  OrderedJSON rec = OrderedJSON::object();
  rec["zeta"] = 1;
  rec["alpha"] = OrderedJSON::array({1, "x"});
  rec["mid"] = OrderedJSON::object();
  rec["list"] = OrderedJSON::array();
  rec["none"] = nullptr;
  EXPECT_EQ(Dump(rec), R"({"zeta":1,"alpha":[1,"x"],"mid":{},"list":[],"none":null})");
  // Sorting applies at dump time, so even an OrderedJSON comes out in key order.
  JSONOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(Dump(rec, sorted), R"({"alpha":[1,"x"],"list":[],"mid":{},"none":null,"zeta":1})");
  // Insertion order holds here too, and empty objects and arrays stay on one line instead of
  // opening a block.
  EXPECT_EQ(DumpIndent(rec),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"mid\": {},\n"
            "  \"list\": [],\n"
            "  \"none\": null\n"
            "}");
  // Maps are written in byte order, upper case before lower case.
  JSON map = {{"b", 1}, {"B", 2}, {"a", 3}};
  EXPECT_EQ(Dump(map), R"({"B":2,"a":3,"b":1})");
}

TEST(JSONParse, ReplacesInvalidBytesAndReportsErrors) {
  auto v = ParseJSON("{\"s\":\"a\xff\xfe\"}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["s"].get<std::string>(), "a\xEF\xBF\xBD\xEF\xBF\xBD");

  auto ordered = ParseOrderedJSON(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(Dump(*ordered), R"({"z":1,"a":2})");

  // These are empty input, a cut-off object, a trailing comma, text after a complete value and a
  // bare word; callers see the same prefix for each.
  for (std::string_view bad : {"", "{", "[1,]", "{} x", "nope"}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
  }
}

// What a peer sends is made valid, byte by byte where it is not: each
// invalid byte (CESU surrogates among them) and each lone surrogate escape
// is U+FFFD; a whole pair, escapes of other units and the rest of the text
// stay as they came.
TEST(JSONParse, RepairsLoneSurrogatesAndInvalidBytes) {
  struct Case {
    std::string in, repaired;
  };
  const std::vector<Case> cases = {
      {R"({"s":"a\ud800b"})", R"({"s":"a\ufffdb"})"},
      {R"({"s":"\udfff\ud800"})", R"({"s":"\ufffd\ufffd"})"},
      {R"({"s":"\ud83d\ude00","n":1.50})", R"({"s":"\ud83d\ude00","n":1.50})"},
      {R"({"s":"\ud83d\u0041"})", R"({"s":"\ufffd\u0041"})"},
      {R"({"s":"\\ud800"})", R"({"s":"\\ud800"})"},
      {"{\"s\":\"\xff\xfe\xed\xa0\x80\"}", "{\"s\":\"" + std::string(5, 'X') + "\"}"},
  };
  for (const auto& c : cases) {
    std::string want = c.repaired;
    // The five X stand for the five invalid bytes of the last row: they are cut out and U+FFFD is
    // inserted five times at the same place, 15 bytes in all.
    if (auto x = want.find("XXXXX"); x != std::string::npos) {
      want.replace(x, 5, "");
      for (int i = 0; i < 5; ++i) want.insert(x, "\xEF\xBF\xBD");
    }
    EXPECT_EQ(RepairJSONText(c.in), want) << c.in;
    auto parsed = ParseJSON(c.in);
    ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error().message();
    // ParseJSON must give the same value for the raw text as for the repaired one, so callers need
    // not repair first.
    EXPECT_EQ(*parsed, *ParseJSON(want)) << c.in;
  }
  auto lone = FindLoneSurrogates(R"(["\ud83d","\ude00x", "a\ud800b"])");
  // The first two halves would form a pair, but a string boundary lies between them, so each is
  // lone. The flags tell whether the escape touches the start or end of its own string: the first
  // fills its string and has both, the third has a letter on either side and has neither.
  ASSERT_EQ(lone.size(), 3u);
  EXPECT_TRUE(lone[0].high && lone[0].at_end && lone[0].at_start);
  EXPECT_TRUE(!lone[1].high && lone[1].at_start && !lone[1].at_end);
  EXPECT_TRUE(lone[2].high && !lone[2].at_start && !lone[2].at_end);
}

TEST(JSONParse, RefusesNestingDeeperThanTheLimitBeforeParsing) {
  // Opens n levels, arrays at even and objects at odd positions, and closes them in reverse:
  // nest(3) gives [{"k":[1]}].
  auto nest = [](int n, std::string_view inner = "") {
    std::string s;
    for (int i = 0; i < n; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner.empty() ? "1" : inner;
    for (int i = n - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
  };
  // The limit itself is still accepted and one level more is refused.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nest(kMaxJSONDepth), true},
      {nest(kMaxJSONDepth + 1), false},
      {nest(100000), false},
      // Brackets inside strings, escaped quotes included, do not count.
      {nest(3, "\"[[[[\\\"[[[[\""), true},
      {"[" + std::string(300, '"') + "]", false},  // left to the parser
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.text);
    // Only the first 40 characters are printed, since the deepest text runs to hundreds of
    // thousands.
    EXPECT_EQ(v.has_value(), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_TRUE(v.error().message().starts_with("invalid JSON: ")) << v.error().message();
    }
  }
  EXPECT_EQ(ParseJSON(nest(300)).error().message(), "invalid JSON: nested deeper than 256 levels");
  // Only the first value counts: what follows it is the parser's to refuse.
  EXPECT_TRUE(CheckJSONDepth("[] " + nest(300)).has_value());
  // An unbalanced close ends the scan without an error of its own.
  EXPECT_TRUE(CheckJSONDepth("]]]" + nest(300)).has_value());
}

TEST(JSONValue, IsNullUntilSetAndComparesByValue) {
  JSONValue none;
  EXPECT_TRUE(none.IsNull());
  EXPECT_TRUE(none.Get().is_null());
  // Holding nothing and holding an explicit null are equal, because comparison goes through Get.
  EXPECT_EQ(none, JSONValue(JSON(nullptr)));

  JSONValue schema = JSON{{"type", "object"}};
  EXPECT_FALSE(schema.IsNull());
  EXPECT_EQ(schema, JSONValue(JSON::parse(R"({"type":"object"})")));
  EXPECT_FALSE(schema == none);

  JSONValue copy = schema;
  // The copy shares the held value until Set gives it a new one, so schema must still show its
  // object.
  copy.Set(JSON::array());
  EXPECT_EQ(Dump(schema.Get()), R"({"type":"object"})");
  EXPECT_EQ(Dump(copy.Get()), "[]");
}

}  // namespace
}  // namespace kit
