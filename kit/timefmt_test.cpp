#include "kit/timefmt.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

using namespace std::chrono_literals;

TEST(TimeFormat, StoredAndAgentForms) {
  auto t = ParseRFC3339("2025-01-02T11:04:05.500+08:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatStored(*t), "2025-01-02T03:04:05.5Z");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2025-01-02T11:04:05.5+08:00");
  auto whole = ParseRFC3339("2026-01-02T03:04:05Z");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(FormatStored(*whole), "2026-01-02T03:04:05Z");
  auto nine = ParseRFC3339("2026-01-02T03:04:05.123456789-05:30");
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*nine), "2026-01-02T03:04:05.123456789-05:30");
  EXPECT_EQ(FormatStored(*nine), "2026-01-02T08:34:05.123456789Z");
  EXPECT_EQ(FormatStored(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(ParseRFC3339("2026-13-02T03:04:05Z").has_value());
  EXPECT_FALSE(ParseRFC3339("yesterday").has_value());
}

TEST(TimeFormat, NowRoundTripsThroughStoredText) {
  Time now = Now();
  auto back = ParseRFC3339(FormatStored(now));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, now);
  EXPECT_EQ(back->offset_sec, 0);
}

TEST(Duration, FormatsLikeTheRequestLog) {
  struct Case { std::chrono::nanoseconds d; const char* want; };
  for (const auto& c : std::vector<Case>{
           {0ns, "0s"}, {850ns, "850ns"}, {12500ns, "12.5µs"}, {3250000ns, "3.25ms"},
           {1022100ns, "1.0221ms"}, {1500ms, "1.5s"}, {123250ms, "2m3.25s"}, {3600s, "1h0m0s"},
           {1us, "1µs"},
       }) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace kit
