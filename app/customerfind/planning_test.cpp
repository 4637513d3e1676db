/*
 * Checks phrase planning and the comment filter's text handling through tables of inputs and
 * expected results, without calling a model. Most tests take one function at a time, while the
 * plan road test chains refining, adding the region and stripping the seed, because the seed's
 * place in the list only makes sense across those steps. The containment pass is compared with a
 * simple pairwise search, first on chosen overlaps and then on thousands of generated lists.
 */
#include "app/customerfind/planning.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "kit/text.h"

namespace app::customerfind {
namespace {

using Strings = std::vector<std::string>;

TEST(PhraseBounds, ByTargetCount) {
  struct Case {
    int64_t t, n, lo;
  };
  // The rows sit on both sides of each change: 10 and 11 show the rounding up, 110 and 111 the
  // cap. For 55, (55 + 9) / 10 + 3 = 9, and lo is 7. The two extreme values show that neither end
  // overflows.
  const Case cases[] = {
      {std::numeric_limits<int64_t>::min(), 4, 3},
      {-5, 4, 3},
      {0, 4, 3},
      {1, 4, 3},
      {10, 4, 3},
      {11, 5, 3},
      {30, 6, 4},
      {55, 9, 7},
      {101, 14, 12},
      {110, 14, 12},
      {111, 14, 12},
      {1000, 14, 12},
      {1000000000000000000, 14, 12},
      {std::numeric_limits<int64_t>::max(), 14, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    PhraseBounds b = phraseBounds(c.t);
    EXPECT_EQ(b.n, c.n);
    EXPECT_EQ(b.lo, c.lo);
  }
}

TEST(KeywordPrompt, CarriesTheCountsAsGivenAndTheRegionRule) {
  // Zero is printed as given, while the bounds come from a target of 1.
  std::string p = KeywordPromptForTarget(0, "");
  EXPECT_NE(p.find("用户本次目标找 0 位客户，请输出 3 到 4 条检索短语"), std::string::npos) << p;
  EXPECT_EQ(p.find("用户另指定地域"), std::string::npos);
  // Single braces here prove that the doubled ones in the template were resolved by the
  // formatting.
  EXPECT_NE(p.find("{\"keywords\":[\"短语1\",\"短语2\"]}"), std::string::npos);
  EXPECT_NE(p.find("【必须遵守】"), std::string::npos);
  // The region is passed with outer spaces and expected without them, directly before the full
  // stop.
  std::string r = KeywordPromptForTarget(55, "  上海 ");
  EXPECT_NE(r.find("用户本次目标找 55 位客户，请输出 7 到 9 条检索短语"), std::string::npos);
  EXPECT_NE(r.find("用户另指定地域：上海。"), std::string::npos);
}

TEST(ParseKeywordJSON, FencesAndShapes) {
  struct Case {
    std::string answer;
    Strings want;
    std::string err;  // prefix of the error
  };
  // An empty err marks a row that must succeed. The last row nests 300 arrays; whether the parser
  // refuses the depth or the result is refused for not being an object, the prefix is the same.
  const Case cases[] = {
      {R"({"keywords":["a","b"]})", {"a", "b"}, ""},
      {"```json\n{\"keywords\":[\" a \",\"a\",\"\",\"b\"]}\n```", {"a", "b"}, ""},
      {"```\n{\"keywords\":[\"x\"]}```", {"x"}, ""},
      {"  {\"keywords\":[\"x\"],\"other\":1}  ", {"x"}, ""},
      {R"(["a","b"])", {}, "parse keyword plan: "},
      {R"({"keywords":"a"})", {}, "parse keyword plan: "},
      {R"({"keywords":[1]})", {}, "parse keyword plan: "},
      {"not json", {}, "parse keyword plan: "},
      {R"({"keywords":[]})", {}, "keyword plan is empty"},
      {R"({"keywords":["  "]})", {}, "keyword plan is empty"},
      {R"({})", {}, "keyword plan is empty"},
      {std::string(300, '[') + std::string(300, ']'), {}, "parse keyword plan: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = ParseKeywordJSON(c.answer);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // rfind from position 0 is a starts-with test, so the parser's own wording after the prefix
      // may change freely.
      EXPECT_EQ(got.error().message().rfind(c.err, 0), 0u) << got.error().message();
    }
  }
}

TEST(DemandDescription, LengthMarkersAndMarks) {
  struct Case {
    std::string text;
    bool want;
  };
  // The positive rows each trip one rule alone: 帮我找 has only three code points and no punctuation,
  // so the marker decides, and 留学？ has only its mark. The two Latin rows repeat the 15 and 16
  // limit with one-byte characters.
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"留学中介", false},
      {"一二三四五六七八九十一二三四五", false},    // 15 code points
      {"一二三四五六七八九十一二三四五六", true},   // 16
      {"abcdefghijklmno", false},
      {"abcdefghijklmnop", true},
      {"帮我找", true},
      {"的用户", true},
      {"留学，中介", true},
      {"留学？", true},
      {"留学?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looksLikeDemandDescription(c.text), c.want);
  }
}

TEST(RefineKeywordPlan, Cases) {
  // This seed is 20 code points long with no marker word and no punctuation, so length alone makes
  // it a demand, and it must never appear in a refined list.
  const std::string demand = "想去英国读研究生但不知道怎么申请的大学生";
  struct Case {
    std::string name, seed;
    int64_t t;
    Strings in, want;
  };
  // In the cap row a target of 1 gives n = 4, so the last two of six phrases are cut. In the
  // marker row the first phrase goes because it contains the whole seed, not because it equals it.
  const Case cases[] = {
      // A demand seed: the contained phrase goes, the one-character phrase stays.
      {"demand", demand, 10, {"英国读研", "英国读研怎么申请", "钱"}, {"英国读研怎么申请", "钱"}},
      // A keyword seed goes first and swallows its parts.
      {"keyword", "留学中介", 10, {"留学中介", "留学", "自己申请还是找中介"}, {"留学中介", "自己申请还是找中介"}},
      // A demand with a marker word: echoes go and the seed is not put first.
      {"marker", "帮我找留学客户", 10, {"帮我找留学客户哪里多", "留学怎么选"}, {"留学怎么选"}},
      // At most n phrases.
      {"cap", demand, 1, {"a1", "b2", "c3", "d4", "e5", "f6"}, {"a1", "b2", "c3", "d4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RefineKeywordPlan(c.seed, c.t, c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The only phrase is an echo of a demand seed, which is not put back at the front, so nothing is
  // left and refining fails.
  EXPECT_EQ(RefineKeywordPlan(demand, 10, {demand}).error().message(), "keyword plan is empty");
}

// The road of a plan: refined, the region added, the user's input removed.
TEST(PlanRoad, TheSeedPutFirstNeverSurvives) {
  // After refining, the seed stands first and has already removed 留学. Stripping then takes the
  // seed out, but its fragment stays gone.
  auto refined = RefineKeywordPlan("留学中介", 10, {"留学中介", "留学", "英国读研要准备什么"});
  ASSERT_TRUE(refined);
  EXPECT_EQ(StripUserInputFromKeywords("留学中介", "", ApplyRegionToKeywords(*refined, "")),
            Strings{"英国读研要准备什么"});
  // Refining succeeds here because the seed itself is left, and stripping then returns an empty
  // list, not an error. Callers have to be ready for that.
  auto only_seed = RefineKeywordPlan("留学中介", 10, {"留学中介", "留学"});
  ASSERT_TRUE(only_seed);
  EXPECT_TRUE(StripUserInputFromKeywords("留学中介", "", *only_seed).empty());
  // With a region the seed with the region goes too.
  EXPECT_EQ(StripUserInputFromKeywords("留学中介", "上海", {"留学中介 上海", "中介费多少 上海"}),
            Strings{"中介费多少 上海"});
}

TEST(Region, AddedOnceWithABlank) {
  // The blank phrase comes back as an empty string, not as the bare region, and keeps its place in
  // the list.
  EXPECT_EQ(ApplyRegionToKeywords({"上海留学中介", "中介怎么选", " "}, " 上海 "),
            (Strings{"上海留学中介", "中介怎么选 上海", ""}));
  // Without a region the list is returned untouched, spaces included, while the single-phrase
  // function below trims regardless.
  EXPECT_EQ(ApplyRegionToKeywords({" a "}, ""), Strings{" a "});
  EXPECT_EQ(searchKeywordWithRegion(" a ", ""), "a");
}

TEST(Dedupe, TrimmedFirstOccurrences) {
  EXPECT_EQ(dedupeExact({" a", "a ", "", "b", "a"}), (Strings{"a", "b"}));
  // A single phrase skips the containment pass whatever the seed is.
  EXPECT_EQ(dropContainedKeywords("x", {"ab"}), Strings{"ab"});
  // A blank seed switches the echo check off, and the trimming that comes with it.
  EXPECT_EQ(dropKeywordsEchoingSeed("  ", {" a "}), Strings{" a "});
}

// The containment pass against the plain pairwise search it replaced: a
// phrase of two or more code points, other than the seed, goes when a phrase
// of more code points holds its bytes.
Strings PairwiseContained(std::string_view seed_arg, const Strings& phrases) {
  if (phrases.size() < 2) return phrases;
  std::string_view seed = kit::TrimSpace(seed_arg);
  Strings out;
  for (size_t i = 0; i < phrases.size(); ++i) {
    bool dropped = false;
    if (kit::RuneCount(phrases[i]) >= 2 && phrases[i] != seed) {
      // Each phrase is compared with the full input, including phrases already dropped, so the
      // result does not depend on order. The cost is quadratic, which short test lists can bear.
      for (size_t j = 0; j < phrases.size() && !dropped; ++j) {
        dropped = j != i && kit::RuneCount(phrases[j]) > kit::RuneCount(phrases[i]) &&
                  phrases[j].find(phrases[i]) != std::string::npos;
      }
    }
    if (!dropped) out.push_back(phrases[i]);
  }
  return out;
}

TEST(DropContained, SameAsThePairwiseSearch) {
  struct Case {
    std::string name, seed;
    Strings in;
  };
  // The rows give inputs only; the expected list comes from the pairwise search. Several need a
  // failure link: "ab" is no prefix of "xxab", so the trie's branches alone would not show that it
  // is held.
  const Case cases[] = {
      {"nested chain", "", {"abcd", "abc", "bc", "b", "cd"}},
      {"suffix only through a failure link", "", {"xxab", "ab", "b", "xab"}},
      {"same length never drops", "", {"ab", "ba", "ab"}},
      {"duplicates of a contained phrase", "", {"ab", "ab", "zabz"}},
      {"the seed stays, trimmed", " ab ", {"ab", "abc", " ab"}},
      {"one code point stays", "", {"中", "中文", "文"}},
      {"longer in bytes, not in code points", "", {"中文", "\xe4\xb8\xad\xe6\x96\x87x"}},
      {"multibyte overlap", "", {"留学", "英国留学中介", "学中", "中介费"}},
      {"invalid bytes count one each", "", {"\xa9\x80", "\xc3\xa9\x80", "\x80\x80\x80"}},
      {"a split code point", "", {"\xb8\xad", "中"}},
      {"empty phrases", "", {"", "", "a", ""}},
      {"two only", "", {"aa", "aaa"}},
      {"repeats of one byte", "", {"aaaa", "aaa", "aa", "a", "aaaaa"}},
      {"high bytes sort after low ones", "", {"\xff\xfe", "a\xff\xfe", "\x01\x02", "\x01\x02\x03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dropContainedKeywords(c.seed, c.in), PairwiseContained(c.seed, c.in));
  }
  // Lists drawn over a few letters, a three-byte character and stray bytes,
  // so that phrases overlap in every way.
  const std::string_view pieces[] = {"a", "b", "ab", "中", "文", "\xe4", "\x80", " "};
  // A fixed seed, and remainders in place of library distributions, give the same lists on every
  // run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    // Lists have 0 to 11 phrases of 0 to 5 pieces each, so empty lists, empty phrases and
    // duplicates turn up as well.
    Strings in(rng() % 12);
    for (auto& p : in) {
      for (size_t k = rng() % 6; k > 0; --k) p += pieces[rng() % std::size(pieces)];
    }
    // The emptiness test comes first because choosing from an empty list would take a remainder by
    // zero. About one round in three uses a listed phrase as seed, which exercises the seed's
    // exemption.
    std::string seed = in.empty() || rng() % 3 != 0 ? "ab" : in[rng() % in.size()];
    // Stops at the first differing round and prints its number.
    ASSERT_EQ(dropContainedKeywords(seed, in), PairwiseContained(seed, in)) << round;
  }
}

TEST(InsightHint, FencesGoTheWordStays) {
  // The second row keeps the word json, since a hint is plain text and only the fence marks are
  // removed. The third shows that two fences around blanks leave an empty hint.
  EXPECT_EQ(NormalizeInsightHint("```\n引导文本\n```"), "引导文本");
  EXPECT_EQ(NormalizeInsightHint("```json\n引导\n```"), "json\n引导");
  EXPECT_EQ(NormalizeInsightHint("  ```  ``` "), "");
  EXPECT_EQ(NormalizeInsightHint(" 纯文本 "), "纯文本");
}

TEST(InsightUserText, TwoOrThreeParts) {
  // The fields are filled by position; only the sixth, the text, may show up in the result, next
  // to the index.
  std::vector<Comment> page = {{"c1", "u", "", "n", "", "价格<多少>?", 0}, {"c2", "u", "", "n", "", "好", 0}};
  auto two = BuildInsightUserText(" 引导 ", "  ", page);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two,
            "筛选引导：引导\n评论列表 JSON：\n"
            R"([{"index":0,"text":"价格\u003c多少\u003e?"},{"index":1,"text":"好"}])");
  // An empty page still produces a list, written as [].
  auto three = BuildInsightUserText("引导", " 上海 ", {});
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, "筛选引导：引导\n目标地域：上海\n评论列表 JSON：\n[]");
}

TEST(InsightDrop, ParseAndValidate) {
  struct Case {
    std::string answer;
    std::vector<int64_t> want;
    bool ok;
  };
  // A missing list and an empty one both succeed with nothing to drop. The fraction 1.5 is
  // refused, not rounded, and one bad element fails the answer.
  const Case cases[] = {
      {R"({"drop":[0,2]})", {0, 2}, true},
      {"```json\n{\"drop\":[1]}\n```", {1}, true},
      {R"({"drop":[]})", {}, true},
      {R"({})", {}, true},
      {R"({"drop":[1.5]})", {}, false},
      {R"({"drop":"1"})", {}, false},
      {R"([1])", {}, false},
      {"drop 1", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = ParseInsightDropJSON(c.answer);
    // This has to stop the test on a mismatch, because the lines below read the value or the error
    // according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message().rfind("insight parse drop json: ", 0), 0u) << got.error().message();
    }
  }
  // The last valid position is n - 1, and naming it twice is allowed.
  EXPECT_TRUE(ValidateInsightDropIndexes({0, 4, 4}, 5));
  EXPECT_EQ(ValidateInsightDropIndexes({1, 5}, 5).error().message(), "insight drop index 5 out of range 0..4");
  EXPECT_EQ(ValidateInsightDropIndexes({-1}, 5).error().message(), "insight drop index -1 out of range 0..4");
  // On an empty page even position 0 is out of range, and the message shows the upper end as -1.
  EXPECT_EQ(ValidateInsightDropIndexes({0}, 0).error().message(), "insight drop index 0 out of range 0..-1");
}

}  // namespace
}  // namespace app::customerfind
