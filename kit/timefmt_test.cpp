/*
 * Checks time and duration text against fixed strings, against a plainer second formatter and by a
 * round trip from the current clock. The fixed cases pin the exact forms, while the generated ones
 * look for places where the hand-written digits and the fmt-based reference part ways. Parsing is
 * used to build inputs as well as being tested, so a parser failure stops a test early through
 * ASSERT_TRUE.
 */
#include "kit/timefmt.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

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
  // The offset is west of UTC, so going to UTC adds it: 03:04 plus 5:30 is 08:34.
  EXPECT_EQ(FormatStored(*nine), "2026-01-02T08:34:05.123456789Z");
  EXPECT_EQ(FormatStored(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(ParseRFC3339("2026-13-02T03:04:05Z").has_value());
  EXPECT_FALSE(ParseRFC3339("yesterday").has_value());
}

// The general formatter's text, field by field, to hold the hand-written
// digits to.
std::string TimeFormatReference(const Time& t, bool with_fraction) {
  int64_t unix_secs = t.sec + t.offset_sec - 62135596800LL;
  int64_t day_count = unix_secs / 86400, sod = unix_secs % 86400;
  // The same borrow as in FormatTime, needed for wall-clock times before 1970.
  if (sod < 0) {
    sod += 86400;
    day_count -= 1;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day_count}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                                (sod / 60) % 60, sod % 60);
  if (with_fraction && t.nsec != 0) {
    std::string f = fmt::format("{:09d}", t.nsec);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.offset_sec == 0) return out + "Z";
  int off = t.offset_sec < 0 ? -t.offset_sec : t.offset_sec;
  return out + fmt::format("{}{:02d}:{:02d}", t.offset_sec < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
}

TEST(TimeFormat, MatchesTheGeneralFormatterAcrossYearsFractionsAndZones) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // Edge values first: the zero time, the smallest and largest fractions, a fraction with zeros on
  // both sides, and a time before year 1.
  std::vector<Time> times = {Time{}, Time{0, 1, 0}, Time{0, 999999999, 0}, Time{0, 100, 3600},
                             Time{-86400LL * 400, 5, -12 * 3600}, Time{62135596800LL * 3, 120000000, 19800}};
  for (int i = 0; i < 20000; ++i) {
    // Reaches before the zero time and far past year 9999, so both the fixed buffer and the fmt
    // fallback are compared.
    int64_t sec = int64_t(rng() % (400000LL * 365 * 86400)) - 62135596800LL;
    int32_t nsec = i % 3 == 0 ? 0 : int32_t(rng() % 1000000000);
    // Whole milliseconds leave at least six trailing zeros to trim.
    if (i % 5 == 0) nsec -= nsec % 1000000;
    // Nonzero offsets run from -14 hours to just under +14 and need not be whole minutes.
    int32_t off = i % 4 == 0 ? 0 : int32_t(rng() % (28 * 3600)) - 14 * 3600;
    times.push_back(Time{sec, nsec, off});
  }
  for (const Time& t : times) {
    ASSERT_EQ(FormatRFC3339Nano(t), TimeFormatReference(t, true)) << t.sec << " " << t.nsec << " " << t.offset_sec;
    ASSERT_EQ(FormatRFC3339(t), TimeFormatReference(t, false)) << t.sec << " " << t.nsec << " " << t.offset_sec;
  }
}

TEST(TimeFormat, NowRoundTripsThroughStoredText) {
  Time now = Now();
  auto back = ParseRFC3339(FormatStored(now));
  ASSERT_TRUE(back.has_value());
  // Equality ignores the offset, so the next check covers it separately.
  EXPECT_EQ(*back, now);
  EXPECT_EQ(back->offset_sec, 0);
}

TEST(Duration, FormatsLikeTheRequestLog) {
  // The rows reach each unit, a fraction with a leading zero (1.0221ms) and zero minutes and
  // seconds after an hour.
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
