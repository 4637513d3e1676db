// Briefings on a real app.db: one per day, the upsert that keeps id and
// creation time, item order, and writes that leave nothing behind on
// failure.
#include "app/store/briefing.h"

#include <gtest/gtest.h>

#include "app/store/testutil_test.h"

namespace app::store {
namespace {

// Drives the briefing repository over a real database and checks it from two sides: through its
// own reads, and through raw SQL that sees rows the repository would not report. The fixture takes
// br_ from the store its base class provides, Make builds the input and ItemIDs reduces a read
// briefing to its item order. Tests of refused writes count rows afterwards, because an error
// alone does not show that earlier inserts were undone.
class BriefingTest : public AppStoreTest {
 protected:
  void SetUp() override {
    // The base set-up must come first, since the next line already uses store_.
    AppStoreTest::SetUp();
    br_ = store_->Briefings();
  }
  // One offset fills the three briefing times and the item times, so a test that needs them to
  // differ overwrites the field afterwards.
  static Briefing Make(const std::string& id, const std::string& day, int at,
                       std::vector<std::pair<std::string, int64_t>> items = {}) {
    Briefing b{.ID = id, .Day = day, .GeneratedAt = At(at), .CreatedAt = At(at), .UpdatedAt = At(at)};
    for (auto& [iid, sort] : items) {
      // The wrong owner id is deliberate input: reading back the briefing's own id shows that the
      // repository sets the owner itself.
      b.Items.push_back(BriefingItem{.ID = iid, .BriefingID = "ignored", .Body = "line " + iid, .SortOrder = sort,
                                     .CreatedAt = At(at)});
    }
    return b;
  }
  static std::vector<std::string> ItemIDs(const Briefing& b) {
    std::vector<std::string> out;
    for (const auto& it : b.Items) out.push_back(it.ID);
    return out;
  }
  std::shared_ptr<BriefingRepository> br_;
};

TEST_F(BriefingTest, AnEmptyStoreHasNoBriefing) {
  for (const auto& r : {br_->Latest(ctx_), br_->GetByDay(ctx_, "2025-03-07")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrBriefingNotFound);
  }
  // No days is a successful empty list, while the single reads above report not found.
  EXPECT_TRUE(br_->ListDays(ctx_)->empty());
  auto d = br_->DeleteByDay(ctx_, "2025-03-07");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), ErrBriefingNotFound);
}

TEST_F(BriefingTest, CreateStoresOneBriefingPerDayWithOrderedItems) {
  // The items go in out of order: b has sort 0, and a and z tie at 1, so the id decides and the
  // read gives b, a, z.
  ASSERT_TRUE(br_->Create(ctx_, Make("b1", "2025-03-07", 1, {{"z", 1}, {"b", 0}, {"a", 1}})));
  auto g = br_->GetByDay(ctx_, "2025-03-07");
  ASSERT_TRUE(g);
  EXPECT_EQ(ItemIDs(*g), (std::vector<std::string>{"b", "a", "z"}));
  EXPECT_EQ(g->Items[0].BriefingID, "b1");
  EXPECT_EQ(g->GeneratedAt, At(1));

  // Both the briefing id and the item id are unused, so only the day can be what is refused.
  auto dup = br_->Create(ctx_, Make("b2", "2025-03-07", 2, {{"n", 0}}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrBriefingExists);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM briefing_items WHERE id = 'n'"), 0);
  // Day texts are compared exactly.
  ASSERT_TRUE(br_->Create(ctx_, Make("b3", "2025-3-7", 2)));

  // A taken item id fails the whole briefing.
  auto bad = br_->Create(ctx_, Make("b4", "2025-03-08", 2, {{"fresh", 0}, {"a", 1}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("create briefing item a: ")) << bad.error().message();
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM briefings WHERE id = 'b4'"), 0);
  // This item stands before the taken one in the list, so its absence shows that the insert ahead
  // of the failure was undone.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM briefing_items WHERE id = 'fresh'"), 0);
}

TEST_F(BriefingTest, ReplaceKeepsTheStoredIDAndCreationTime) {
  ASSERT_TRUE(br_->Replace(ctx_, Make("first", "2025-03-07", 1, {{"a", 0}})));
  auto g = br_->GetByDay(ctx_, "2025-03-07");
  EXPECT_EQ(g->ID, "first");
  EXPECT_EQ(g->CreatedAt, At(1));

  Briefing again = Make("second", "2025-03-07", 5, {{"x", 0}, {"y", 1}});
  // A creation time unlike the stored one, so that reading At(1) below can only mean the stored
  // value was kept.
  again.CreatedAt = At(99);
  ASSERT_TRUE(br_->Replace(ctx_, again));
  g = br_->GetByDay(ctx_, "2025-03-07");
  EXPECT_EQ(g->ID, "first");
  EXPECT_EQ(g->CreatedAt, At(1));
  EXPECT_EQ(g->GeneratedAt, At(5));
  EXPECT_EQ(g->UpdatedAt, At(5));
  EXPECT_EQ(ItemIDs(*g), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(g->Items[0].BriefingID, "first");
  // Only x and y are left; item a of the first version is gone from the table, not just from the
  // read.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM briefing_items"), 2);

  // A failing item insert leaves the day as it was.
  auto bad = br_->Replace(ctx_, Make("third", "2025-03-07", 6, {{"p", 0}, {"p", 1}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("insert briefing item p: "));
  g = br_->GetByDay(ctx_, "2025-03-07");
  // Items and times are both those of the second version, so the item swap and the briefing update
  // succeed or fail together.
  EXPECT_EQ(ItemIDs(*g), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(g->GeneratedAt, At(5));

  // An empty item list clears the items but keeps the day's briefing.
  ASSERT_TRUE(br_->Replace(ctx_, Make("fourth", "2025-03-07", 7)));
  g = br_->GetByDay(ctx_, "2025-03-07");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->Items.empty());
}

TEST_F(BriefingTest, LatestAndDaysFollowTheDayText) {
  // The times run against the days: the newest day has the earliest time, and the oldest day the
  // latest.
  ASSERT_TRUE(br_->Create(ctx_, Make("old", "2025-03-09", 1)));
  ASSERT_TRUE(br_->Create(ctx_, Make("new", "2025-03-10", 0)));
  ASSERT_TRUE(br_->Create(ctx_, Make("mid", "2025-01-20", 9)));
  EXPECT_EQ(br_->Latest(ctx_)->ID, "new");  // whatever its times
  EXPECT_EQ(*br_->ListDays(ctx_), (std::vector<std::string>{"2025-03-10", "2025-03-09", "2025-01-20"}));
  ASSERT_TRUE(br_->DeleteByDay(ctx_, "2025-03-10"));
  EXPECT_EQ(br_->Latest(ctx_)->ID, "old");
}

TEST_F(BriefingTest, DeleteTakesTheItemsOrNothing) {
  ASSERT_TRUE(br_->Create(ctx_, Make("b", "2025-03-07", 1, {{"a", 0}})));
  // The trigger blocks the briefing row and not its items, so an item delete done in the same call
  // has to be rolled back.
  raw_.Exec("CREATE TRIGGER fail_brief BEFORE DELETE ON briefings BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto st = br_->DeleteByDay(ctx_, "2025-03-07");
  ASSERT_FALSE(st);
  // The message carries the stored id, although the caller gave only the day.
  EXPECT_EQ(st.error().message(), "delete briefing b: kept");
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM briefing_items"), 1);
  raw_.Exec("DROP TRIGGER fail_brief");
  ASSERT_TRUE(br_->DeleteByDay(ctx_, "2025-03-07"));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM briefing_items"), 0);
}

TEST_F(BriefingTest, TimesWithAnOffsetReadBackInUTC) {
  Briefing b = Make("b", "2025-03-07", 0);
  b.GeneratedAt = *kit::ParseRFC3339("2025-03-07T16:15:30.5+08:00");
  b.CreatedAt = kit::Time{};
  ASSERT_TRUE(br_->Create(ctx_, b));
  // 16:15:30.5 at +08:00 is 08:15:30.5 in UTC, and the zero time is written out as year 1, not as
  // an empty text.
  EXPECT_EQ(raw_.Text("SELECT generated_at || '|' || created_at FROM briefings"),
            "2025-03-07T08:15:30.5Z|0001-01-01T00:00:00Z");
  auto g = br_->GetByDay(ctx_, "2025-03-07");
  // The two values carry different offsets, so this equality is about the instant; the next line
  // checks the offset.
  EXPECT_EQ(g->GeneratedAt, b.GeneratedAt);
  EXPECT_EQ(g->GeneratedAt.offset_sec, 0);
  EXPECT_TRUE(g->CreatedAt.IsZero());
}

}  // namespace
}  // namespace app::store
