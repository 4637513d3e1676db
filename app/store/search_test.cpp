// The shared helpers: name filters, plain text, snippets and hit fields,
// stored time text and LIKE escaping.
#include "app/store/search.h"

#include <gtest/gtest.h>

#include "testing/fixtures/logcapture.h"

namespace app::store {
namespace {

// A pattern is trimmed and then read as a glob, unless two slashes enclose a regexp. Both kinds
// ignore case. A glob must fit the whole name, so "*.PDF" refuses "a.pdfx", while "/report/" may
// hit anywhere inside it.
TEST(ArchiveNamePattern, GlobsRegexpsAndTheEmptyPattern) {
  struct Case {
    std::string pattern;
    std::string regexp;  // the expression's text
    std::string sql;
    std::vector<std::string> accepted, refused;
  };
  // In "a[1]?" the SQL text needs "[[]", because GLOB would read "[1]" as a set that matches a
  // plain "1". A single "/" is too short to enclose anything and stays a glob; "//" encloses an
  // empty regexp, which passes every name.
  for (const auto& c : std::vector<Case>{
           {"  *.PDF ", "(?i)^.*\\.PDF$", "*.pdf", {"Report.pdf", "x.Pdf"}, {"pdf", "a.pdfx"}},
           {"/", "(?i)^/$", "/", {"/"}, {"a", "//"}},
           {"//", "(?i)", "", {"anything", ""}, {}},
           {"/report/", "(?i)report", "", {"MY REPORT.txt", "report"}, {"rep ort"}},
           {"a[1]?", "(?i)^a\\[1\\].$", "a[[]1]?", {"a[1]x", "A[1]y"}, {"a1x", "a[1]"}},
           {"ÄB?", "(?i)^ÄB.$", "äb?", {"äbc", "ÄBC"}, {"abc"}},
           {"   ", "", "", {"anything"}, {}},
       }) {
    auto p = ParseArchiveNamePattern(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error().message();
    EXPECT_EQ(p->RegexpText(), c.regexp) << c.pattern;
    EXPECT_EQ(p->SQL, c.sql) << c.pattern;
    for (const auto& name : c.accepted) EXPECT_TRUE(p->Match(name)) << c.pattern << " / " << name;
    for (const auto& name : c.refused) EXPECT_FALSE(p->Match(name)) << c.pattern << " / " << name;
  }
}

// The inner "[" opens a character class that is never closed, so RE2 cannot compile it. The
// compile error must stay attached as the one cause.
TEST(ArchiveNamePattern, ABadExpressionIsANamePatternError) {
  auto p = ParseArchiveNamePattern("/[/");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("name pattern: ")) << p.error().message();
  EXPECT_EQ(p.error().causes().size(), 1u);
}

TEST(PlainText, StripsTagsDecodesReferencesAndJoinsWhiteSpace) {
  struct Case {
    std::string html, want;
  };
  // Zero, a surrogate and a number above U+10FFFF each become U+FFFD. A "<" counts as a tag only
  // if a ">" follows, so "x < y > z" loses its middle and "no close < here" keeps its sign.
  for (const auto& c : std::vector<Case>{
           {"<p>Hello&nbsp;<b>World</b></p>\n again", "Hello World again"},
           {"&lt;b&gt;literal&lt;/b&gt;", "<b>literal</b>"},      // references decoded after tags are gone
           {"a &amp b &AMP; c", "a & b & c"},                     // legacy name without ";"
           {"&notit; &notin;", "¬it; ∉"},                         // longest name wins
           {"&#65;&#x42;&#X43 &#0; &#xD800; &#1234567890;", "ABC \uFFFD \uFFFD \uFFFD"},
           {"&#x80;&#150;&#x81;", "€–\u0081"},                    // the Windows-1252 range
           {"&#; &#x; &unknown; & &;", "&#; &#x; &unknown; & &;"},  // not references
           {"x < y > z", "x z"},
           {"no close < here", "no close < here"},
           {"\u3000 wide\u2003space\t", "wide space"},
           {"&CounterClockwiseContourIntegral;&NotNestedGreaterGreater;&fjlig;", "∳⪢̸fj"},  // longest, two code points
           {"&copy2024 &Eacute", "©2024 É"},
       }) {
    EXPECT_EQ(PlainText(c.html), c.want) << c.html;
  }
}

TEST(Snippets, BestSnippetTakesTheFirstTextThatMatches) {
  EXPECT_EQ(BestSnippet("  ", {"anything"}), "");
  // The hit ignores case but the snippet keeps the text's own "Budget".
  EXPECT_EQ(BestSnippet("budget", {"<p>nothing</p>", "<p>The <b>Budget</b> plan</p>", "budget again"}),
            "The 「Budget」 plan");
  EXPECT_EQ(BestSnippet("x", {"a", "b"}), "");
}

TEST(Snippets, HitFieldsListEachMatchingNameOnce) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"title", "Plan"}, {"content", "<i>no</i>"}, {"", "budget"}, {"content", "the BUDGET"},
      {"title", "budget"}, {"notes", "Budget"}};
  // The first "title" and "content" pairs do not match, so each name takes its place from its
  // later pair. The match under the empty name is left out.
  EXPECT_EQ(HitFields(" budget ", fields), (std::vector<std::string>{"content", "title", "notes"}));
  EXPECT_TRUE(HitFields("", fields).empty());
}

TEST(TimeText, FormatsInUTCAndParsesWithALabel) {
  auto t = kit::ParseRFC3339("2024-01-02T03:04:05.120+08:00");
  ASSERT_TRUE(t);
  // 03:04:05 less eight hours is 19:04:05 on the day before, and ".120" shrinks to ".12".
  EXPECT_EQ(formatTime(*t), "2024-01-01T19:04:05.12Z");
  EXPECT_EQ(formatTime(kit::Time{}), "");
  auto back = parseRequiredTime("2024-01-01T19:04:05.12Z", "archive entry mod_time");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *t);
  // The capture has to exist before the failing call to see its log line.
  testing::fixtures::LogCapture log;
  auto bad = parseRequiredTime("", "archive entry mod_time");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse archive entry mod_time \"\": ")) << bad.error().message();
  EXPECT_TRUE(log.Has(bad.error().message()));
}

// The backslashes added for "%" and "_" must not be escaped again.
TEST(EscapeLike, EscapesEachSpecialOnce) { EXPECT_EQ(escapeLike(R"(50%_\)"), R"(50\%\_\\)"); }

}  // namespace
}  // namespace app::store
