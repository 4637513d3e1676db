/*
 * Exercises the briefing service from day parsing up to saving, reading and deleting. The day and
 * constructor tests need no storage; the others share a fixture that opens a SQLite store in a
 * temporary directory and builds the service on it. Those tests go through the service alone, so
 * the expected values have passed through the store and back. Failures are compared by message
 * start where a cause follows, and by error value for a missing briefing.
 */
#include "app/briefing/service.h"

#include <gtest/gtest.h>

#include "app/store/store.h"
#include "testing/fixtures/tempdir.h"

namespace app::briefing {
namespace {

// GoogleTest builds a new fixture object per test, so one test's briefings are not visible to the
// next.
class BriefingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open("sqlite", dir_.Path("app.db"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    // No clock is given, so these tests run on real time and compare stamps with each other
    // instead of with fixed values.
    svc_ = *Service::New(store_->Briefings());
  }
  void TearDown() override { (void)store_->Close(); }

  // Declared first and so destroyed last, after the store and the service that use files in it.
  testing::fixtures::TempDir dir_{"briefing"};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Service> svc_;
  kit::Context ctx_ = kit::Context::Background();
};

TEST(BriefingDayTest, Days) {
  struct Case {
    const char* in;
    const char* want;  // the day, or "!" and the start of the message
  };
  // The first row ends in an ideographic space, so trimming must cover more than ASCII blanks. The
  // leap rows cover the three branches: 2024 by 4, 1900 refused by 100, 2000 accepted by 400.
  const Case cases[] = {
      {" 2025-03-07\u3000", "2025-03-07"},
      {"2024-02-29", "2024-02-29"},
      {"2000-02-29", "2000-02-29"},
      {"", "!day is required"},
      {" \t", "!day is required"},
      {"2025-3-7", "!invalid day \"2025-3-7\": "},
      {"2023-02-29", "!invalid day \"2023-02-29\": "},
      {"1900-02-29", "!invalid day \"1900-02-29\": "},
      {"2025-02-30", "!invalid day \"2025-02-30\": "},
      {"2025-13-01", "!invalid day \"2025-13-01\": "},
      {"2025-00-10", "!invalid day \"2025-00-10\": "},
      {"2025-04-31", "!invalid day \"2025-04-31\": "},
      {"25-03-07", "!invalid day \"25-03-07\": "},
      {"2025/03/07", "!invalid day \"2025/03/07\": "},
      {"2025-03-07T00:00:00Z", "!invalid day \"2025-03-07T00:00:00Z\": "},
      {"２０２５-03-07", "!invalid day \"２０２５-03-07\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = normalizeDay(c.in);
    std::string want = c.want;
    // The marker is cut off with substr(1) before comparing; only the start is matched, so the
    // wording of the cause stays free.
    if (want.starts_with("!")) {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().message().starts_with(want.substr(1))) << d.error().message();
      // A want ending in ": " expects a wrapped cause, and exactly one. "day is required" stands
      // alone and skips this check.
      if (want.ends_with(": ")) {
        EXPECT_EQ(d.error().causes().size(), 1u);
      }
    } else {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(*d, want);
    }
  }
}

TEST(BriefingNewTest, RefusesAMissingRepository) {
  EXPECT_EQ(Service::New(nullptr).error().message(), "briefing repository is required");
}

TEST_F(BriefingTest, SaveTrimsAndNumbersFromOne) {
  auto b = svc_->Save(ctx_, SaveInput{"  2025-03-07 ", {{"  hello  "}, {"second"}}});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Day, "2025-03-07");
  ASSERT_EQ(b->Items.size(), 2u);
  EXPECT_EQ(b->Items[0].Body, "hello");
  EXPECT_EQ(b->Items[0].SortOrder, 1);
  EXPECT_EQ(b->Items[1].SortOrder, 2);
  // Exact equality works because Save reads the clock once; it also shows the stamps come back
  // from the store equal to each other.
  EXPECT_EQ(b->GeneratedAt, b->CreatedAt);
  EXPECT_EQ(b->UpdatedAt, b->CreatedAt);
  EXPECT_EQ(b->Items[0].CreatedAt, b->CreatedAt);
}

TEST_F(BriefingTest, SaveChecksTheDayThenTheItems) {
  struct Case {
    SaveInput in;
    std::string want;
  };
  const std::string long_body(2001 * 3, 'x');
  // The character takes three bytes in UTF-8, so 2000 of them make 6000 bytes and only a rune
  // count lets them through.
  std::string chinese_2000, chinese_2001;
  for (int i = 0; i < 2000; ++i) chinese_2000 += "简";
  chinese_2001 = chinese_2000 + "简";
  // The first row has both a bad day and no items, and wants the day's message, which pins the
  // order of the checks. The third has a no-break space as its body, at zero-based index 1.
  const Case cases[] = {
      {{"2025-3-7", {}}, "invalid day \"2025-3-7\": "},
      {{"2025-03-07", {}}, "at least one briefing item is required"},
      {{"2025-03-07", {{"a"}, {" \u00a0 "}, {"c"}}}, "briefing item 1 body is required"},
      {{"2025-03-07", {{chinese_2001}}}, "briefing item 0 body must be <= 2000 runes"},
  };
  for (const auto& c : cases) {
    auto b = svc_->Save(ctx_, c.in);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().message().starts_with(c.want)) << b.error().message();
  }
  // None of the refused saves may have left a briefing behind.
  EXPECT_TRUE(svc_->ListDays(ctx_)->empty());
  // Exactly at the limit is accepted; one character more was refused above.
  auto ok = svc_->Save(ctx_, SaveInput{"2025-03-07", {{chinese_2000}}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Items[0].Body.size(), 6000u);
}

// The briefing keeps its identity across saves while its items are made anew: two items shrink to
// one, numbered from 1 again with a new ID.
TEST_F(BriefingTest, ASecondSaveReplacesTheItemsAndKeepsTheBriefing) {
  auto first = *svc_->Save(ctx_, SaveInput{"2025-03-07", {{"a"}, {"b"}}});
  auto second = svc_->Save(ctx_, SaveInput{"2025-03-07", {{"c"}}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first.ID);
  EXPECT_EQ(second->CreatedAt, first.CreatedAt);
  EXPECT_GT(second->GeneratedAt, first.GeneratedAt);
  EXPECT_EQ(second->UpdatedAt, second->GeneratedAt);
  ASSERT_EQ(second->Items.size(), 1u);
  EXPECT_EQ(second->Items[0].Body, "c");
  EXPECT_EQ(second->Items[0].SortOrder, 1);
  EXPECT_NE(second->Items[0].ID, first.Items[0].ID);
}

TEST_F(BriefingTest, GetListAndDelete) {
  // On an empty store a blank day reaches Latest, which reports the same error as a missing day.
  EXPECT_EQ(svc_->Get(ctx_, " ").error(), ErrBriefingNotFound);
  EXPECT_TRUE(svc_->ListDays(ctx_)->empty());
  ASSERT_TRUE(svc_->Save(ctx_, SaveInput{"2025-03-07", {{"old"}}}));
  ASSERT_TRUE(svc_->Save(ctx_, SaveInput{"2025-03-09", {{"new"}}}));
  EXPECT_EQ(svc_->Get(ctx_, "\t")->Day, "2025-03-09");
  EXPECT_EQ(svc_->Latest(ctx_)->Day, "2025-03-09");
  EXPECT_EQ(svc_->Get(ctx_, " 2025-03-07 ")->Items[0].Body, "old");
  EXPECT_EQ(svc_->GetByDay(ctx_, "2025-03-08").error(), ErrBriefingNotFound);
  EXPECT_EQ(*svc_->ListDays(ctx_), (std::vector<std::string>{"2025-03-09", "2025-03-07"}));
  // Blank is refused for deletion although Get accepts it.
  EXPECT_EQ(svc_->DeleteByDay(ctx_, " ").error().message(), "day is required");
  EXPECT_EQ(svc_->DeleteByDay(ctx_, "2025-03-08").error(), ErrBriefingNotFound);
  ASSERT_TRUE(svc_->DeleteByDay(ctx_, "2025-03-09"));
  // With the 9th gone, the newest briefing falls back to the 7th.
  EXPECT_EQ(svc_->Get(ctx_, "")->Day, "2025-03-07");
  // A new save after a delete makes a new briefing.
  auto again = svc_->Save(ctx_, SaveInput{"2025-03-09", {{"x"}}});
  ASSERT_TRUE(again);
}

}  // namespace
}  // namespace app::briefing
