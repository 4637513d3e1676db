// The shared pieces of the API handlers that need no server: the
// Content-Disposition of stored names and client file names.
#include <gtest/gtest.h>

#include "internal/httpapi/files.h"
#include "internal/httpapi/reply.h"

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

TEST(StatusMap, GivesEachKindItsStatusAndTheRestTheFallback) {
  const kit::Error missing = kit::Error::NotFound("page not found");
  constexpr StatusMap account{.unavailable = 502, .otherwise = 502};
  struct Case {
    kit::Error err;
    int want_default, want_account;
  } cases[] = {
      {missing, 404, 404},
      {kit::Wrap(missing, "move page"), 404, 404},
      {kit::Error::Conflict("exists"), 409, 409},
      {kit::Error::Invalid("name is required"), 400, 400},
      {kit::Error::Unavailable("account service not configured"), 503, 502},
      {kit::Error::Forbidden("not yours"), 403, 403},
      {kit::Error::Internal("disk I/O error"), 500, 500},
      {kit::Error("no kind"), 400, 502},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kStatuses.For(c.err), c.want_default) << c.err.message();
    EXPECT_EQ(account.For(c.err), c.want_account) << c.err.message();
  }
}

}  // namespace
}  // namespace internal::httpapi
