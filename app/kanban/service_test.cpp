/*
 * Exercises the board side of the kanban service together with the normalising rules it applies to
 * input. The rule tests call the normalize functions directly, while the fixture tests run a real
 * service over a fresh store and read its hub through Changes(). Changes() empties the queue, so a
 * test calls it once after setting up a board and then sees just the events of the step under
 * test. Many cases pass two bad inputs at once, which pins the order of the checks as well as
 * their messages.
 */
#include "app/kanban/service.h"

#include <gtest/gtest.h>

#include "app/kanban/categories.h"
#include "app/kanban/normalize.h"
#include "app/kanban/testutil_test.h"

namespace app::kanban {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An empty repository set holds no repositories, so New has to refuse it before any of them could
// be used.
TEST(KanbanNewTest, RefusesAMissingRepository) {
  EXPECT_EQ(Service::New({}).error().message(), "kanban repository is required");
}

TEST(KanbanNormalizeTest, Rules) {
  struct Case {
    kit::Result<std::string> got;
    std::string want;  // the value, or "!" followed by the message
  };
  // 看 takes three bytes in UTF-8, so accepting 80 of them (240 bytes) and refusing 81 shows that
  // the title limit counts characters. The colour cases keep two palettes apart: lilac is valid
  // for a card but not for a board, yellow the other way round. An empty colour is an error for a
  // card but a valid value for a board.
  const Case cases[] = {
      {requireBoardID("  b1 "), "b1"},
      {requireBoardID(" \u3000"), "!board id is required"},
      {normalizeBoardTitle(Repeat("看", 80)), Repeat("看", 80)},
      {normalizeBoardTitle(Repeat("看", 81)), "!board title is too long"},
      {normalizeBoardTitle(" \u3000\u00a0"), "!board title is required"},
      {normalizeBoardTitle("  Plan  "), "Plan"},
      {normalizeItemTitle(""), ""},
      {normalizeItemTitle(Repeat("x", 3001)), "!item title is too long"},
      {normalizeColor(""), "!color is required"},
      {normalizeColor("yellow"), "!unknown color"},
      {normalizeColor(" lilac "), "lilac"},
      {normalizeColor("Lilac"), "!unknown color"},
      {normalizeArrange(" order "), "order"},
      {normalizeArrange("Order"), "!unknown arrange mode: Order"},
      {normalizeBoardColor(""), ""},
      {normalizeBoardColor(" white "), "white"},
      {normalizeBoardColor("White"), "!unknown kanban color White"},
      {normalizeBoardColor("lilac"), "!unknown kanban color lilac"},
      {normalizeBoardColor("yellow"), "yellow"},
  };
  // The ASSERT lines come first in each branch because reading the error of a success, or the
  // value of a failure, would be invalid.
  for (const auto& c : cases) {
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(c.got) << c.want;
      EXPECT_EQ(c.got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(c.got) << c.got.error().message();
      EXPECT_EQ(*c.got, c.want);
    }
  }
  EXPECT_EQ(BoardPalette().size(), 17u);
  EXPECT_EQ(CardPalette().size(), 16u);
  auto col = normalizeColumn(" T ", "");
  EXPECT_EQ(col.error().message(), "color is required");
  // Both arguments are bad here, and the title is the one reported, so the title check comes
  // before the colour check.
  EXPECT_EQ(normalizeColumn(" ", "nope").error().message(), "column title is required");
  EXPECT_EQ(normalizeColumn(Repeat("a", 81), "white").error().message(), "column title is too long");
}

TEST_F(KanbanTest, CreateGivesTheDefaultColumnsAndPublishesOnce) {
  auto b = svc_->Create(ctx_, "  Weekly  ");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Title, "Weekly");
  EXPECT_EQ(b->CategoryID, "");
  EXPECT_EQ(b->Color, "");
  EXPECT_EQ(b->ViewportX, 0);
  EXPECT_EQ(b->ViewportY, 0);
  EXPECT_EQ(b->ViewportZoom, 1);
  EXPECT_EQ(b->ArrangeMode, "natural");
  EXPECT_EQ(b->ColumnCount, 3);
  EXPECT_EQ(Changes(), std::vector<std::string>{"created " + b->ID});
  auto loaded = svc_->Load(ctx_, " " + b->ID + " ");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->Columns.size(), 3u);
  struct Want {
    const char* title;
    const char* color;
    double x;
  };
  // The x values follow from a left margin of 72, a width of 300 and a gap of 48: 72, then 72 +
  // 300 + 48 = 420, then 420 + 300 + 48 = 768.
  const Want want[] = {{"未开始", "fog", 72}, {"进行中", "lemon", 420}, {"已完成", "mint", 768}};
  for (int i = 0; i < 3; ++i) {
    const auto& c = loaded->Columns[i];
    EXPECT_EQ(c.Title, want[i].title);
    EXPECT_EQ(c.Color, want[i].color);
    EXPECT_EQ(c.X, want[i].x);
    EXPECT_EQ(c.Y, 72);
    EXPECT_EQ(c.Width, 300);
    EXPECT_EQ(c.Height, 0);
    EXPECT_EQ(c.SortIndex, i);
    EXPECT_FALSE(c.ShowNumbers);
    EXPECT_TRUE(c.Items.empty());
    EXPECT_EQ(c.CreatedAt, b->CreatedAt);
  }
}

// With a blank title and an unknown category the title is reported. Once the title is good the
// category is reported, and the empty list shows that neither attempt left a board behind.
TEST_F(KanbanTest, CreateInChecksTheCategoryAndTheTitleFirst) {
  auto bad = svc_->CreateIn(ctx_, "", "nope");
  EXPECT_EQ(bad.error().message(), "board title is required");
  auto missing = svc_->CreateIn(ctx_, "B", "nope");
  EXPECT_EQ(missing.error().message(), "kanban category nope not found");
  EXPECT_TRUE(svc_->List(ctx_)->empty());
  auto cat = Categories(svc_).CreateCategory(ctx_, "", "C", "");
  ASSERT_TRUE(cat);
  auto b = svc_->CreateIn(ctx_, "B", cat->ID);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->CategoryID, cat->ID);
  EXPECT_EQ(svc_->List(ctx_)->at(0).CategoryID, cat->ID);
}

TEST_F(KanbanTest, LoadErrors) {
  EXPECT_EQ(svc_->Load(ctx_, "  ").error().message(), "board id is required");
  EXPECT_EQ(svc_->Load(ctx_, "nope").error(), ErrKanbanBoardNotFound);
}

// A new title is published as a change. A colour is stored without publishing anything and without
// touching UpdatedAt, so both the returned board and the stored one are compared with the earlier
// time.
TEST_F(KanbanTest, UpdateTitleAndSetColor) {
  auto b = NewBoard();
  Changes();
  // The board does not exist either, so this shows that the title is checked before the lookup.
  EXPECT_EQ(svc_->UpdateTitle(ctx_, "nope", " ").error().message(), "board title is required");
  auto u = svc_->UpdateTitle(ctx_, b.ID, " New ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Title, "New");
  EXPECT_EQ(u->Columns.size(), 3u);
  EXPECT_EQ(Changes(), std::vector<std::string>{"updated " + b.ID});

  // A bad colour is reported before the board is looked up.
  EXPECT_EQ(svc_->SetColor(ctx_, "nope", "White").error().message(), "unknown kanban color White");
  auto before = svc_->Load(ctx_, b.ID);
  auto c = svc_->SetColor(ctx_, b.ID, " white ");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Color, "white");
  EXPECT_EQ(c->UpdatedAt, before->UpdatedAt);
  EXPECT_EQ(svc_->Load(ctx_, b.ID)->UpdatedAt, before->UpdatedAt);
  EXPECT_EQ(svc_->Load(ctx_, b.ID)->Color, "white");
  ASSERT_TRUE(svc_->SetColor(ctx_, b.ID, ""));
  EXPECT_EQ(svc_->Load(ctx_, b.ID)->Color, "");
  EXPECT_TRUE(Changes().empty());
}

// Here the lookup comes first: the unknown board is reported even though zoom 9 is out of range as
// well.
TEST_F(KanbanTest, SaveViewportChecksTheBoardThenTheZoom) {
  auto b = NewBoard();
  Changes();
  EXPECT_EQ(svc_->SaveViewport(ctx_, "nope", 0, 0, 9).error(), ErrKanbanBoardNotFound);
  for (double z : {0.34, 2.81}) {
    EXPECT_EQ(svc_->SaveViewport(ctx_, b.ID, 0, 0, z).error().message(), "zoom must be between 0.35 and 2.8");
  }
  // Both bounds are inclusive. The position has no such range, so -5000 and 1e9 are stored as
  // given, and the last pass leaves 2.8 as the stored zoom.
  for (double z : {0.35, 2.8}) {
    auto v = svc_->SaveViewport(ctx_, b.ID, -5000, 1e9, z);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->ViewportZoom, z);
  }
  auto stored = svc_->Load(ctx_, b.ID);
  EXPECT_EQ(stored->ViewportX, -5000);
  EXPECT_EQ(stored->ViewportY, 1e9);
  EXPECT_EQ(stored->ViewportZoom, 2.8);
  EXPECT_TRUE(Changes().empty());
}

TEST_F(KanbanTest, SaveArrangeOrderLaysColumnsOutByXThenSortIndexThenID) {
  auto b = NewBoard();
  auto cols = svc_->Load(ctx_, b.ID)->Columns;
  // Columns at x 500, 100 and 100 with sort indexes 2, 5 and 1.
  struct Set {
    double x;
    int64_t sort;
    double width;
  };
  // The two columns at x 100 tie, and sort index 1 goes before 5, so the expected order is
  // cols[2], cols[1], cols[0].
  const Set set[] = {{500, 2, 300}, {100, 5, 200}, {100, 1, 250}};
  for (int i = 0; i < 3; ++i) {
    cols[i].X = set[i].x;
    cols[i].Y = 10;
    cols[i].SortIndex = set[i].sort;
    cols[i].Width = set[i].width;
    // Written straight through the repository, so the service does not lay out or check these
    // values first.
    ASSERT_TRUE(repo_.Columns->UpdateColumn(ctx_, cols[i]));
  }
  Changes();
  EXPECT_EQ(svc_->SaveArrange(ctx_, "nope", "Order").error().message(), "unknown arrange mode: Order");
  auto a = svc_->SaveArrange(ctx_, b.ID, "  order ");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->ArrangeMode, "order");
  ASSERT_EQ(a->Columns.size(), 3u);
  EXPECT_EQ(a->Columns[0].ID, cols[2].ID);
  EXPECT_EQ(a->Columns[1].ID, cols[1].ID);
  EXPECT_EQ(a->Columns[2].ID, cols[0].ID);
  // Each column starts where the one before it ends plus 48, using its own width: 72, then 370,
  // then 618.
  const double want_x[] = {72, 72 + 250 + 48, 72 + 250 + 48 + 200 + 48};
  auto stored = svc_->Load(ctx_, b.ID);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->Columns[i].X, want_x[i]);
    EXPECT_EQ(a->Columns[i].SortIndex, i);
    EXPECT_EQ(stored->Columns[i].ID, a->Columns[i].ID);
    EXPECT_EQ(stored->Columns[i].X, want_x[i]);
    EXPECT_EQ(stored->Columns[i].Y, 72);
  }
  EXPECT_EQ(stored->ArrangeMode, "order");
  EXPECT_EQ(Changes(), std::vector<std::string>{"updated " + b.ID});
}

// A new board's columns already stand where the order layout would put them, so unchanged column
// times show that such columns are not written again.
TEST_F(KanbanTest, LayingOutAFreshBoardWritesNoColumn) {
  auto b = NewBoard();
  auto before = svc_->Load(ctx_, b.ID);
  auto a = svc_->SaveArrange(ctx_, b.ID, "order");
  ASSERT_TRUE(a);
  auto after = svc_->Load(ctx_, b.ID);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after->Columns[i].UpdatedAt, before->Columns[i].UpdatedAt);
}

TEST_F(KanbanTest, DeleteTrimsTheIDAndPublishesOnce) {
  auto b = NewBoard();
  Changes();
  ASSERT_TRUE(svc_->Delete(ctx_, "  " + b.ID + " "));
  EXPECT_EQ(Changes(), std::vector<std::string>{"deleted " + b.ID});
  // The second delete finds no board, and a failed delete must not publish a change.
  EXPECT_EQ(svc_->Delete(ctx_, b.ID).error(), ErrKanbanBoardNotFound);
  EXPECT_TRUE(Changes().empty());
  EXPECT_TRUE(svc_->List(ctx_)->empty());
}

}  // namespace
}  // namespace app::kanban
