/*
 * Exercises the column and card operations through the service and checks three results: the
 * returned record, the stored order and the published changes. Order() renders a column as titles
 * with their sort indexes, a plus marking a done card, so "A0 C+1" is undone A followed by done C.
 * A bare Changes() call discards events from the setup, so that the next comparison sees just
 * those of the call under test. Table-driven tests build a fresh board for each case, which keeps
 * the cases independent.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/kanban/service.h"
#include "app/kanban/testutil_test.h"

namespace app::kanban {
namespace {

TEST_F(KanbanTest, CreateColumnPlacement) {
  struct Case {
    const char* name;
    bool empty_board;
    ColumnInput in;
    double want_x, want_y, want_width;
    int64_t want_sort;
  };
  // The input fields run title, colour, x, y, width, height, show numbers. The default columns
  // hold sort indexes 0 to 2, hence 3 for a new one. The last two cases show that one nonzero
  // coordinate turns automatic placement off, and that a width of -5 is kept because only zero is
  // replaced.
  const Case cases[] = {
      {"beside the default columns", false, {"N", "white", 0, 0, 0, 0, false}, 1116, 72, 300, 3},
      {"empty board", true, {"N", "white", 0, 0, 0, 0, false}, 72, 72, 300, 0},
      {"y given", false, {"N", "white", 0, 250, 120, 0, false}, 0, 250, 120, 3},
      {"x given", false, {"N", "white", 10, 0, -5, 7, false}, 10, 0, -5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewBoard();
    if (c.empty_board) {
      // The loop walks a loaded copy of the board, so deleting columns does not disturb the
      // iteration.
      auto loaded = svc_->Load(ctx_, b.ID);
      for (const auto& col : loaded->Columns) ASSERT_TRUE(svc_->DeleteColumn(ctx_, col.ID));
    }
    Changes();
    auto col = svc_->CreateColumn(ctx_, b.ID, c.in);
    ASSERT_TRUE(col) << col.error().message();
    EXPECT_EQ(col->X, c.want_x);
    EXPECT_EQ(col->Y, c.want_y);
    EXPECT_EQ(col->Width, c.want_width);
    EXPECT_EQ(col->Height, c.in.Height);
    EXPECT_EQ(col->SortIndex, c.want_sort);
    EXPECT_TRUE(col->Items.empty());
    EXPECT_EQ(Changes(), std::vector<std::string>{"updated " + b.ID});
    // Reading the column back shows that the computed position and width were stored, not merely
    // returned.
    auto stored = svc_->GetColumn(ctx_, col->ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->X, c.want_x);
    EXPECT_EQ(stored->Width, c.want_width);
  }
}

// The empty input would fail on its colour too, so the first two checks prove that the board id
// and the board lookup come before validation.
TEST_F(KanbanTest, CreateColumnErrorsComeInOrder) {
  auto b = NewBoard();
  EXPECT_EQ(svc_->CreateColumn(ctx_, " ", ColumnInput{}).error().message(), "board id is required");
  EXPECT_EQ(svc_->CreateColumn(ctx_, "nope", ColumnInput{}).error(), ErrKanbanBoardNotFound);
  EXPECT_EQ(svc_->CreateColumn(ctx_, b.ID, ColumnInput{"T", ""}).error().message(), "color is required");
  EXPECT_EQ(svc_->CreateColumn(ctx_, b.ID, ColumnInput{"T", "yellow"}).error().message(), "unknown color");
  // The refused creates stored nothing: the board still has its three default columns.
  EXPECT_EQ(svc_->Load(ctx_, b.ID)->Columns.size(), 3u);
}

TEST_F(KanbanTest, UpdateColumnStoresWhatIsGivenAndCarriesTheCards) {
  auto b = NewBoard();
  auto col = NewColumn(b, {{"a", false}});
  Changes();
  EXPECT_EQ(svc_->UpdateColumn(ctx_, " ", ColumnInput{}).error().message(), "column id is required");
  EXPECT_EQ(svc_->UpdateColumn(ctx_, "nope", ColumnInput{"T", "white"}).error(), ErrKanbanColumnNotFound);
  // Zeros for x, y and width must be stored as real values here, where CreateColumn would have
  // filled in a layout. The padded title and colour show that both are trimmed.
  auto u = svc_->UpdateColumn(ctx_, col.ID, ColumnInput{" Renamed ", " sky ", 0, 0, 0, 40, true});
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Title, "Renamed");
  EXPECT_EQ(u->Color, "sky");
  EXPECT_EQ(u->X, 0);
  EXPECT_EQ(u->Y, 0);
  EXPECT_EQ(u->Width, 0);
  EXPECT_EQ(u->SortIndex, col.SortIndex);
  // The card made in the setup must come back with the updated column.
  ASSERT_EQ(u->Items.size(), 1u);
  EXPECT_EQ(Changes(), std::vector<std::string>{"updated " + b.ID});
  auto stored = svc_->GetColumn(ctx_, col.ID);
  EXPECT_EQ(stored->Width, 0);
  EXPECT_TRUE(stored->ShowNumbers);
}

TEST_F(KanbanTest, DeleteColumnLeavesTheOthersInPlace) {
  auto b = NewBoard();
  auto cols = svc_->Load(ctx_, b.ID)->Columns;
  Changes();
  ASSERT_TRUE(svc_->DeleteColumn(ctx_, cols[1].ID));
  EXPECT_EQ(Changes(), std::vector<std::string>{"updated " + b.ID});
  auto left = svc_->Load(ctx_, b.ID)->Columns;
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].SortIndex, 0);
  // The gap left by the deleted middle column stays, and the last column keeps both its index 2
  // and its x position.
  EXPECT_EQ(left[1].SortIndex, 2);
  EXPECT_EQ(left[1].X, 768);
  EXPECT_EQ(svc_->DeleteColumn(ctx_, cols[1].ID).error(), ErrKanbanColumnNotFound);
}

TEST_F(KanbanTest, CardOrderOnCreate) {
  auto b = NewBoard();
  auto col = NewColumn(b, {{"A", false}, {"B", false}, {"C", true}});
  EXPECT_EQ(Order(col.ID), "A0 B1 C+2");
  Changes();
  // An undone card goes in front of the first done one, so D takes 2 and pushes C to 3.
  auto d = svc_->CreateItem(ctx_, col.ID, ItemInput{"D", false, "white", false});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->SortIndex, 2);
  EXPECT_EQ(Order(col.ID), "A0 B1 D2 C+3");
  // A done card ends up behind the existing done ones: E lands at 4, after C.
  auto e = svc_->CreateItem(ctx_, col.ID, ItemInput{"E", true, "white", false});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->SortIndex, 4);
  EXPECT_TRUE(e->Done);
  EXPECT_EQ(Order(col.ID), "A0 B1 D2 C+3 E+4");
  // One event per create, even though creating the done card also regroups the column.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"updated " + b.ID, "updated " + b.ID}));
}

TEST_F(KanbanTest, CardDefaultTitlesCountTheColumnsCards) {
  auto b = NewBoard();
  auto col = NewColumn(b, {{"a", false}, {"b", false}, {"c", false}, {"d", false}});
  // The title is a space and an ideographic space, which normalise to nothing. The column holds
  // four cards, so the default title is number 5.
  auto n = svc_->CreateItem(ctx_, col.ID, ItemInput{" \u3000", false, "white", false});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Title, "任务5");
  auto col2 = NewColumn(b, {{"a", false}, {"b", false}, {"c", false}, {"d", false}});
  // The retitled card is itself among the four counted, so its default is also number 5 and not
  // its own position.
  auto u = svc_->UpdateItem(ctx_, ItemID(col2.ID, "b"), ItemInput{"", false, "white", false});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Title, "任务5");
}

TEST_F(KanbanTest, CreateItemErrors) {
  auto b = NewBoard();
  auto col = NewColumn(b, {});
  EXPECT_EQ(svc_->CreateItem(ctx_, "", ItemInput{}).error().message(), "column id is required");
  // The colour is missing as well, so this shows the column lookup coming before the input checks.
  EXPECT_EQ(svc_->CreateItem(ctx_, "nope", ItemInput{"", false, ""}).error(), ErrKanbanColumnNotFound);
  // Title and colour are both bad here; the title is reported first.
  EXPECT_EQ(svc_->CreateItem(ctx_, col.ID, ItemInput{std::string(3001, 'x'), false, ""}).error().message(),
            "item title is too long");
  EXPECT_EQ(svc_->CreateItem(ctx_, col.ID, ItemInput{"t", false, ""}).error().message(), "color is required");
  // None of the refused creates may leave a card behind.
  EXPECT_TRUE(repo_.Items->ListItems(ctx_, col.ID)->empty());
}

TEST_F(KanbanTest, DoneChangesRegroupTheColumn) {
  struct Case {
    const char* name;
    const char* card;
    bool done;
    const char* color;
    const char* want;
  };
  // Marking B done leaves A alone in the undone group and puts B behind C. Marking C undone
  // appends it to A and B, so its index stays 2. A colour change must not regroup anything.
  const Case cases[] = {
      {"B done", "B", true, "white", "A0 C+1 B+2"},
      {"C undone", "C", false, "white", "A0 B1 C2"},
      {"colour only", "A", false, "sky", "A0 B1 C+2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewBoard();
    auto col = NewColumn(b, {{"A", false}, {"B", false}, {"C", true}});
    auto before = *repo_.Items->ListItems(ctx_, col.ID);
    Changes();
    auto u = svc_->UpdateItem(ctx_, ItemID(col.ID, c.card), ItemInput{c.card, c.done, c.color, false});
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Done, c.done);
    EXPECT_EQ(Order(col.ID), c.want);
    EXPECT_EQ(Changes(), std::vector<std::string>{"updated " + b.ID});
    // With no regrouping, B must keep its old stamp; a needless rewrite of the column would show
    // up as a changed UpdatedAt.
    if (std::string(c.name) == "colour only") {
      auto after = *repo_.Items->ListItems(ctx_, col.ID);
      EXPECT_EQ(after[1].UpdatedAt, before[1].UpdatedAt);
      EXPECT_EQ(after[0].Color, "sky");
    }
  }
}

// MoveItem does not enforce the done grouping, so a done card may be placed above undone ones. The
// grouping is applied when some card's done flag next flips.
TEST_F(KanbanTest, AMoveAmongUndoneCardsIsRegroupedOnTheNextDoneChange) {
  auto b = NewBoard();
  auto col = NewColumn(b, {{"A", false}, {"B", true}, {"C", true}});
  ASSERT_TRUE(svc_->MoveItem(ctx_, ItemID(col.ID, "C"), col.ID, 0));
  EXPECT_EQ(Order(col.ID), "C+0 A1 B+2");
  // With A done, no undone cards remain. C and B keep their listed order and A joins the end of
  // the group.
  ASSERT_TRUE(svc_->UpdateItem(ctx_, ItemID(col.ID, "A"), ItemInput{"A", true, "white", false}));
  EXPECT_EQ(Order(col.ID), "C+0 B+1 A+2");
}

TEST_F(KanbanTest, MoveItemRanges) {
  struct Case {
    const char* name;
    bool other_column;
    const char* card;
    int64_t index;
    const char* want_error;  // "" for success
    const char* want_source;
    const char* want_target;
  };
  // In the other column, which holds two cards, index 2 is the bottom and 3 is refused. Within the
  // card's own column of three, 2 is also the highest index, because the card itself does not
  // count.
  const Case cases[] = {
      {"top of another column", true, "A", 0, "", "B0 C1", "A0 X1 Y2"},
      {"bottom of another column", true, "B", 2, "", "A0 C1", "X0 Y1 B2"},
      {"one past the bottom", true, "B", 3, "sort_index 3 is out of range for column ", "A0 B1 C2", "X0 Y1"},
      {"negative", true, "B", -1, "sort_index must be >= 0", "A0 B1 C2", "X0 Y1"},
      {"within the column to the end", false, "A", 2, "", "B0 C1 A2", ""},
      {"within the column one past", false, "A", 3, "sort_index 3 is out of range for column ", "A0 B1 C2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewBoard();
    auto source = NewColumn(b, {{"A", false}, {"B", false}, {"C", false}});
    auto target = NewColumn(b, {{"X", false}, {"Y", false}});
    std::string to = c.other_column ? target.ID : source.ID;
    Changes();
    auto m = svc_->MoveItem(ctx_, ItemID(source.ID, c.card), to, c.index);
    if (*c.want_error) {
      ASSERT_FALSE(m);
      std::string want = c.want_error;
      // The column id is generated at run time, so the table stops at "column " and the id is
      // added here.
      if (want.ends_with("column ")) want += to;
      EXPECT_EQ(m.error().message(), want);
      // A refused move publishes nothing, and the order checks after the branch show that both
      // columns are unchanged.
      EXPECT_TRUE(Changes().empty());
    } else {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->ColumnID, to);
      EXPECT_EQ(m->SortIndex, c.index);
      EXPECT_EQ(Changes(), std::vector<std::string>{"updated " + b.ID});
    }
    EXPECT_EQ(Order(source.ID), c.want_source);
    if (c.other_column) {
      EXPECT_EQ(Order(target.ID), c.want_target);
    }
  }
}

TEST_F(KanbanTest, MoveItemChecksIDsThenTheTargetBeforeTheIndex) {
  auto b = NewBoard();
  auto col = NewColumn(b, {{"A", false}});
  EXPECT_EQ(svc_->MoveItem(ctx_, " ", col.ID, 0).error().message(), "item id is required");
  EXPECT_EQ(svc_->MoveItem(ctx_, "x", " ", 0).error().message(), "column id is required");
  // The index is invalid in this call and the next, so they show that the target column and the
  // card are looked up before the index is judged.
  EXPECT_EQ(svc_->MoveItem(ctx_, ItemID(col.ID, "A"), "nope", -1).error(), ErrKanbanColumnNotFound);
  EXPECT_EQ(svc_->MoveItem(ctx_, "nope", col.ID, -1).error(), ErrKanbanItemNotFound);
}

TEST_F(KanbanTest, MoveItemToAnotherBoardPublishesTheTargetThenTheSource) {
  auto from = NewBoard("From");
  auto to = NewBoard("To");
  auto source = NewColumn(from, {{"A", false}, {"B", false}});
  auto target = NewColumn(to, {});
  Changes();
  auto m = svc_->MoveItem(ctx_, ItemID(source.ID, "A"), target.ID, 0);
  ASSERT_TRUE(m) << m.error().message();
  // The two columns lie on different boards, so both boards are told, the target first.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"updated " + to.ID, "updated " + from.ID}));
  EXPECT_EQ(Order(source.ID), "B0");
  EXPECT_EQ(Order(target.ID), "A0");
}

TEST_F(KanbanTest, DeleteItemCompactsTheColumn) {
  auto b = NewBoard();
  auto col = NewColumn(b, {{"A", false}, {"B", false}, {"C", false}});
  Changes();
  EXPECT_EQ(svc_->DeleteItem(ctx_, "").error().message(), "item id is required");
  ASSERT_TRUE(svc_->DeleteItem(ctx_, ItemID(col.ID, "A")));
  // The cards behind the deleted one each move up a place.
  EXPECT_EQ(Order(col.ID), "B0 C1");
  EXPECT_EQ(Changes(), std::vector<std::string>{"updated " + b.ID});
  EXPECT_EQ(svc_->DeleteItem(ctx_, "nope").error(), ErrKanbanItemNotFound);
  EXPECT_EQ(svc_->GetItem(ctx_, " ").error().message(), "item id is required");
  EXPECT_EQ(svc_->GetColumn(ctx_, " ").error().message(), "column id is required");
}

TEST_F(KanbanTest, ConcurrentCardCreatesKeepADenseOrder) {
  auto b = NewBoard();
  auto col = NewColumn(b, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread creates three done and two undone cards, so inserts ahead of the done group
      // compete with inserts at the end. A failed ASSERT_TRUE returns from this lambda only; the
      // other threads carry on.
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(svc_->CreateItem(ctx_, col.ID, ItemInput{"", i % 2 == 0, "white"}));
    });
  }
  for (auto& t : threads) t.join();
  auto items = *repo_.Items->ListItems(ctx_, col.ID);
  // Four threads with five creates each. Lost updates would show as duplicate or missing indexes
  // among 0 to 19.
  ASSERT_EQ(items.size(), 20u);
  // Once a done card has been seen, no undone card may follow.
  bool seen_done = false;
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].SortIndex, static_cast<int64_t>(i));
    if (items[i].Done) seen_done = true;
    EXPECT_FALSE(seen_done && !items[i].Done) << "an undone card behind a done one";
  }
}

}  // namespace
}  // namespace app::kanban
