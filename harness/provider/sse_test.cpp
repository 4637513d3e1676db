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

// A lone surrogate escape reads as U+FFFD instead of failing the turn, and
// a pair that an endpoint cut between two deltas is joined again.
TEST(EventReader, MendsSurrogatesWithinAndAcrossEvents) {
  const std::string smile = "\xF0\x9F\x98\x80", bad = "\xEF\xBF\xBD";
  struct Case {
    std::string stream;
    std::vector<std::string> want;  // the "d" member of each event
  };
  const std::vector<Case> cases = {
      {"data: {\"d\":\"a\\ud800b\"}\n\n", {"a" + bad + "b"}},
      {"data: {\"d\":\"\\udc00\"}\n\n", {bad}},
      {"data: {\"d\":\"x\\ud83d\\ude00y\"}\n\n", {"x" + smile + "y"}},
      // The pair cut in two: the first delta ends with the high half, the
      // second opens with the low one.
      {"data: {\"d\":\"x\\ud83d\"}\n\ndata: {\"d\":\"\\ude00y\"}\n\ndata: [DONE]\n\n", {"x" + smile, "y"}},
      // A high half whose low half never comes, at the stream's end with
      // or without [DONE], and before an event of other text.
      {"data: {\"d\":\"x\\ud83d\"}\n\ndata: [DONE]\n\n", {"x" + bad}},
      {"data: {\"d\":\"x\\ud83d\"}\n\n", {"x" + bad}},
      {"data: {\"d\":\"x\\ud83d\"}\n\ndata: {\"d\":\"y\"}\n\n", {"x" + bad, "y"}},
      // Escaped backslashes are text, not escapes.
      {"data: {\"d\":\"\\\\ud800\"}\n\n", {"\\ud800"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    EventReader r([&](const kit::OrderedJSON& ev) -> kit::Status {
      got.push_back(ev["d"].get<std::string>());
      return {};
    });
    auto st = r.Feed(c.stream);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(r.Finish());
    EXPECT_EQ(got, c.want) << c.stream;
  }
}

}  // namespace
}  // namespace harness::provider
