// Plan items on a real app.db: the time window compared as stored text, the
// unscheduled items, references attached in batches, unique references, and
// the cascade and rollback of a delete.
#include "app/store/plans.h"

#include <gtest/gtest.h>

#include "app/store/testutil_test.h"

namespace app::store {
namespace {

// Dereferences the parse result without a check, so it takes valid RFC 3339 literals only.
kit::Time T(const char* text) { return *kit::ParseRFC3339(text); }

class PlansTest : public AppStoreTest {
 protected:
  // The base set-up has to run first, because it provides the store_ that the repository is taken
  // from.
  void SetUp() override {
    AppStoreTest::SetUp();
    plans_ = store_->Plans();
  }
  // A null start or end becomes the zero time, so an item with two nulls is unscheduled. The
  // ASSERT leaves only this helper when it fails; the calling test goes on.
  void Item(const std::string& id, const char* start, const char* end, int updated = 0,
            const std::string& title = "t", const std::string& notes = "") {
    PlanItem it{.ID = id, .Title = title, .Notes = notes, .StartAt = start ? T(start) : kit::Time{},
                .EndAt = end ? T(end) : kit::Time{}, .Status = "todo", .CreatedAt = At(0), .UpdatedAt = At(updated)};
    ASSERT_TRUE(plans_->Create(ctx_, it));
  }
  // Hands back the status instead of asserting, so that tests can also look at the refusals. The
  // last argument sets CreatedAt, by which references are ordered.
  kit::Status Ref(const std::string& id, const std::string& item, const std::string& kind, const std::string& rid,
                  const std::string& aux = "", int at = 0) {
    // Filled by position: five neighbouring fields are strings, so a changed field order would
    // still compile and mix them up.
    return plans_->AddRef(ctx_, PlanItemRef{id, item, kind, rid, aux, At(at)});
  }
  std::vector<std::string> Window(const char* from, const char* to, bool unscheduled) {
    auto l = plans_->List(ctx_, PlanListFilter{from ? T(from) : kit::Time{}, to ? T(to) : kit::Time{}, unscheduled});
    EXPECT_TRUE(l) << l.error().message();
    std::vector<std::string> out;
    for (const auto& it : *l) out.push_back(it.ID);
    return out;
  }
  std::shared_ptr<PlanRepository> plans_;
};

TEST_F(PlansTest, AnEmptyDatabaseListsNothing) {
  EXPECT_TRUE(Window("2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z", true).empty());
  EXPECT_TRUE(plans_->ListAllRefs(ctx_)->empty());
  EXPECT_TRUE(plans_->Search(ctx_, "x", 0)->empty());
}

// A point is in the window when from <= start < to, so at_from is in and at_to is out. A range
// needs start < to and end > from, so ends_at_from, whose end equals the lower bound, is out.
TEST_F(PlansTest, TheWindowHoldsPointsFromItsStartAndRangesThatOverlapIt) {
  const char* from = "2024-05-01T09:00:00Z";
  const char* to = "2024-05-02T09:00:00Z";
  Item("at_from", from, nullptr);
  Item("at_to", to, nullptr);
  Item("ends_at_from", "2024-04-30T09:00:00Z", from);
  Item("spans", "2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z");
  Item("inside", "2024-05-01T12:00:00Z", "2024-05-01T13:00:00Z");
  Item("before", "2024-04-01T00:00:00Z", nullptr);
  // Created in the order u2, u1, so that the expected u1, u2 can only come from sorting by id.
  Item("u2", nullptr, nullptr);
  Item("u1", nullptr, nullptr);
  EXPECT_EQ(Window(from, to, false), (std::vector<std::string>{"spans", "at_from", "inside"}));
  EXPECT_EQ(Window(from, to, true), (std::vector<std::string>{"spans", "at_from", "inside", "u1", "u2"}));
  // Without bounds no scheduled item is listed at all; it does not mean an unlimited window.
  EXPECT_EQ(Window(nullptr, nullptr, true), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_TRUE(Window(nullptr, nullptr, false).empty());
  EXPECT_EQ(Window(from, nullptr, false), std::vector<std::string>{});  // one bound alone is no window
}

TEST_F(PlansTest, BoundsAndStartsCompareAsText) {
  // The two texts agree up to the seconds; there "." (0x2E) meets "Z" (0x5A) and is the smaller
  // byte.
  Item("frac", "2024-05-01T09:30:00.25Z", nullptr);
  Item("whole", "2024-05-01T09:30:00Z", nullptr);
  // "…00.25Z" sorts before "…00Z", so the fractional start comes first and
  // a bound at 09:30:00 lies after it.
  EXPECT_EQ(Window("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", false),
            (std::vector<std::string>{"frac", "whole"}));
  // In time frac starts a quarter of a second after the bound, yet the text order leaves it out.
  EXPECT_EQ(Window("2024-05-01T09:30:00Z", "2024-05-02T00:00:00Z", false), (std::vector<std::string>{"whole"}));
}

// A reference is unique by item, kind, id and aux together. r3 and r4 each differ from r2 in one
// of these and are stored; r6 differs only in its own id and time and is refused.
TEST_F(PlansTest, ReferencesAreUniquePerItemAndComeOldestFirst) {
  Item("a", nullptr, nullptr);
  Item("b", nullptr, nullptr);
  // Stored before r1 but created later, so the expected order r1, r2 shows that the creation time
  // decides.
  ASSERT_TRUE(Ref("r2", "a", "notebook_page", "p1", "nb1", 2));
  ASSERT_TRUE(Ref("r1", "a", "archive_entry", "e1", "", 1));
  ASSERT_TRUE(Ref("r3", "a", "notebook_page", "p1", "nb2", 2));  // another aux is another target
  ASSERT_TRUE(Ref("r4", "b", "notebook_page", "p1", "nb1", 0));  // another item
  ASSERT_TRUE(Ref("r5", "a", "lead_board", "old", "", 3));
  auto dup = Ref("r6", "a", "notebook_page", "p1", "nb1");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrPlanItemRefExists);
  auto missing = Ref("r7", "ghost", "plan_item", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrPlanItemNotFound);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM plan_item_refs WHERE plan_item_id = 'ghost'"), 0);

  auto a = plans_->Get(ctx_, "a");
  ASSERT_TRUE(a);
  std::vector<std::string> ids;
  for (const auto& r : a->Refs) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "r3", "r5"}));
  auto all = plans_->ListAllRefs(ctx_);
  ASSERT_EQ(all->size(), 5u);
  // r4 has the earliest time, At(0), and belongs to b: the full list is ordered by time and not
  // grouped by item.
  EXPECT_EQ((*all)[0].ID, "r4");

  auto other = plans_->DeleteRef(ctx_, "b", "r1");  // r1 belongs to a
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), ErrPlanItemRefNotFound);
  ASSERT_TRUE(plans_->DeleteRef(ctx_, "a", "r1"));
  EXPECT_EQ(plans_->Get(ctx_, "a")->Refs.size(), 3u);
  EXPECT_TRUE(plans_->Get(ctx_, "b")->Refs.size() == 1);
}

TEST_F(PlansTest, DeleteTakesTheReferencesAndRollsBackOnFailure) {
  Item("a", nullptr, nullptr);
  ASSERT_TRUE(Ref("r1", "a", "plan_item", "x"));
  auto ghost = plans_->Delete(ctx_, "ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error(), ErrPlanItemNotFound);
  // The trigger stops only the delete of the plan_items row. The reference must still be there
  // afterwards, so the count of 1 shows that the transaction undid or never kept its removal.
  raw_.Exec("CREATE TRIGGER fail_plan BEFORE DELETE ON plan_items BEGIN SELECT RAISE(ABORT, 'stuck'); END");
  auto st = plans_->Delete(ctx_, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "delete plan item a: stuck");
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM plan_item_refs"), 1);
  raw_.Exec("DROP TRIGGER fail_plan");
  ASSERT_TRUE(plans_->Delete(ctx_, "a"));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM plan_item_refs"), 0);
  EXPECT_FALSE(plans_->Get(ctx_, "a"));
}

TEST_F(PlansTest, UpdateWritesTheItemAndKeepsItsCreation) {
  Item("a", "2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z");
  // StartAt and EndAt are left zero to show that an update overwrites the stored times instead of
  // merging. CreatedAt is set to At(99) to show that it is ignored.
  PlanItem upd{.ID = "a", .Title = "new", .Notes = "n", .AllDay = true, .Status = "done", .CreatedAt = At(99),
               .UpdatedAt = At(5)};
  ASSERT_TRUE(plans_->Update(ctx_, upd));
  auto g = plans_->Get(ctx_, "a");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Title, "new");
  EXPECT_TRUE(g->AllDay);
  EXPECT_TRUE(g->StartAt.IsZero());  // the zero start is stored as "" again
  // A bare "|" proves two empty texts: with a NULL on either side SQLite's || would give NULL.
  EXPECT_EQ(raw_.Text("SELECT start_at || '|' || end_at FROM plan_items"), "|");
  EXPECT_EQ(g->CreatedAt, At(0));
  EXPECT_TRUE(g->Refs.empty());
  upd.ID = "ghost";
  auto st = plans_->Update(ctx_, upd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrPlanItemNotFound);
  auto miss = plans_->Get(ctx_, "ghost");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), ErrPlanItemNotFound);
}

// The cases come in pairs that a LIKE wildcard would confuse. An unescaped "50%" would also find
// "500 done", and an unescaped "a_c" would also find "abc". The rising update times fix the
// expected order.
TEST_F(PlansTest, SearchMatchesLiterallyNewestFirst) {
  Item("pct", nullptr, nullptr, 1, "50% done");
  Item("five", nullptr, nullptr, 2, "500 done");
  Item("us", nullptr, nullptr, 3, "x", "a_c in the notes");
  Item("abc", nullptr, nullptr, 4, "abc");
  Item("bs", nullptr, nullptr, 5, "C:\\temp");
  struct Case {
    std::string q;
    std::vector<std::string> want;
  };
  // " DONE " is trimmed and matched without regard to case; five (updated at 2) comes before pct
  // (updated at 1).
  for (const auto& c : std::vector<Case>{
           {"50%", {"pct"}}, {"a_c", {"us"}}, {"\\", {"bs"}}, {" DONE ", {"five", "pct"}}}) {
    auto got = plans_->Search(ctx_, c.q, 0);
    ASSERT_TRUE(got);
    std::vector<std::string> ids;
    for (const auto& it : *got) ids.push_back(it.ID);
    EXPECT_EQ(ids, c.want) << c.q;
  }
  // More items than the 80 that a limit of -1 gives back, so the count below measures the limit
  // and not the data.
  for (int i = 0; i < 85; ++i) Item(fmt::format("m{:02}", i), nullptr, nullptr, 10, "many");
  EXPECT_EQ(plans_->Search(ctx_, "many", -1)->size(), 80u);
  // Has to stay behind the other searches, since a statement on the closed store would fail.
  ASSERT_TRUE(store_->Close());
  auto blank = plans_->Search(ctx_, "  ", 5);  // no statement: the store is closed
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

TEST_F(PlansTest, ReferencesOfLongListsComeBackGroupedAcrossBatches) {
  // One transaction around the 3615 inserts (1205 items, 2410 references) spares a commit for each
  // row.
  auto tx = raw_.Conn().Begin(ctx_);
  ASSERT_TRUE(tx);
  for (int i = 0; i < 1205; ++i) {
    std::string id = fmt::format("i{:04}", i);
    // There is no column list, so the nine values must follow the table's column order, and a new
    // column breaks the statement. The empty start makes every item unscheduled.
    ASSERT_TRUE(tx->Exec(ctx_,
                         "INSERT INTO plan_items VALUES (?, 't', '', '', '', 0, 'todo', '2024-01-01T00:00:00Z', "
                         "'2024-01-01T00:00:00Z')",
                         {id}));
    // j = 0 gets second 2 and j = 1 gets second 1, so the reference inserted last is the older one
    // and neither insertion nor id order can pass for time order.
    for (int j = 0; j < 2; ++j) {
      ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO plan_item_refs VALUES (?, ?, 'plan_item', ?, '', ?)",
                           {fmt::format("{}-{}", id, j), id, fmt::format("x{}", j),
                            fmt::format("2024-01-01T00:00:0{}Z", 2 - j)}));
    }
  }
  ASSERT_TRUE(tx->Commit());
  auto l = plans_->List(ctx_, PlanListFilter{.IncludeUnscheduled = true});
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->size(), 1205u);
  for (const auto& it : *l) {
    ASSERT_EQ(it.Refs.size(), 2u) << it.ID;
    EXPECT_EQ(it.Refs[0].ID, it.ID + "-1");  // the older one first
    EXPECT_EQ(it.Refs[1].PlanItemID, it.ID);
  }
}

// r1 is rewritten. r2 would become the triple that i2 already holds as r3, so r2 goes and r3
// stays. r4 has another id and r5 another kind, so both keep "old".
TEST_F(PlansTest, RetargetRefsFollowsAPageAndDropsWhatWouldRepeat) {
  Item("i1", nullptr, nullptr);
  Item("i2", nullptr, nullptr);
  ASSERT_TRUE(Ref("r1", "i1", "notebook_page", "p", "old", 1));
  ASSERT_TRUE(Ref("r2", "i2", "notebook_page", "p", "old", 2));
  ASSERT_TRUE(Ref("r3", "i2", "notebook_page", "p", "new", 3));
  ASSERT_TRUE(Ref("r4", "i1", "notebook_page", "q", "old", 4));
  ASSERT_TRUE(Ref("r5", "i1", "archive_entry", "p", "old", 5));
  ASSERT_TRUE(plans_->RetargetRefs(ctx_, "notebook_page", "p", "old", "new"));
  auto refs = plans_->ListAllRefs(ctx_);
  ASSERT_TRUE(refs);
  std::vector<std::string> got;
  for (const auto& r : *refs) got.push_back(r.ID + ":" + r.RefAux);
  EXPECT_EQ(got, (std::vector<std::string>{"r1:new", "r3:new", "r4:old", "r5:old"}));
  EXPECT_EQ((*refs)[0].CreatedAt, At(1));
}

}  // namespace
}  // namespace app::store
