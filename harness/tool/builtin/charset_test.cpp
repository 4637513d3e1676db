/*
 * Checks that four GB18030 bytes, two for each character, decode to the expected UTF-8 text.
 */
#include "harness/tool/builtin/charset.h"

#include <gtest/gtest.h>

namespace harness::tool::builtin {
namespace {

TEST(DecodeGB18030Test, Decodes) {
  auto got = DecodeGB18030("\xc4\xe3\xba\xc3");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "你好");
}

}  // namespace
}  // namespace harness::tool::builtin
