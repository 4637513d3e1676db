/*
 * Table and one-off checks of string helpers for quoting, UTF-8 handling, trimming and line break
 * detection. The cases share no state, so each can run alone. Expected values are spelled out as
 * literal bytes or characters, so a change in a helper's output shows up as a mismatch here.
 */
#include "kit/text.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

TEST(Quote, EscapesLikeMessagesExpect) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{
           {"abc", "\"abc\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"\n\t\r", "\"\\n\\t\\r\""},
           {"\x1b", "\"\\x1b\""},
           {"中文 ok", "\"中文 ok\""},
           {"\xff", "\"\\xff\""},
           {"\u00a0", "\"\\u00a0\""},
           {" 3000", "\" 3000\""},
       }) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(Utf8, CountCutLowerAndRepair) {
  EXPECT_EQ(RuneCount("héllo中"), 6u);
  EXPECT_EQ(CutRunes("中文字", 2), "中文");
  EXPECT_EQ(CutRunes("ab", 5), "ab");
  EXPECT_EQ(ToLower("ÄBC Straße ΣΑ"), "äbc straße σα");
  EXPECT_FALSE(ValidUTF8("a\xffz"));
  // The single bad byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpace) {
  EXPECT_EQ(TrimSpace("  \t x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\u3000中\u3000"), "中");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(HasLineBreakOrNUL, FindsEachOfTheThreeAnywhere) {
  using namespace std::string_literals;
  // The s suffix on the NUL row keeps the bytes after the NUL; a plain literal would end there.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", false},
      {"application/json; charset=utf-8", false},
      {"\tvalue with tab", false},
      {"\rstart", true},
      {"mid\ndle", true},
      {"end\r\n", true},
      {"nul\0inside"s, true},
      {std::string(4096, 'a') + '\n', true},
      {"\xc3\xa9\xe4\xb8\xad", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasLineBreakOrNUL(c.text), c.want) << kit::Quote(c.text);
}

}  // namespace
}  // namespace kit
