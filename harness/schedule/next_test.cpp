/*
 * Pins down NextRunAt by comparing text. A helper parses the from instant, makes the call and
 * gives back either the UTC timestamp or the error's message in angle brackets, so accepted and
 * refused input are checked the same way. The cron tests cover matching, refused syntax, dates
 * that never come and daylight-saving changes; the others cover one-off instants and the checks on
 * zone, from and kind.
 */
#include "harness/schedule/next.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "kit/timefmt.h"

namespace harness::schedule {
namespace {

// A text that does not parse fails the test but goes on with the zero Time, so an error is never
// dereferenced as a value.
kit::Time NextAt(std::string_view s) {
  auto t = kit::ParseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t ? *t : kit::Time{};
}

// The next run as stored text, or "<error>".
std::string Next(std::string_view kind, std::string_view expr, std::string_view from,
                 std::string_view tz = "Asia/Shanghai") {
  // Shanghai, the default zone, is eight hours ahead of UTC, so local 09:00 is expected as 01:00Z
  // and local midnight as 16:00Z of the day before.
  auto r = NextRunAt(kind, expr, tz, NextAt(from));
  if (!r) return "<" + r.error().message() + ">";
  EXPECT_EQ(r->offset_sec, 0) << "result not in UTC";
  return kit::FormatRFC3339Nano(*r);
}

struct NextCase {
  const char* expr;
  const char* from;
  const char* want;
};

TEST(NextRunAtTest, CronMatchesTheFirstMinuteStrictlyAfterFrom) {
  // A step counts from the start of its range: "8-18/5" gives the hours 8, 13 and 18, and "5/20"
  // the minutes 5, 25 and 45, so 10:25 follows 10:07.
  const NextCase cases[] = {
      // Weekdays at nine in Shanghai are 01:00 UTC.
      {"0 9 * * 1-5", "2026-03-02T10:00:00+08:00", "2026-03-03T01:00:00Z"},
      {"0 9 * * MON-FRI", "2026-03-06T10:00:00+08:00", "2026-03-09T01:00:00Z"},
      {"*/15 * * * *", "2026-03-02T10:07:30+08:00", "2026-03-02T02:15:00Z"},
      {"30 8 1 * *", "2026-03-02T10:00:00+08:00", "2026-04-01T00:30:00Z"},
      // Sunday by number, by 7 and by name in any case.
      {"0 0 * * SUN", "2026-03-02T10:00:00+08:00", "2026-03-07T16:00:00Z"},
      {"0 0 * * 0", "2026-03-02T10:00:00+08:00", "2026-03-07T16:00:00Z"},
      {"0 0 * * 7", "2026-03-02T10:00:00+08:00", "2026-03-07T16:00:00Z"},
      {"0 0 * * sun", "2026-03-02T10:00:00+08:00", "2026-03-07T16:00:00Z"},
      {"0 0 * * 5-7", "2026-03-07T10:00:00+08:00", "2026-03-07T16:00:00Z"},
      // Strictly after, and from with seconds and a fraction.
      {"0 9 * * *", "2026-03-03T09:00:00+08:00", "2026-03-04T01:00:00Z"},
      {"* * * * *", "2026-03-03T09:00:59.5+08:00", "2026-03-03T01:01:00Z"},
      {"* * * * *", "2026-03-03T09:00:00+08:00", "2026-03-03T01:01:00Z"},
      // The next leap day.
      {"0 0 29 2 *", "2026-03-01T10:00:00+08:00", "2028-02-28T16:00:00Z"},
      // Both day fields restricted: either matches.
      {"0 0 13 * 5", "2026-03-02T10:00:00+08:00", "2026-03-05T16:00:00Z"},
      {"0 0 */2 * 5", "2026-03-02T10:00:00+08:00", "2026-03-02T16:00:00Z"},
      // One of them unrestricted: only the other counts.
      {"0 0 13 * *", "2026-03-02T10:00:00+08:00", "2026-03-12T16:00:00Z"},
      {"0 0 ? * 5", "2026-03-02T10:00:00+08:00", "2026-03-05T16:00:00Z"},
      {"0 0 13 * ?", "2026-03-02T10:00:00+08:00", "2026-03-12T16:00:00Z"},
      // Lists of names, ranges with steps, "N/S", and the turn of a year.
      {"0 12 1 JAN,jul *", "2026-03-02T10:00:00+08:00", "2026-07-01T04:00:00Z"},
      {"0 8-18/5 * * *", "2026-03-02T10:00:00+08:00", "2026-03-02T05:00:00Z"},
      {"5/20 * * * *", "2026-03-02T10:07:00+08:00", "2026-03-02T02:25:00Z"},
      {"0 0 1 1 *", "2026-03-02T10:00:00+08:00", "2026-12-31T16:00:00Z"},
      {"  0\t9 *  * *  ", "2026-03-02T10:00:00+08:00", "2026-03-03T01:00:00Z"},
      // from given in another offset is the same instant.
      {"0 9 * * *", "2026-03-02T00:30:00Z", "2026-03-02T01:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Next("cron", c.expr, c.from), c.want) << c.expr << " from " << c.from;
}

// Field count alone would not catch all of these: "CRON_TZ=UTC 0 9 * *" has five parts. Reversed
// ranges are refused, not wrapped around.
TEST(NextRunAtTest, RefusesWhatTheDialectLeavesOut) {
  const char* cases[] = {
      "@daily", "@every 5m", "@reboot", "0 0 * * * *", "0 0 * *", "", "   ",
      "TZ=UTC 0 9 * * *", "CRON_TZ=UTC 0 9 * *",
      "L * * * *", "0 0 L * *", "0 0 15W * *", "0 0 LW * *", "0 0 * * 5L", "0 0 * * 5#3", "H * * * *",
      "*/0 * * * *", "0 0 1/0 * *",
      "60 * * * *", "0 24 * * *", "0 0 0 * *", "0 0 32 * *", "0 0 * 0 *", "0 0 * 13 *", "0 0 * * 8",
      "0 0 5-1 * *", "0 0 * * FRI-MON", "0 0 * DEC-JAN *",
      "? * * * *", "0 ? * * *", "0 0 * FOO *", "0 0 * * THURSDAY", "1,,2 * * * *", "1, * * * *", "a-b * * * *",
      "-1 * * * *", "99999 * * * *",
  };
  for (const char* expr : cases) {
    std::string got = Next("cron", expr, "2026-03-01T10:00:00+08:00");
    EXPECT_EQ(got.rfind("<schedule_expr cron: ", 0), 0u) << expr << " -> " << got;
  }
  // Exact messages also fix which check speaks first: "TZ=UTC 0 9 * * *" has six parts but is
  // refused for its prefix. "THU-X" is blamed on X, although THU contains an H.
  const std::pair<const char*, const char*> causes[] = {
      {"0 0 * * * *", "expected exactly 5 fields, found 6"},
      {"@daily", "descriptor \"@daily\" is not supported; write the five fields"},
      {"TZ=UTC 0 9 * * *", "time zone prefix \"TZ=UTC\" is not supported"},
      {"0 0 L * *", "\"L\": the L, W, # and H extensions are not supported"},
      {"0 0 * * 5#3", "\"5#3\": the L, W, # and H extensions are not supported"},
      {"*/0 * * * *", "step must be at least 1 in \"*/0\""},
      {"0 24 * * *", "value 24 out of range 0-23 in hour field"},
      {"0 0 * * FRI-MON", "range \"FRI-MON\" is reversed"},
      {"0 0 * * THU-X", "invalid value \"X\" in day of week field"},
  };
  for (const auto& [expr, cause] : causes) {
    EXPECT_EQ(Next("cron", expr, "2026-03-01T10:00:00+08:00"), std::string("<schedule_expr cron: ") + cause + ">");
  }
}

TEST(NextRunAtTest, ExpressionsThatNeverMatchHaveNoNextRun) {
  EXPECT_EQ(Next("cron", "0 0 30 2 *", "2026-03-01T10:00:00+08:00"),
            "<cron \"0 0 30 2 *\" has no next run after 2026-03-01T10:00:00+08:00>");
  // The message shows from in the task's zone and without its fraction: 02:00:00.75Z becomes
  // 10:00:00+08:00.
  EXPECT_EQ(Next("cron", "0 0 31 4 *", "2026-03-01T02:00:00.75Z"),
            "<cron \"0 0 31 4 *\" has no next run after 2026-03-01T10:00:00+08:00>");
  // 2100 is no leap year: the next leap day lies beyond five years.
  EXPECT_EQ(Next("cron", "0 0 29 2 *", "2097-03-01T00:00:00+08:00"),
            "<cron \"0 0 29 2 *\" has no next run after 2097-03-01T00:00:00+08:00>");
}

TEST(NextRunAtTest, DaylightSavingGapsAreSkippedAndOverlapsRunOnce) {
  const char* ny = "America/New_York";
  // Spring forward on 2026-03-08: 02:00 to 02:59 do not exist.
  EXPECT_EQ(Next("cron", "30 2 * * *", "2026-03-07T12:00:00-05:00", ny), "2026-03-09T06:30:00Z");
  // The half-hour mark after 01:45 would be 02:00, which is skipped; 03:00 daylight time, 07:00Z,
  // is the first that exists.
  EXPECT_EQ(Next("cron", "*/30 * * * *", "2026-03-08T01:45:00-05:00", ny), "2026-03-08T07:00:00Z");
  // Fall back on 2026-11-01: 01:00 to 01:59 come twice; only the first runs.
  EXPECT_EQ(Next("cron", "30 1 * * *", "2026-10-31T12:00:00-04:00", ny), "2026-11-01T05:30:00Z");
  EXPECT_EQ(Next("cron", "30 1 * * *", "2026-11-01T05:30:00Z", ny), "2026-11-02T06:30:00Z");
  // from lies between the two occurrences: 01:10 standard time is 06:10Z. The second 01:30 is
  // still ahead, at 06:30Z, but is not taken.
  EXPECT_EQ(Next("cron", "30 1 * * *", "2026-11-01T01:10:00-05:00", ny), "2026-11-02T06:30:00Z");
  // An hourly task also leaves out the repeated hour: after 01:45 daylight time, 05:45Z, comes
  // 02:45 standard time, 07:45Z.
  EXPECT_EQ(Next("cron", "45 * * * *", "2026-11-01T01:50:00-04:00", ny), "2026-11-01T07:45:00Z");
}

// from does not filter here: an earlier instant is returned as it stands, and the caller decides
// whether it is due or expired.
TEST(NextRunAtTest, OnceAtIsTheInstantItself) {
  EXPECT_EQ(Next("once_at", "2026-06-01T09:00:00+08:00", "2026-03-01T00:00:00Z"), "2026-06-01T01:00:00Z");
  EXPECT_EQ(Next("once_at", "2026-06-01T09:00:00.250+08:00", "2026-03-01T00:00:00Z"), "2026-06-01T01:00:00.25Z");
  EXPECT_EQ(Next("once_at", "2020-01-01T00:00:00Z", "2026-03-01T00:00:00Z"), "2020-01-01T00:00:00Z");
  for (const char* bad : {"2026-06-01T09:00:00", "2026-06-01 09:00:00", "2026-06-01 09:00:00+08:00", "tomorrow",
                          "2026-13-01T09:00:00Z", ""}) {
    // The helper still passes Asia/Shanghai, but a text without an offset is refused rather than
    // read as local time there.
    std::string got = Next("once_at", bad, "2026-03-01T00:00:00Z");
    EXPECT_EQ(got.rfind("<schedule_expr once_at: ", 0), 0u) << bad << " -> " << got;
  }
}

TEST(NextRunAtTest, ChecksZoneFromAndKind) {
  EXPECT_EQ(Next("cron", "* * * * *", "2026-03-01T00:00:00Z", ""), "<timezone is required>");
  std::string got = Next("cron", "* * * * *", "2026-03-01T00:00:00Z", "Mars/Olympus");
  EXPECT_EQ(got.rfind("<timezone Mars/Olympus: ", 0), 0u) << got;
  auto zero = NextRunAt("cron", "* * * * *", "Asia/Shanghai", kit::Time{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "from time is required");
  EXPECT_EQ(Next("weekly", "* * * * *", "2026-03-01T00:00:00Z"), "<schedule_kind must be cron or once_at>");
  EXPECT_EQ(Next("", "* * * * *", "2026-03-01T00:00:00Z"), "<schedule_kind must be cron or once_at>");
  EXPECT_EQ(Next("cron", "0 0 * * *", "2026-03-01T00:00:00Z", "UTC"), "2026-03-02T00:00:00Z");
}

}  // namespace
}  // namespace harness::schedule
