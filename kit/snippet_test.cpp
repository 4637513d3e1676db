#include "kit/snippet.h"

#include <gtest/gtest.h>

#include <string>

namespace kit {
namespace {

// A text of 100 code points with the hit "Abc" at pos and distinct
// filler elsewhere, so that positions can be read off the snippet.
std::string SnippetText(size_t pos) {
  std::string s;
  for (size_t i = 0; i < 100; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s.replace(pos, 3, "Abc");
}

TEST(EscapeLike, EscapesBackslashPercentAndUnderscoreOnce) {
  EXPECT_EQ(EscapeLike(R"(50%_a\b)"), R"(50\%\_a\\b)");
  EXPECT_EQ(EscapeLike(R"(\\)"), R"(\\\\)");
  EXPECT_EQ(EscapeLike("plain 中文"), "plain 中文");
  EXPECT_EQ(LikeContains(R"(50%_a\b)"), R"(%50\%\_a\\b%)");
  EXPECT_EQ(LikeContains(""), "%%");
}

TEST(IndexFold, CountsCodePointsOfTheFoldedText) {
  struct Case { std::string text, part; int64_t want; };
  for (const auto& c : std::vector<Case>{
           {"Hello World", "WORLD", 6},
           {"中文Abc", "abc", 2},
           {"İstanbul", "istanbul", 0},   // İ folds to one code point, i
           {"x\u212Ay", "k", 1},          // the Kelvin sign folds to k
           {"abc", "", 0},
           {"abc", "abd", -1},
           {"a\xff" "b", "b", 2},          // an invalid byte counts as one
       }) {
    EXPECT_EQ(IndexFold(c.text, c.part), c.want) << c.text << " / " << c.part;
  }
}

TEST(SnippetAround, CutsTwentyFourCodePointsEachSide) {
  std::string text = SnippetText(50);
  EXPECT_EQ(SnippetAround(text, "aBC"),
            "…" + text.substr(26, 24) + "「Abc」" + text.substr(53, 24) + "…");
  // Near the start: no leading mark, starts at 0.
  text = SnippetText(10);
  EXPECT_EQ(SnippetAround(text, "abc"), text.substr(0, 10) + "「Abc」" + text.substr(13, 24) + "…");
  // A hit ending within 24 of the end: no closing mark.
  text = SnippetText(90);
  EXPECT_EQ(SnippetAround(text, "abc"), "…" + text.substr(66, 24) + "「Abc」" + text.substr(93));
}

TEST(SnippetAround, KeepsTheCaseAndBytesOfTheText) {
  EXPECT_EQ(SnippetAround("在北京 Launches 火箭", "launch"), "在北京 「Launch」es 火箭");
  // Folding that changes byte lengths (İ is two bytes, i one) does not shift
  // the cut.
  EXPECT_EQ(SnippetAround("İİİ STANBUL", "i stan"), "İİ「İ STAN」BUL");
  EXPECT_EQ(SnippetAround("", "a"), "");
  EXPECT_EQ(SnippetAround("abc", ""), "");
  EXPECT_EQ(SnippetAround("abc", "x"), "");
}

}  // namespace
}  // namespace kit
