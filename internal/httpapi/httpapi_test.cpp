// The shared pieces of the API handlers that need no server: the
// Content-Disposition of stored names and client file names.
#include <gtest/gtest.h>

#include "internal/httpapi/files.h"

namespace internal::httpapi {
namespace {

TEST(InlineDisposition, DropsQuotesAndControlsAndEncodesOtherScripts) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a.pdf", "inline; filename=\"a.pdf\""},
      {"say \"hi\".txt", "inline; filename=\"say hi.txt\""},
      {"a\r\nSet-Cookie: x.txt", "inline; filename=\"aSet-Cookie: x.txt\""},
      {"报告.pdf", "inline; filename=\"报告.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(InlineDisposition(c.name), c.want) << c.name;
}

TEST(ClientFileName, KeepsTheLastElementOfEitherSeparator) {
  EXPECT_EQ(ClientFileName("C:\\docs\\a.txt"), "a.txt");
  EXPECT_EQ(ClientFileName("dir/sub/b.txt"), "b.txt");
  EXPECT_EQ(ClientFileName("c.txt"), "c.txt");
}

}  // namespace
}  // namespace internal::httpapi
