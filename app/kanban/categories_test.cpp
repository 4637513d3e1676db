/*
 * Runs the category operations against the fixture's service and store and checks the rows, the
 * error texts and the published records. Changes() hands over the records since its last call and
 * empties the list, so tests call it once after their set-up to discard those records. A record
 * reads as kind, space, id, which is why "catalog " ends in a space. A new Categories is made for
 * nearly every call, which works because the state lives in the service.
 */
#include "app/kanban/categories.h"

#include <gtest/gtest.h>

#include "app/kanban/service.h"
#include "app/kanban/testutil_test.h"
#include "kit/timefmt.h"

namespace app::kanban {
namespace {

// The helpers that return a value check with EXPECT, since ASSERT needs a void function, and give
// back an empty record on failure.
class KanbanCategoryTest : public KanbanTest {
 protected:
  // Goes through the service, so each call also publishes a catalog record that the test has to
  // drain.
  KanbanCategory NewCategory(const std::string& parent, const std::string& title) {
    auto c = Categories(svc_).CreateCategory(ctx_, parent, title, "");
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : KanbanCategory{};
  }
  KanbanBoard BoardIn(const std::string& category) {
    auto b = svc_->CreateIn(ctx_, "B", category);
    EXPECT_TRUE(b);
    return b ? *b : KanbanBoard{};
  }
  // A category row written straight into the store, for trees the service
  // would never build.
  void StoreCategory(const std::string& id, const std::string& parent) {
    KanbanCategory c{id, parent, id, "", kit::Now().UTC(), kit::Now().UTC()};
    ASSERT_TRUE(repo_.Categories->CreateCategory(ctx_, c));
  }
};

TEST_F(KanbanCategoryTest, CreateRenameAndColour) {
  // The title is a single space, which trims to nothing and counts as missing.
  EXPECT_EQ(Categories(svc_).CreateCategory(ctx_, "", " ", "").error().message(), "board title is required");
  EXPECT_EQ(Categories(svc_).CreateCategory(ctx_, "", std::string(81, 'a'), "").error().message(),
            "board title is too long");
  EXPECT_EQ(Categories(svc_).CreateCategory(ctx_, "nope", "T", "").error().message(), "kanban category nope not found");
  // None of the three refused creates left a row behind.
  EXPECT_TRUE(Categories(svc_).ListCategories(ctx_)->empty());
  auto c = Categories(svc_).CreateCategory(ctx_, "", " Top ", " <b>red</b> ");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Title, "Top");
  // The colour keeps its spaces and markup, while the title above was trimmed.
  EXPECT_EQ(c->Color, " <b>red</b> ");
  EXPECT_EQ(c->CreatedAt, c->UpdatedAt);
  EXPECT_EQ(Changes(), std::vector<std::string>{"catalog "});

  EXPECT_EQ(Categories(svc_).RenameCategory(ctx_, "", "x").error().message(), "category id is required");
  EXPECT_EQ(Categories(svc_).RenameCategory(ctx_, "nope", "x").error().message(), "kanban category nope not found");
  EXPECT_EQ(Categories(svc_).SetCategoryColor(ctx_, "nope", "x").error().message(), "kanban category nope not found");
  // The unknown ids failed at the write, before anything was published.
  EXPECT_TRUE(Changes().empty());
  auto r = Categories(svc_).RenameCategory(ctx_, c->ID, " Renamed ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Title, "Renamed");
  auto col = Categories(svc_).SetCategoryColor(ctx_, c->ID, "");
  ASSERT_TRUE(col);
  EXPECT_EQ(col->Color, "");
  EXPECT_EQ(Changes(), (std::vector<std::string>{"catalog ", "catalog "}));
}

// Builds the chain A > child > grandchild and a separate top-level category, so that one move can
// close a loop and another cannot.
TEST_F(KanbanCategoryTest, MoveCategoryChecks) {
  auto a = NewCategory("", "A");
  auto child = NewCategory(a.ID, "child");
  auto grandchild = NewCategory(child.ID, "grandchild");
  auto other = NewCategory("", "other");
  Changes();
  EXPECT_EQ(Categories(svc_).MoveCategory(ctx_, "", "x").error().message(), "category id is required");
  // The id does not exist either, so this message shows that the self-parent check comes before
  // the lookup.
  EXPECT_EQ(Categories(svc_).MoveCategory(ctx_, "ghost", "ghost").error().message(),
            "category cannot be its own parent");
  EXPECT_EQ(Categories(svc_).MoveCategory(ctx_, "ghost", "").error().message(), "kanban category ghost not found");
  EXPECT_EQ(Categories(svc_).MoveCategory(ctx_, a.ID, "ghost").error().message(), "kanban category ghost not found");
  // The walk up from grandchild passes child and reaches A, the category being moved.
  EXPECT_EQ(Categories(svc_).MoveCategory(ctx_, a.ID, grandchild.ID).error().message(),
            "category cannot move into its child");
  EXPECT_TRUE(Changes().empty());
  auto m = Categories(svc_).MoveCategory(ctx_, a.ID, other.ID);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ParentID, other.ID);
  // An empty parent takes A back to the top level.
  auto top = Categories(svc_).MoveCategory(ctx_, a.ID, "");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->ParentID, "");
  EXPECT_EQ(Changes(), (std::vector<std::string>{"catalog ", "catalog "}));
}

// Deletes the top of a three-level chain with a board at each level. The sibling's board and the
// board without a category show that nothing outside the subtree is touched.
TEST_F(KanbanCategoryTest, DeleteCategoryTakesItsSubtreeAndItsBoards) {
  auto c1 = NewCategory("", "C1");
  auto c2 = NewCategory(c1.ID, "C2");
  auto c3 = NewCategory(c2.ID, "C3");
  auto sibling = NewCategory("", "S");
  auto b1 = BoardIn(c1.ID);
  auto b2 = BoardIn(c2.ID);
  auto b3 = BoardIn(c3.ID);
  auto kept = BoardIn(sibling.ID);
  auto loose = BoardIn("");
  Changes();
  ASSERT_TRUE(Categories(svc_).DeleteCategory(ctx_, c1.ID));
  // Boards newest first, then one catalog record.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"deleted " + b3.ID, "deleted " + b2.ID, "deleted " + b1.ID,
                                                 "catalog "}));
  auto cats = *Categories(svc_).ListCategories(ctx_);
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(cats[0].ID, sibling.ID);
  auto boards = *svc_->List(ctx_);
  // The list is newest first, so the board without a category, made last, comes before the
  // sibling's.
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].ID, loose.ID);
  EXPECT_EQ(boards[1].ID, kept.ID);
  EXPECT_EQ(Categories(svc_).DeleteCategory(ctx_, c1.ID).error().message(), "kanban category " + c1.ID + " not found");
  EXPECT_EQ(Categories(svc_).DeleteCategory(ctx_, "").error().message(), "category id is required");
}

TEST_F(KanbanCategoryTest, DeletingAnEmptyCategoryPublishesOnlyCatalog) {
  auto c = NewCategory("", "C");
  Changes();
  ASSERT_TRUE(Categories(svc_).DeleteCategory(ctx_, c.ID));
  EXPECT_EQ(Changes(), std::vector<std::string>{"catalog "});
}

// Covers the two guards against a looped tree, the visited set of a move and the empty leaf round
// of a delete, and the self-parent case that must still succeed.
TEST_F(KanbanCategoryTest, AStoredCycleEndsMovesAndDeletesWithAnError) {
  // x -> y -> z -> y: a cycle below x that the service never makes.
  StoreCategory("x", "");
  StoreCategory("y", "z");
  StoreCategory("z", "y");
  StoreCategory("self", "self");
  StoreCategory("w", "");
  auto b = BoardIn("y");
  Changes();
  // The walk from y visits y, z and y again without meeting w. The repeat ends it, with the same
  // message as for a real descendant.
  EXPECT_EQ(Categories(svc_).MoveCategory(ctx_, "w", "y").error().message(), "category cannot move into its child");
  // The subtree is y and z, and each is the other's parent, so both are held back and the first
  // round finds no leaf.
  auto del = Categories(svc_).DeleteCategory(ctx_, "y");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "kanban category cycle while deleting y");
  // The boards of the subtree went first; no catalog record.
  EXPECT_EQ(Changes(), std::vector<std::string>{"deleted " + b.ID});
  // All five stored categories remain, because the cycle is found before the first category is
  // deleted.
  EXPECT_EQ(Categories(svc_).ListCategories(ctx_)->size(), 5u);
  // A category that names itself as its parent does not hold itself back.
  ASSERT_TRUE(Categories(svc_).DeleteCategory(ctx_, "self"));
  EXPECT_EQ(Changes(), std::vector<std::string>{"catalog "});
}

// Tries the refusals first, while the board is in C, then takes it out of its category.
TEST_F(KanbanCategoryTest, MoveBoard) {
  auto c = NewCategory("", "C");
  auto b = BoardIn(c.ID);
  Changes();
  EXPECT_EQ(Categories(svc_).MoveBoard(ctx_, " ", "").error().message(), "board id is required");
  EXPECT_EQ(Categories(svc_).MoveBoard(ctx_, b.ID, "ghost").error().message(), "kanban category ghost not found");
  // Compares the error value itself, where the lines above compare only message texts.
  EXPECT_EQ(Categories(svc_).MoveBoard(ctx_, "nope", "").error(), ErrKanbanBoardNotFound);
  // The refused moves left the board in C. It is the only board, so index 0 is enough.
  EXPECT_EQ(svc_->List(ctx_)->at(0).CategoryID, c.ID);
  // The id is padded with spaces, yet the move finds the board and the record below carries the
  // bare id. It is the only record, so the refusals published nothing.
  ASSERT_TRUE(Categories(svc_).MoveBoard(ctx_, " " + b.ID + " ", ""));
  EXPECT_EQ(svc_->List(ctx_)->at(0).CategoryID, "");
  EXPECT_EQ(Changes(), std::vector<std::string>{"moved " + b.ID});
}

}  // namespace
}  // namespace app::kanban
