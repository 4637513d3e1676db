#include "harness/provider/sse.h"

#include <gtest/gtest.h>

#include "kit/json.h"

namespace harness::provider {
namespace {

TEST(EventReader, StopsAtDoneAndReportsErrorsAndBadData) {
  struct Case {
    std::string stream;
    int want_events;
    std::string want_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"data: {\"x\":1}\n\ndata: [DONE]\n\ndata: {\"x\":2}\n\n", 1, ""},
      {"data: {\"x\":1}\n\ndata: {\"error\":{\"message\":\"boom\",\"code\":7}}\n\ndata: {\"x\":2}\n\n", 1,
       "received error while streaming: {\"message\":\"boom\",\"code\":7}"},
      {"data: {\"x\":1}\n\ndata: not json\n\n", 1, "decode stream event: "},
      {"data: [1,2]\n\n", 0, "decode stream event: want a JSON object, got array"},
  };
  for (const auto& c : cases) {
    int seen = 0;
    EventReader r([&](const kit::OrderedJSON& ev) -> kit::Status {
      EXPECT_TRUE(ev.is_object());
      ++seen;
      return {};
    });
    auto st = r.Feed(c.stream);
    EXPECT_EQ(seen, c.want_events) << c.stream;
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(r.done());
    } else {
      ASSERT_FALSE(st) << c.stream;
      EXPECT_TRUE(st.error().message().starts_with(c.want_error)) << st.error().message();
    }
  }
}

TEST(EventReader, HandlerErrorStopsTheStream) {
  const kit::Error mine("mine");
  int seen = 0;
  EventReader r([&](const kit::OrderedJSON&) -> kit::Status {
    ++seen;
    return kit::Fail(mine);
  });
  auto st = r.Feed("data: {}\n\ndata: {}\n\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == mine);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace harness::provider
