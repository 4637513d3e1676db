/*
 * Checks the cursor codec, the string list decoder and the time stamp reader as plain function
 * calls, with no fixture or storage. Cursor tests pin the exact stored text of a new cursor, then
 * encode a filled one and decode it again. Bad input is matched on the message prefix only,
 * leaving the parser's own wording free.
 */
#include "app/customerfind/cursor.h"

#include <gtest/gtest.h>

namespace app::customerfind {
namespace {

// Compares the whole text, so a change in key order, a renamed key or an omitted default shows up
// here.
TEST(Cursor, ANewSideIsWrittenWithNullWorks) {
  auto c = decodeCursor("  ");
  ASSERT_TRUE(c);
  auto text = encodeCursor(*c);
  ASSERT_TRUE(text);
  const std::string side =
      R"({"keyword_index":0,"search_cursor":"","search_extra":"","page":0,"search_done":false,"works":null,)"
      R"("work_index":0,"comment_cursor":"","comment_count":0,"comments_done":false})";
  EXPECT_EQ(*text, R"({"douyin":)" + side + R"(,"xiaohongshu":)" + side + "}");
}

TEST(Cursor, RoundTripsWorksAndTokens) {
  RunCursor c;
  c.xiaohongshu.keyword_index = 2;
  c.xiaohongshu.search_cursor = "s<1>";
  c.xiaohongshu.page = 3;
  // Includes a negative comment count and an empty ID, which the codec must carry unchanged.
  c.xiaohongshu.works = std::vector<Work>{{"n1", "标题", "https://x", -1}, {"", "t", "u", 7}};
  c.xiaohongshu.comments_done = true;
  auto text = encodeCursor(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"({"ID":"n1","Title":"标题","URL":"https://x","comment_count":-1})"), std::string::npos);
  auto back = decodeCursor(*text);
  ASSERT_TRUE(back);
  // The untouched side was written with null works, and must come back absent instead of as an
  // empty list.
  EXPECT_FALSE(back->douyin.works);
  ASSERT_TRUE(back->xiaohongshu.works);
  EXPECT_EQ(back->xiaohongshu.works->size(), 2u);
  EXPECT_EQ((*back->xiaohongshu.works)[1].CommentCount, 7);
  EXPECT_EQ(back->xiaohongshu.search_cursor, "s<1>");
  EXPECT_EQ(back->xiaohongshu.page, 3);
  EXPECT_TRUE(back->xiaohongshu.comments_done);
  // An unknown platform name lands on the Douyin side, whose index is still 0.
  EXPECT_EQ(back->Side("anything").keyword_index, 0);
  EXPECT_EQ(back->Side("xiaohongshu").keyword_index, 2);
}

TEST(Cursor, BadTextsFailWithTheirMessage) {
  // In turn: broken JSON, a string for a number, an array for a side, an array at the top, a
  // number for a work's ID, and an object for the works list.
  for (const char* bad : {"{", R"({"douyin":{"page":"1"}})", R"({"douyin":[]})", R"([])",
                          R"({"douyin":{"works":[{"ID":1}]}})", R"({"douyin":{"works":{}}})"}) {
    SCOPED_TRACE(bad);
    auto c = decodeCursor(bad);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message().rfind("decode cursor: ", 0), 0u) << c.error().message();
  }
  // Unknown keys and nulls are ignored.
  EXPECT_TRUE(decodeCursor(R"({"douyin":null,"other":1,"xiaohongshu":{"page":null,"x":[]}})"));
}

TEST(Strings, ListsOfStrings) {
  EXPECT_EQ(*decodeStrings(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(decodeStrings("null")->empty());
  // A wrong container and, below, a wrong element share the same prefix.
  EXPECT_EQ(decodeStrings(R"({"a":1})").error().message().rfind("decode list: ", 0), 0u);
  EXPECT_EQ(decodeStrings(R"([1])").error().message().rfind("decode list: ", 0), 0u);
}

TEST(UnixTime, SecondsMillisecondsAndBounds) {
  EXPECT_TRUE(unixTime(0).IsZero());
  EXPECT_TRUE(unixTime(-5).IsZero());
  EXPECT_EQ(kit::FormatStored(unixTime(1700000000)), "2023-11-14T22:13:20Z");
  // One stamp above 10^12 reads as milliseconds and keeps its fraction.
  EXPECT_EQ(kit::FormatStored(unixTime(1700000000123)), "2023-11-14T22:13:20.123Z");
  // Seconds up to 10^12 would reach the year 33658: past 9999 reads as unknown.
  EXPECT_TRUE(unixTime(1000000000000).IsZero());
  EXPECT_TRUE(unixTime(INT64_MAX).IsZero());
  // The last second of year 9999 is still accepted.
  EXPECT_EQ(kit::FormatStored(unixTime(253402300799)), "9999-12-31T23:59:59Z");
}

}  // namespace
}  // namespace app::customerfind
