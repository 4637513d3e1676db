#include "harness/tool/builtin/charset.h"

#include <gtest/gtest.h>

namespace harness::tool::builtin {
namespace {

TEST(DecodeTextTest, Table) {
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
    auto got = DecodeText(c.bytes);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.text);
  }
}

TEST(DecodeTextTest, GB18030) {
  auto got = DecodeGB18030("\xc4\xe3\xba\xc3");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "你好");
}

}  // namespace
}  // namespace harness::tool::builtin
