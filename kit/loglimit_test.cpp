#include "kit/loglimit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/log.h"
#include "kit/secretregistry.h"

namespace kit {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test moves it.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  LineLimit::Clock fn() {
    return [this] { return now; };
  }
};

// Lines of one source through the limit: how many passed, and the
// summaries handed out meanwhile.
struct Outcome {
  int passed = 0;
  std::vector<std::string> due;
};

Outcome Feed(LineLimit& limit, int lines, std::string_view key = {}, std::string_view format = "skip {}") {
  Outcome out;
  for (int i = 0; i < lines; ++i) out.passed += limit.Admit(key, format, out.due) ? 1 : 0;
  return out;
}

TEST(LineLimit, AFloodPassesItsBurstThenOneSummaryAMinute) {
  ManualClock clock;
  LineLimit limit(clock.fn(), {.burst = 5, .period = 60s});
  Outcome first = Feed(limit, 100000);
  EXPECT_EQ(first.passed, 5);
  EXPECT_TRUE(first.due.empty());

  // Within the minute nothing more passes, and nothing is said yet.
  clock.now += 59s;
  Outcome later = Feed(limit, 1000);
  EXPECT_EQ(later.passed, 0);
  EXPECT_TRUE(later.due.empty());

  // The minute is over: one summary counts what was skipped; the flood
  // goes on and is still held.
  clock.now += 1s;
  Outcome next = Feed(limit, 1000);
  EXPECT_EQ(next.passed, 0);
  ASSERT_EQ(next.due.size(), 1u);
  EXPECT_EQ(next.due[0], "log: skipped 100995 lines like \"skip {}\"");

  // An hour of flood at a line each 10 ms: one summary a minute.
  std::vector<std::string> summaries;
  int passed = 0;
  for (int ms = 0; ms < 3600 * 1000; ms += 10) {
    clock.now += 10ms;
    passed += limit.Admit({}, "skip {}", summaries) ? 1 : 0;
  }
  EXPECT_EQ(passed, 0);
  EXPECT_EQ(summaries.size(), 60u);
}

TEST(LineLimit, AQuietMinuteEndsTheLimitAndTheRestIsStillCounted) {
  ManualClock clock;
  LineLimit limit(clock.fn(), {.burst = 3, .period = 60s});
  EXPECT_EQ(Feed(limit, 10).passed, 3);  // 7 skipped
  // The flood stops. The next line of another source, after the minute,
  // lets the count of the last stretch out.
  clock.now += 61s;
  Outcome other = Feed(limit, 1, {}, "other {}");
  EXPECT_EQ(other.passed, 1);
  ASSERT_EQ(other.due.size(), 1u);
  EXPECT_EQ(other.due[0], "log: skipped 7 lines like \"skip {}\"");
  // A whole minute without a line of it: the source passes again, with no
  // summary of nothing.
  clock.now += 61s;
  Outcome again = Feed(limit, 3);
  EXPECT_EQ(again.passed, 3);
  EXPECT_TRUE(again.due.empty());
}

TEST(LineLimit, ABurstEachMinuteIsNeverLimited) {
  ManualClock clock;
  LineLimit limit(clock.fn(), {.burst = 4, .period = 60s});
  for (int minute = 0; minute < 10; ++minute) {
    Outcome o = Feed(limit, 4);
    EXPECT_EQ(o.passed, 4) << minute;
    EXPECT_TRUE(o.due.empty()) << minute;
    clock.now += 60s;
  }
}

TEST(LineLimit, OneKeysFloodLeavesTheSameLineOfOtherKeysAndOtherFormatsAlone) {
  ManualClock clock;
  LineLimit limit(clock.fn(), {.burst = 5, .period = 60s});
  EXPECT_EQ(Feed(limit, 100000, "junk", "mcp stdio {}: skip line").passed, 5);
  EXPECT_EQ(Feed(limit, 5, "good", "mcp stdio {}: skip line").passed, 5);
  EXPECT_EQ(Feed(limit, 5, {}, "mcp stdio {}: skip line").passed, 5);
  EXPECT_EQ(Feed(limit, 5, {}, "something else").passed, 5);
  clock.now += 60s;
  Outcome o = Feed(limit, 1, "good", "mcp stdio {}: skip line");
  EXPECT_EQ(o.passed, 1);
  ASSERT_EQ(o.due.size(), 1u);
  EXPECT_EQ(o.due[0], "log: skipped 99995 lines like \"mcp stdio {}: skip line\" from \"junk\"");
}

TEST(LineLimit, SourcesPastTheTableCountTogether) {
  ManualClock clock;
  LineLimit limit(clock.fn(), {.burst = 2, .period = 60s, .max_sources = 8});
  int passed = 0;
  std::vector<std::string> due;
  // A line of a new source each time, as a caller naming hostile keys
  // could make: the table stays bounded and so does what passes.
  for (int i = 0; i < 100000; ++i) passed += limit.Admit(std::to_string(i), "line {}", due) ? 1 : 0;
  EXPECT_EQ(passed, 8 + 2);
  clock.now += 60s;
  EXPECT_TRUE(limit.Admit("fresh", "line {}", due));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], "log: skipped 99990 lines like \"lines of other sources\"");
  // Idle sources make room again.
  EXPECT_TRUE(limit.Admit("fresh2", "line {}", due));
}

TEST(LineLimit, ALongFormatOrKeyIsCutInTheSummary) {
  ManualClock clock;
  LineLimit limit(clock.fn(), {.burst = 1, .period = 60s});
  std::string format(100000, 'x');
  Feed(limit, 3, std::string(5000, 'k'), format);
  clock.now += 60s;
  Outcome o = Feed(limit, 1, {}, "other");
  ASSERT_EQ(o.due.size(), 1u);
  EXPECT_LT(o.due[0].size(), 400u);
}

// The one log: its summaries reach the outputs, in place of the lines.
TEST(LogLimit, TheProcessLogLimitsALoopOfOneCallSite) {
  ManualClock clock;
  SetLogClock(clock.fn());
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  for (int i = 0; i < 1000; ++i) Log("limit test: line {}", i);
  for (int i = 0; i < 1000; ++i) LogFrom("peer b", "limit test: line {}", i);
  for (int i = 0; i < 1000; ++i) LogLine("limit test: the same text");
  clock.now += 60s;
  Log("limit test: after a minute");
  SetLogSink(nullptr);
  SetLogClock(nullptr);
  ASSERT_EQ(lines.size(), 10u * 3 + 3 + 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "limit test: line 0");
  EXPECT_EQ(lines[9], "limit test: line 9");
  EXPECT_EQ(lines[10], "limit test: line 0");  // the other key
  EXPECT_EQ(lines[20], "limit test: the same text");
  EXPECT_EQ(lines[30], "log: skipped 990 lines like \"limit test: line {}\"");
  EXPECT_EQ(lines[31], "log: skipped 990 lines like \"limit test: line {}\" from \"peer b\"");
  EXPECT_EQ(lines[32], "log: skipped 990 lines like \"limit test: the same text\"");
  EXPECT_EQ(lines[33], "limit test: after a minute");
}

// A summary names its source by a cut of its text: a secret across the cut
// is masked first, so no part of it shows.
TEST(LogLimit, TheCutOfASummaryNeverHoldsPartOfASecret) {
  const std::string secret = "sk-limit-test-Zq8vN3kP0wR7tY2u";
  Secrets().Add(secret);
  ManualClock clock;
  SetLogClock(clock.fn());
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  const std::string text = std::string(150, '.') + secret + " was refused";
  for (int i = 0; i < 20; ++i) LogLine(text);
  for (int i = 0; i < 20; ++i) LogFrom(std::string(150, '/') + secret, "limit test: refused {}", i);
  clock.now += 60s;
  Log("limit test: after a minute");
  SetLogSink(nullptr);
  SetLogClock(nullptr);
  int summaries = 0;
  for (const auto& l : lines) {
    summaries += l.rfind("log: skipped 10 lines like ", 0) == 0;
    EXPECT_EQ(l.find(secret.substr(0, 8)), std::string::npos) << l;
  }
  EXPECT_EQ(summaries, 2) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace kit
