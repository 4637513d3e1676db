// The plan service over a real app.db: the item rules, the list window, the
// search hits, the references and what each operation publishes.
#include "app/plan/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/store/store.h"
#include "testing/fixtures/tempdir.h"

namespace app::plan {
namespace {

// Runs the plan service against a real sqlite store in a temp folder, with a live subscription
// opened before each test body. Tests create items through the service, then compare results,
// error messages and the queued changes. Reading the changes empties the queue, so a test that has
// set up its items may drain it first and later see only what the tested calls published. Tables
// of cases run in order against one store, so later cases see what earlier ones left.
kit::Time T(const char* text) { return *kit::ParseRFC3339(text); }

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each test gets its own fixture object, and with it a fresh folder, store, service and queue.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open("sqlite", dir_.Path("app.db"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    svc_ = *Service::New(store_->Plans());
    // Subscribes before the test body runs, so the queue also holds the changes made by a test's
    // own setup.
    std::tie(live_, cancel_) = svc_->Subscribe();
  }
  void TearDown() override {
    // Ends the subscription before the store is closed.
    cancel_();
    (void)store_->Close();
  }
  // Takes changes until the queue is empty, without waiting. A second call returns only what was
  // published since the first.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    while (auto c = live_->TryReceive()) out.push_back(kit::ChangeJSON(*c));
    return out;
  }
  // Null times leave the item unscheduled. Each successful call also queues a "created" change,
  // which tests that compare changes must drain or count. A failure is recorded and gives an empty
  // item, so the test goes on.
  PlanItem Make(const std::string& title, const char* start = nullptr, const char* end = nullptr,
                const std::string& notes = "") {
    auto it = svc_->Create(ctx_, ItemInput{.Title = title, .Notes = notes, .Start = start ? T(start) : kit::Time{},
                                            .End = end ? T(end) : kit::Time{}});
    EXPECT_TRUE(it) << it.error().message();
    return it ? *it : PlanItem{};
  }

  // Declared first and so destroyed last, after the store and the service that work on the file
  // inside it.
  testing::fixtures::TempDir dir_{"plan"};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<kit::ChangeQueue> live_;
  kit::ChangeHub::Cancel cancel_;
  kit::Context ctx_ = kit::Context::Background();
};

TEST(PlanNew, NeedsARepository) {
  EXPECT_EQ(Service::New(nullptr).error().message(), "plan repository is required");
}

// The limits are tried at both edges: 80 three-byte characters pass and 81 fail, which shows that
// characters are counted. The 2001 bytes of 0xFF are not valid UTF-8, and each still counts as one
// character. The title of a plain and an ideographic space trims to nothing.
TEST_F(PlanTest, ItemRules) {
  struct Case {
    ItemInput in;
    std::string err;
  };
  const kit::Time s = T("2024-05-01T10:00:00Z");
  const Case cases[] = {
      {{.Title = Repeat("计", 80), .Notes = Repeat("n", 2000)}, ""},
      {{.Title = Repeat("计", 81)}, "title must be at most 80 characters"},
      {{.Title = "t", .Notes = Repeat("\xff", 2001)}, "notes must be at most 2000 characters"},
      {{.Title = " \u3000"}, "title is required"},
      {{.Title = "t", .Status = " \t"}, ""},
      {{.Title = "t", .Status = " doing "}, ""},
      {{.Title = "t", .Status = " Done"}, "unsupported status \" Done\""},
      {{.Title = "t", .Start = s}, ""},
      {{.Title = "t", .Start = s, .End = s}, ""},
      {{.Title = "t", .Start = s, .End = s.Add(std::chrono::seconds(-1))}, "end_at must be on or after start_at"},
      {{.Title = "t", .End = s}, "start_at is required when end_at is set"},
  };
  for (const auto& c : cases) {
    auto r = svc_->Create(ctx_, c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.in.Title << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.in.Title;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // Five of the cases expect no error, so five changes show that the refused ones published
  // nothing.
  EXPECT_EQ(Changes().size(), 5u);
}

TEST_F(PlanTest, CreateTrimsAndStoresUTC) {
  // The +08:00 times must come back in UTC: 18:00 becomes 10:00 and 19:30 becomes 11:30. The blank
  // status falls back to "open".
  auto it = svc_->Create(ctx_, ItemInput{.Title = " 周会 ", .Notes = " n ",
                                         .Start = T("2024-05-01T18:00:00+08:00"),
                                         .End = T("2024-05-01T19:30:00+08:00"), .AllDay = true, .Status = " "});
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Title, "周会");
  EXPECT_EQ(it->Notes, "n");
  EXPECT_EQ(it->Status, "open");
  EXPECT_TRUE(it->AllDay);
  EXPECT_EQ(kit::FormatStored(it->StartAt), "2024-05-01T10:00:00Z");
  // FormatStored alone might hide a kept offset, so the field is checked too.
  EXPECT_EQ(it->StartAt.offset_sec, 0);
  // The padded id checks that Get trims before it looks up.
  auto stored = svc_->Get(ctx_, " " + it->ID + " ");
  ASSERT_TRUE(stored);
  EXPECT_EQ(kit::FormatRFC3339(stored->EndAt), "2024-05-01T11:30:00Z");
  EXPECT_TRUE(stored->Refs.empty());
  EXPECT_EQ(Changes(), (std::vector<std::string>{R"({"type":"created","item_id":")" + it->ID + R"("})"}));
  EXPECT_EQ(svc_->Get(ctx_, " ").error().message(), "plan item id is required");
  EXPECT_TRUE(svc_->Get(ctx_, "nope").error() == store::ErrPlanItemNotFound);
}

TEST_F(PlanTest, Window) {
  // One item inside the May window, one after it and one without a start, so each filter shows
  // which of them it lets through.
  Make("in", "2024-05-02T00:00:00Z");
  Make("later", "2024-07-01T00:00:00Z");
  Make("loose");
  const kit::Time from = T("2024-05-01T00:00:00Z"), to = T("2024-06-01T00:00:00Z");
  struct Case {
    PlanListFilter f;
    std::string err;
    std::vector<std::string> titles;
  } cases[] = {
      {{.From = from}, "from and to are both required", {}},
      {{.To = to}, "from and to are both required", {}},
      {{.From = from, .To = from}, "to must be after from", {}},
      {{.From = to, .To = from}, "to must be after from", {}},
      {{}, "from and to are required", {}},
      {{.IncludeUnscheduled = true}, "", {"loose"}},
      {{.From = from, .To = to}, "", {"in"}},
      {{.From = from, .To = to, .IncludeUnscheduled = true}, "", {"in", "loose"}},
  };
  for (const auto& c : cases) {
    auto r = svc_->List(ctx_, c.f);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r);
    std::vector<std::string> titles;
    // Titles are compared in the order returned, so the last case also expects the scheduled item
    // before the loose one.
    for (const auto& it : *r) titles.push_back(it.Title);
    EXPECT_EQ(titles, c.titles);
  }
}

TEST_F(PlanTest, UpdateAndDelete) {
  PlanItem it = Make("a");
  ASSERT_TRUE(svc_->AddRef(ctx_, it.ID, RefInput{"archive_entry", "e1", ""}));
  // Drops the "created" change, so that the final comparison starts from the update.
  Changes();
  // Sends no version, and the update is accepted. The reference added above must survive although
  // the input carries none.
  auto up = svc_->Update(ctx_, it.ID, ItemInput{.Title = "b", .Status = "done"});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->CreatedAt, it.CreatedAt);
  // Not a strict comparison, so equal stamps pass as well.
  EXPECT_GE(up->UpdatedAt, it.UpdatedAt);
  ASSERT_EQ(up->Refs.size(), 1u);
  EXPECT_EQ(up->Refs[0].RefID, "e1");
  EXPECT_TRUE(svc_->Update(ctx_, "nope", ItemInput{.Title = "x"}).error() == store::ErrPlanItemNotFound);
  // The input replaces the whole content, so a missing title is an error and does not keep the old
  // one.
  EXPECT_EQ(svc_->Update(ctx_, it.ID, ItemInput{}).error().message(), "title is required");
  ASSERT_TRUE(svc_->Delete(ctx_, " " + it.ID));
  EXPECT_TRUE(svc_->Delete(ctx_, it.ID).error() == store::ErrPlanItemNotFound);
  EXPECT_EQ(svc_->Delete(ctx_, "").error().message(), "plan item id is required");
  // The failed updates and deletes in between must leave no trace here.
  EXPECT_EQ(Changes(), (std::vector<std::string>{R"({"type":"updated","item_id":")" + it.ID + R"("})",
                                                 R"({"type":"deleted","item_id":")" + it.ID + R"("})"}));
}

// Order matters in this table: the first case stores the only reference, trimmed, and the sixth
// repeats it without blanks to meet the duplicate error. That error therefore also proves the
// trimmed values were stored.
TEST_F(PlanTest, References) {
  PlanItem it = Make("a");
  Changes();
  struct Case {
    std::string item;
    RefInput in;
    std::string err;
  } cases[] = {
      {it.ID, {" notebook_page ", " p1 ", " nb "}, ""},
      {it.ID, {"Notebook_page", "p1", ""}, "unsupported ref_kind \"Notebook_page\""},
      {it.ID, {"plan_item", "p1", ""}, "unsupported ref_kind \"plan_item\""},
      {it.ID, {"lead_board", " ", ""}, "ref_id is required"},
      {" ", {"lead_board", "b", ""}, "plan item id is required"},
      {it.ID, {"notebook_page", "p1", "nb"}, "plan item ref already exists"},
      {"nope", {"lead_board", "b", ""}, "plan item not found"},
  };
  for (const auto& c : cases) {
    auto r = svc_->AddRef(ctx_, c.item, c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->Refs.size(), 1u);
      EXPECT_EQ(r->Refs[0].RefKind, "notebook_page");
      EXPECT_EQ(r->Refs[0].RefID, "p1");
      EXPECT_EQ(r->Refs[0].RefAux, "nb");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // Checks the error value itself, where the table compared only its message.
  EXPECT_TRUE(svc_->AddRef(ctx_, it.ID, {"notebook_page", "p1", "nb"}).error() == store::ErrPlanItemRefExists);
  auto refs = svc_->ListAllRefs(ctx_);
  ASSERT_TRUE(refs && refs->size() == 1);
  EXPECT_EQ(svc_->DeleteRef(ctx_, it.ID, " ").error().message(), "ref id is required");
  EXPECT_TRUE(svc_->DeleteRef(ctx_, it.ID, "nope").error() == store::ErrPlanItemRefNotFound);
  // Deletes by the reference's own id, taken from the list, not by the "p1" it points to.
  auto after = svc_->DeleteRef(ctx_, it.ID, (*refs)[0].ID);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Refs.empty());
  EXPECT_TRUE(svc_->ListAllRefs(ctx_)->empty());
  // Nothing since the drain after Make: adding and deleting references stays silent.
  EXPECT_TRUE(Changes().empty());
}

TEST_F(PlanTest, Search) {
  EXPECT_EQ(svc_->Search(ctx_, " ", 0).error().message(), "search query is required");
  Make("weekly", nullptr, nullptr, "talk about the Budget");
  // The lower-case query finds "Budget" in the notes, and the snippet keeps the stored spelling
  // inside the marks.
  auto hits = svc_->Search(ctx_, "budget", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Fields, (std::vector<std::string>{"notes"}));
  EXPECT_EQ((*hits)[0].Snippet, "talk about the 「Budget」");
  EXPECT_TRUE((*hits)[0].Item.Notes.empty());
  // With the first item this makes 86 matches, so a limit of 0 must cut the result to 80.
  for (int i = 0; i < 85; ++i) Make("budget " + std::to_string(i));
  EXPECT_EQ(svc_->Search(ctx_, "budget", 0)->size(), 80u);
  EXPECT_EQ(svc_->Search(ctx_, "budget", 3)->size(), 3u);
}

// Moves the reference's aux from "old" to "new" and reads the item back to see that the stored row
// changed.
TEST_F(PlanTest, RetargetRefsFollowsAMovedPage) {
  PlanItem it = Make("a");
  ASSERT_TRUE(svc_->AddRef(ctx_, it.ID, {"notebook_page", "p", "old"}));
  ASSERT_TRUE(svc_->RetargetRefs(ctx_, "notebook_page", "p", "old", "new"));
  auto got = svc_->Get(ctx_, it.ID);
  ASSERT_TRUE(got && got->Refs.size() == 1);
  EXPECT_EQ(got->Refs[0].RefAux, "new");
  EXPECT_TRUE(Changes().size() == 1);  // the create only
}

}  // namespace
}  // namespace app::plan
