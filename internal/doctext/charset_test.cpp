/*
 * Checks the decoding of raw bytes to UTF-8 at two levels. Bytes is run end to end on plain text,
 * marked text, GBK and UTF-16LE, and on input it must refuse. Its two inner steps, the choice
 * among the detector's readings and the lookup of a converter for the chosen name, are tested
 * alone through tables, so a failure shows which step went wrong.
 */
#include <gtest/gtest.h>

#include "internal/doctext/detail.h"
#include "internal/doctext/doctext.h"

namespace internal::doctext {
namespace {

TEST(BytesTest, Decodes) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xEF\xBB\xBFwith mark", "with mark"},
      // GBK: "中文输出测试，这是一段比较长的文本内容。"
      {"\xd6\xd0\xce\xc4\xca\xe4\xb3\xf6\xb2\xe2\xca\xd4\xa3\xac\xd5\xe2\xca\xc7\xd2\xbb\xb6\xce\xb1\xc8\xbd\xcf\xb3"
       "\xa4\xb5\xc4\xce\xc4\xb1\xbe\xc4\xda\xc8\xdd\xa1\xa3",
       "中文输出测试，这是一段比较长的文本内容。"},
      // UTF-16LE with its byte-order mark, which the decoded text loses.
      {std::string("\xFF\xFEh\0i\0 \0t\0h\0e\0r\0e\0", 18), "hi there"},
  };
  for (const auto& c : cases) {
    auto got = Bytes(c.bytes);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.text);
  }
}

TEST(BytesTest, PickCharsetPrefersCJKOnlyOverALatinFirstChoice) {
  using detail::Candidate;
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"ISO-8859-1", "UTF-16LE", "GB-18030"}, "GB-18030"},
      {{"windows-1252", "Big5"}, "Big5"},
      {{"windows-1252", "UTF-16LE"}, "windows-1252"},
      {{"Shift_JIS", "GB-18030"}, "Shift_JIS"},
      {{"UTF-16LE", "GB18030"}, "UTF-16LE"},
      {{"ISO-8859-1", "EUC_KR"}, "EUC_KR"},
  };
  for (const auto& c : cases) {
    std::vector<Candidate> list;
    // Every candidate gets the same confidence and no language, so only the names and their order
    // can decide the pick.
    for (const auto& n : c.names) list.push_back({n, "", 10});
    EXPECT_EQ(detail::PickCharset(list).name, c.want);
  }
}

TEST(BytesTest, EncodingForCharsetFollowsTheLabelTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"GB-18030", "GB18030"},      {"hz-gb-2312", "GBK"},     {"GB2312", "GBK"},
      {"UTF-16BE", "UTF-16BE"},     {"ISO-8859-1", "windows-1252"}, {"Shift_JIS", "Shift_JIS"},
      {"EUC-KR", "windows-949"},    {"ISO-2022-KR", ""},       {"ISO-8859-9", "windows-1254"},
  };
  for (const auto& [name, converter] : cases) {
    auto got = detail::EncodingForCharset(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, converter) << name;
  }
  // An unknown label is an error, unlike ISO-2022-KR above, which succeeds with an empty converter
  // name.
  auto bad = detail::EncodingForCharset("UTF-32BE");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "lookup charset UTF-32BE: unknown encoding label");
}

TEST(BytesTest, InvalidUTF8ThatStillReadsAsUTF8IsRefused) {
  std::string almost;
  // Forty rounds of four three-byte characters give 480 valid bytes, so one stray byte at the end
  // must bring a refusal and not a reading in another charset.
  for (int i = 0; i < 40; ++i) almost += "中文文本";
  almost += "\xFF";
  auto got = Bytes(almost);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "file is not valid UTF-8");
}

}  // namespace
}  // namespace internal::doctext
