// Kanban storage on a real app.db: list orders and tie-breaks, the three
// fixed not-found values and the fresh category message, literal title
// searches joined to their boards, and the all-or-nothing deletes and
// content replacement.
#include "app/store/kanban.h"

#include <gtest/gtest.h>

#include "app/store/testutil_test.h"

namespace app::store {
namespace {

// The fixture takes the four repositories from the store that AppStoreTest opens and gives the
// tests short builders for rows. Tests write through the repositories and read back through them,
// and use raw_ for SQL on the same database where a repository cannot show or cause a state:
// leftover rows, stored text, failing triggers. A larger n in At(n) is a later time, so a test
// sets list order by choosing n. Col and Card just build values, while Board, AddCol and AddCard
// store them.
class KanbanTest : public AppStoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the next line already uses store_.
    AppStoreTest::SetUp();
    kb_ = store_->Kanban();
  }
  // Stores a board with both times equal to at. The ColumnCount of 99 is a false value passed on
  // purpose: a read that returned it would show that the count had been stored. An empty title
  // becomes "board <id>", so this helper cannot make an untitled board. A failed ASSERT here
  // leaves the helper but not the calling test.
  void Board(const std::string& id, int at, const std::string& title = "", const std::string& category = "") {
    KanbanBoard b{.ID = id, .CategoryID = category, .Title = title.empty() ? "board " + id : title,
                  .Color = "blue", .ViewportX = 1.5, .ViewportY = -2, .ViewportZoom = 0.75,
                  .ArrangeMode = "natural", .ColumnCount = 99, .CreatedAt = At(at), .UpdatedAt = At(at)};
    ASSERT_TRUE(kb_.Boards->CreateBoard(ctx_, b));
  }
  // Builds a column without storing it, so a test can change fields first or hand it to
  // ReplaceBoardContent. The board id need not belong to a stored board.
  KanbanColumn Col(const std::string& id, const std::string& board, int64_t sort, int at = 0,
                   const std::string& title = "") {
    KanbanColumn c{.ID = id, .BoardID = board, .Title = title.empty() ? "col " + id : title, .Color = "red",
                   .X = 10, .Y = 20, .Width = 300, .Height = 0, .SortIndex = sort, .ShowNumbers = true,
                   .CreatedAt = At(at), .UpdatedAt = At(at)};
    return c;
  }
  KanbanItem Card(const std::string& id, const std::string& col, int64_t sort, int at = 0,
                  const std::string& title = "") {
    return KanbanItem{.ID = id, .ColumnID = col, .Title = title.empty() ? "card " + id : title, .Done = false,
                      .Color = "white", .ShowNumbers = false, .SortIndex = sort, .CreatedAt = At(at),
                      .UpdatedAt = At(at)};
  }
  void AddCol(const KanbanColumn& c) { ASSERT_TRUE(kb_.Columns->CreateColumn(ctx_, c)); }
  void AddCard(const KanbanItem& i) { ASSERT_TRUE(kb_.Items->CreateItem(ctx_, i)); }
  // Takes any list whose elements have a string ID, so boards, columns, cards and categories share
  // it. The ids are copied, so the result may outlive a temporary list.
  static std::vector<std::string> IDs(const auto& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.ID);
    return out;
  }
  KanbanRepositories kb_;
};

TEST_F(KanbanTest, BoardsListNewestFirstWithCategoryAndColumnCount) {
  Board("a", 1, "", "cat1");
  Board("b", 1);
  Board("c", 0);
  AddCol(Col("c1", "a", 0));
  AddCol(Col("c2", "a", 1));
  auto list = kb_.Boards->ListBoards(ctx_);
  ASSERT_TRUE(list);
  // a and b share At(1), and the tie goes to the higher id, so b precedes a; c at At(0) is the
  // oldest and comes last.
  EXPECT_EQ(IDs(*list), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ((*list)[1].CategoryID, "cat1");
  // Counted from c1 and c2, not taken from the 99 that Board passed in.
  EXPECT_EQ((*list)[1].ColumnCount, 2);
  EXPECT_EQ((*list)[0].ColumnCount, 0);
  auto g = kb_.Boards->GetBoard(ctx_, "a");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->CategoryID, "cat1");
  // Neither the 99 passed in nor the real 2: a single read does not count columns.
  EXPECT_EQ(g->ColumnCount, 0);
  EXPECT_EQ(g->ViewportZoom, 0.75);
  EXPECT_EQ(g->ViewportY, -2);
  EXPECT_TRUE(g->Columns.empty());
}

TEST_F(KanbanTest, MissingRowsGiveTheFixedValues) {
  auto b = kb_.Boards->GetBoard(ctx_, "x");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), ErrKanbanBoardNotFound);
  // The braced list runs all seven calls before the first check. ReplaceBoardContent belongs here
  // too: with no columns to insert it must still notice that the board is missing.
  for (const auto& st : {kb_.Boards->UpdateTitle(ctx_, "x", "t", At(1)), kb_.Boards->SetColor(ctx_, "x", "red"),
                         kb_.Boards->UpdateViewport(ctx_, "x", 1, 2, 3, At(1)),
                         kb_.Boards->UpdateArrangeMode(ctx_, "x", "order", At(1)),
                         kb_.Boards->DeleteBoard(ctx_, "x"), kb_.Boards->SetBoardCategory(ctx_, "x", "", At(1)),
                         kb_.Boards->ReplaceBoardContent(ctx_, "x", "order", {}, At(1))}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrKanbanBoardNotFound);
  }
  auto c = kb_.Columns->GetColumn(ctx_, "x");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrKanbanColumnNotFound);
  // Board b does not exist either, but the error is about the column: the update looks up the
  // column id and does not check the board.
  for (const auto& st : {kb_.Columns->UpdateColumn(ctx_, Col("x", "b", 0)), kb_.Columns->DeleteColumn(ctx_, "x")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrKanbanColumnNotFound);
  }
  auto i = kb_.Items->GetItem(ctx_, "x");
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error(), ErrKanbanItemNotFound);
  for (const auto& st : {kb_.Items->UpdateItem(ctx_, Card("x", "c", 0)), kb_.Items->DeleteItem(ctx_, "x")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrKanbanItemNotFound);
  }
  // Reading below a missing parent is not an error. The maximum is -1, so one more than it gives 0
  // as the first index, and the lists are empty.
  EXPECT_EQ(*kb_.Columns->MaxColumnSortIndex(ctx_, "x"), -1);
  EXPECT_TRUE(kb_.Columns->ListColumns(ctx_, "x")->empty());
  EXPECT_TRUE(kb_.Items->ListItems(ctx_, "x")->empty());
  EXPECT_TRUE(kb_.Items->ListBoardItems(ctx_, "x")->empty());
}

TEST_F(KanbanTest, BoardUpdatesSetTheTimeButTheColourDoesNot) {
  Board("a", 1);
  ASSERT_TRUE(kb_.Boards->SetColor(ctx_, "a", "green"));
  // Still the creation time, since SetColor takes no time and leaves updated_at alone.
  EXPECT_EQ(kb_.Boards->GetBoard(ctx_, "a")->UpdatedAt, At(1));
  ASSERT_TRUE(kb_.Boards->UpdateTitle(ctx_, "a", "new", At(2)));
  EXPECT_EQ(kb_.Boards->GetBoard(ctx_, "a")->UpdatedAt, At(2));
  ASSERT_TRUE(kb_.Boards->UpdateViewport(ctx_, "a", 3, 4, 2.5, At(3)));
  ASSERT_TRUE(kb_.Boards->UpdateArrangeMode(ctx_, "a", "order", At(4)));
  ASSERT_TRUE(kb_.Boards->SetBoardCategory(ctx_, "a", "ghost-cat", At(5)));  // a missing category is filed anyway
  auto g = kb_.Boards->GetBoard(ctx_, "a");
  EXPECT_EQ(g->Title, "new");
  EXPECT_EQ(g->Color, "green");
  EXPECT_EQ(g->ViewportX, 3);
  EXPECT_EQ(g->ViewportZoom, 2.5);
  EXPECT_EQ(g->ArrangeMode, "order");
  EXPECT_EQ(g->CategoryID, "ghost-cat");
  // Each of the last four updates wrote its own time, so the latest call, At(5), is what remains.
  EXPECT_EQ(g->UpdatedAt, At(5));
  // An empty category id takes the board out of its category; it is not treated as a category that
  // cannot be found.
  ASSERT_TRUE(kb_.Boards->SetBoardCategory(ctx_, "a", "", At(6)));
  EXPECT_EQ(kb_.Boards->GetBoard(ctx_, "a")->CategoryID, "");
}

TEST_F(KanbanTest, ColumnsAndCardsOrderBySortIndexThenID) {
  Board("a", 1);
  // Inserted in the reverse of the expected order, so insertion order cannot pass for sorting. c1
  // and c2 share index 1 and are told apart by id.
  AddCol(Col("c2", "a", 1));
  AddCol(Col("c1", "a", 1));
  AddCol(Col("c0", "a", 0));
  // Board b has no row, yet the column is accepted. Its index 5 must not leak into the maximum of
  // board a, which stays 1.
  AddCol(Col("other", "b", 5));
  EXPECT_EQ(IDs(*kb_.Columns->ListColumns(ctx_, "a")), (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_EQ(*kb_.Columns->MaxColumnSortIndex(ctx_, "a"), 1);
  AddCard(Card("i2", "c1", 0));
  AddCard(Card("i1", "c2", 0));
  AddCard(Card("i0", "c1", 1));
  AddCard(Card("stray", "nowhere", 0));
  // The order runs across columns: i1 in c2 and i2 in c1 both have index 0 and sort by id, then i0
  // follows with index 1. Grouping by column would give i2, i0, i1 instead. The card "stray" is
  // left out because its column is not on the board.
  EXPECT_EQ(IDs(*kb_.Items->ListBoardItems(ctx_, "a")), (std::vector<std::string>{"i1", "i2", "i0"}));
  EXPECT_EQ(IDs(*kb_.Items->ListItems(ctx_, "c1")), (std::vector<std::string>{"i2", "i0"}));

  KanbanItem moved = Card("i2", "c2", 3, 0, "moved");
  moved.Done = true;
  // A creation time that must not be written: the update keeps the stored At(0), while column,
  // done flag and updated_at do change.
  moved.CreatedAt = At(50);
  moved.UpdatedAt = At(7);
  ASSERT_TRUE(kb_.Items->UpdateItem(ctx_, moved));
  auto g = kb_.Items->GetItem(ctx_, "i2");
  EXPECT_EQ(g->ColumnID, "c2");
  EXPECT_TRUE(g->Done);
  EXPECT_EQ(g->CreatedAt, At(0));
  EXPECT_EQ(g->UpdatedAt, At(7));

  // Names board b although the column is on a, to show that UpdateColumn does not write the board
  // id.
  KanbanColumn upd = Col("c0", "b", 9, 0, "renamed");
  upd.Width = 420;
  upd.ShowNumbers = false;
  upd.UpdatedAt = At(8);
  ASSERT_TRUE(kb_.Columns->UpdateColumn(ctx_, upd));
  auto c = kb_.Columns->GetColumn(ctx_, "c0");
  EXPECT_EQ(c->BoardID, "a");  // a column never moves to another board
  EXPECT_EQ(c->Title, "renamed");
  EXPECT_EQ(c->Width, 420);
  EXPECT_FALSE(c->ShowNumbers);
  EXPECT_EQ(c->SortIndex, 9);
}

TEST_F(KanbanTest, DeletesTakeTheirChildrenOrNothing) {
  Board("a", 1);
  AddCol(Col("c1", "a", 0));
  AddCard(Card("i1", "c1", 0));
  // Rows without a parent: a column on a board that does not exist, a card in that column, and a
  // card in a column that does not exist.
  AddCol(Col("loose", "ghost", 0));
  AddCard(Card("li", "loose", 0));
  AddCard(Card("orphan", "gone", 0));
  // The board row is missing, so the call fails, and the column and card that name it must
  // survive. The same holds below for the card of the missing column "gone".
  ASSERT_FALSE(kb_.Boards->DeleteBoard(ctx_, "ghost"));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM kanban_columns WHERE board_id = 'ghost'"), 1);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM kanban_items WHERE column_id = 'loose'"), 1);
  ASSERT_FALSE(kb_.Columns->DeleteColumn(ctx_, "gone"));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM kanban_items WHERE column_id = 'gone'"), 1);

  // Makes the delete of the board row itself fail, so any columns and cards already deleted in the
  // transaction have to come back.
  raw_.Exec("CREATE TRIGGER fail_board BEFORE DELETE ON kanban_boards BEGIN SELECT RAISE(ABORT, 'held'); END");
  auto st = kb_.Boards->DeleteBoard(ctx_, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "delete kanban board a: held");
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM kanban_items WHERE id = 'i1'"), 1);
  raw_.Exec("DROP TRIGGER fail_board");
  ASSERT_TRUE(kb_.Boards->DeleteBoard(ctx_, "a"));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM kanban_columns WHERE board_id = 'a'"), 0);
  // The card is two levels down: it is reached through column c1, which must be resolved while its
  // row still exists.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM kanban_items WHERE id = 'i1'"), 0);
  // Created after board a is gone, because deleting a board deletes its columns too and this
  // trigger would have stopped that.
  raw_.Exec("CREATE TRIGGER fail_col BEFORE DELETE ON kanban_columns BEGIN SELECT RAISE(ABORT, 'pinned'); END");
  st = kb_.Columns->DeleteColumn(ctx_, "loose");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "delete kanban column loose: pinned");
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM kanban_items WHERE column_id = 'loose'"), 1);
  raw_.Exec("DROP TRIGGER fail_col");
  ASSERT_TRUE(kb_.Columns->DeleteColumn(ctx_, "loose"));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM kanban_items WHERE column_id = 'loose'"), 0);
  ASSERT_TRUE(kb_.Items->DeleteItem(ctx_, "orphan"));
}

TEST_F(KanbanTest, ABatchOfCardWritesIsAllOrNothing) {
  Board("b", 0);
  AddCol(Col("c", "b", 0));
  AddCard(Card("i1", "c", 5));
  AddCard(Card("i2", "c", 6));
  // The two cards go from indexes 5 and 6 to 0 and 1, with updated_at moving to At(9).
  auto one = Card("i1", "c", 0, 9);
  auto two = Card("i2", "c", 1, 9);
  ASSERT_TRUE(kb_.Items->UpdateItems(ctx_, {one, two}));
  auto items = *kb_.Items->ListItems(ctx_, "c");
  EXPECT_EQ(items[0].SortIndex, 0);
  EXPECT_EQ(items[1].SortIndex, 1);
  EXPECT_EQ(items[1].UpdatedAt, At(9));
  // A card without a row ends the batch with the fixed value; the cards
  // written before it in the batch are rolled back.
  one.SortIndex = 7;
  // The valid card comes first, so its new index 7 is written before the missing card fails the
  // batch. Reading 0 afterwards proves the rollback.
  auto st = kb_.Items->UpdateItems(ctx_, {one, Card("ghost", "c", 8)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrKanbanItemNotFound);
  EXPECT_EQ(kb_.Items->GetItem(ctx_, "i1")->SortIndex, 0);
  // An empty batch succeeds and is not a missing card.
  EXPECT_TRUE(kb_.Items->UpdateItems(ctx_, {}));
}

TEST_F(KanbanTest, ReplacingContentIsAllOrNothing) {
  Board("a", 1);
  Board("b", 1);
  AddCol(Col("a1", "a", 0));
  AddCard(Card("ai", "a1", 0));
  AddCol(Col("b1", "b", 0));
  AddCard(Card("bi", "b1", 0));

  // The board id inside a column is not used: n1 says "ignored" and n2 has none, yet both end up
  // on the board named in the call.
  KanbanColumn n1 = Col("n1", "ignored", 0);
  // x2 is nested in n1 but names another column. The card's own ColumnID is what gets stored, not
  // the column it is nested in.
  n1.Items = {Card("x1", "n1", 0), Card("x2", "elsewhere", 1)};
  KanbanColumn n2 = Col("n2", "", 1);
  ASSERT_TRUE(kb_.Boards->ReplaceBoardContent(ctx_, "a", "order", {n1, n2}, At(9)));
  EXPECT_EQ(IDs(*kb_.Columns->ListColumns(ctx_, "a")), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(kb_.Columns->GetColumn(ctx_, "n1")->BoardID, "a");
  EXPECT_EQ(kb_.Items->GetItem(ctx_, "x2")->ColumnID, "elsewhere");  // kept as passed
  EXPECT_FALSE(kb_.Items->GetItem(ctx_, "ai"));
  auto board = kb_.Boards->GetBoard(ctx_, "a");
  EXPECT_EQ(board->ArrangeMode, "order");
  EXPECT_EQ(board->UpdatedAt, At(9));

  // A column id of board b, or a card id of board b: nothing changes.
  for (const auto& cols : std::vector<std::vector<KanbanColumn>>{{Col("z", "a", 0), Col("b1", "a", 1)},
                                                                 [&] {
                                                                   // The first case clashes on a column id after z was
                                                                   // inserted; this one clashes on a card id after its
                                                                   // column z was inserted. In both, z must vanish
                                                                   // again.
                                                                   KanbanColumn c = Col("z", "a", 0);
                                                                   c.Items = {Card("bi", "z", 0)};
                                                                   return std::vector<KanbanColumn>{c};
                                                                 }()}) {
    auto st = kb_.Boards->ReplaceBoardContent(ctx_, "a", "natural", cols, At(10));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("replace kanban insert ")) << st.error().message();
    // The old columns are back and z is absent, so both the deletes and the early inserts were
    // undone.
    EXPECT_EQ(IDs(*kb_.Columns->ListColumns(ctx_, "a")), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(kb_.Boards->GetBoard(ctx_, "a")->ArrangeMode, "order");
    // The clashing rows still belong to board b: an insert must not take over an existing id.
    EXPECT_EQ(kb_.Columns->GetColumn(ctx_, "b1")->BoardID, "b");
    EXPECT_EQ(kb_.Items->GetItem(ctx_, "bi")->ColumnID, "b1");
  }
  // An empty list is valid content and clears the board.
  ASSERT_TRUE(kb_.Boards->ReplaceBoardContent(ctx_, "a", "natural", {}, At(11)));
  EXPECT_TRUE(kb_.Columns->ListColumns(ctx_, "a")->empty());
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM kanban_items WHERE id IN ('x1', 'x2')"), 1);  // x2 sat elsewhere
}

TEST_F(KanbanTest, SearchesMatchTitlesLiterallyAndJoinTheirBoards) {
  Board("pct", 1, "50% board");
  Board("five", 2, "500 board");
  Board("abc", 3, "abc");
  Board("us", 4, "A_C");
  AddCol(Col("c1", "pct", 0, 1, "Todo list"));
  AddCol(Col("orphan_col", "ghost", 0, 2, "todo elsewhere"));
  AddCard(Card("i1", "c1", 0, 5, "Write TODO"));
  AddCard(Card("i2", "orphan_col", 0, 6, "todo orphan"));
  AddCard(Card("i3", "c1", 1, 5, "todo ünïcode"));
  struct Case {
    std::string q;
    std::vector<std::string> want;
  };
  // Read as SQL wildcards, "50%" would also match "500 board" and "a_c" would also match "abc".
  // "BOARD" matches both boards whatever the case, and five at At(2) comes before pct at At(1).
  for (const auto& c : std::vector<Case>{{"50%", {"pct"}}, {"a_c", {"us"}}, {"BOARD", {"five", "pct"}}}) {
    auto got = kb_.Boards->SearchBoards(ctx_, c.q, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(IDs(*got), c.want) << c.q;
  }
  auto cols = kb_.Columns->SearchColumns(ctx_, "TODO", 10);
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 1u);
  EXPECT_EQ((*cols)[0].Column.ID, "c1");
  EXPECT_EQ((*cols)[0].BoardTitle, "50% board");
  auto items = kb_.Items->SearchItems(ctx_, "todo", 10);
  ASSERT_TRUE(items);
  // The orphan card i2 is the newest match and is still left out, since no board can be joined to
  // it.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Item.ID, "i3");  // same time: id descending
  EXPECT_EQ((*items)[1].BoardID, "pct");
  EXPECT_EQ((*items)[1].ColumnTitle, "Todo list");
  EXPECT_TRUE(kb_.Items->SearchItems(ctx_, "ÜNÏ", 10)->empty());  // only ASCII letters fold

  // 85 matches are more than the 80 that a search returns when the limit is zero or negative. The
  // padded ids m00 to m84 are distinct.
  for (int i = 0; i < 85; ++i) Board(fmt::format("m{:02}", i), 10, "many");
  EXPECT_EQ(kb_.Boards->SearchBoards(ctx_, "many", 0)->size(), 80u);
  EXPECT_EQ(kb_.Boards->SearchBoards(ctx_, "many", -5)->size(), 80u);
  // With the store closed, a blank query still gives an empty list, so it must be answered before
  // the database is touched. Spaces, an empty string and a tab all count as blank.
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(kb_.Boards->SearchBoards(ctx_, "  ", 1)->empty());
  EXPECT_TRUE(kb_.Columns->SearchColumns(ctx_, "", 1)->empty());
  EXPECT_TRUE(kb_.Items->SearchItems(ctx_, "\t", 1)->empty());
}

TEST_F(KanbanTest, OrderFollowsTheStoredTimeTextAndTheZeroTimeRoundTrips) {
  // Half a second later than whole, yet smaller as text: after the common prefix, '.' (0x2E) is
  // compared with 'Z' (0x5A).
  KanbanBoard frac{.ID = "frac", .Title = "f", .CreatedAt = *kit::ParseRFC3339("2024-03-01T10:00:00.5Z")};
  frac.UpdatedAt = frac.CreatedAt;
  KanbanBoard whole{.ID = "whole", .Title = "w", .CreatedAt = *kit::ParseRFC3339("2024-03-01T10:00:00Z")};
  whole.UpdatedAt = whole.CreatedAt;
  // Times left unset are stored as year 1 text, which sorts before the other rows' times and so
  // comes last in a newest-first list.
  KanbanBoard zero{.ID = "zero", .Title = "z"};
  for (const auto& b : {frac, whole, zero}) ASSERT_TRUE(kb_.Boards->CreateBoard(ctx_, b));
  // "…00Z" sorts after "…00.5Z": the whole second comes first when newest first.
  EXPECT_EQ(IDs(*kb_.Boards->ListBoards(ctx_)), (std::vector<std::string>{"whole", "frac", "zero"}));
  EXPECT_EQ(raw_.Text("SELECT created_at FROM kanban_boards WHERE id = 'zero'"), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(kb_.Boards->GetBoard(ctx_, "zero")->CreatedAt.IsZero());
  raw_.Exec("UPDATE kanban_boards SET updated_at = 'later' WHERE id = 'zero'");
  // One unreadable time fails the whole list instead of skipping the row. The message names the
  // table, the column and the text found.
  auto l = kb_.Boards->ListBoards(ctx_);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with("parse kanban_boards.updated_at \"later\": ")) << l.error().message();
  auto g = kb_.Boards->GetBoard(ctx_, "zero");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with("get kanban board zero: parse kanban_boards.updated_at"));
}

TEST_F(KanbanTest, CategoriesAreRowsOfATreeTheStoreDoesNotCheck) {
  EXPECT_TRUE(kb_.Categories->ListCategories(ctx_)->empty());
  // Positional values follow the field order of KanbanCategory: id, parent, title, colour,
  // created, updated. A reordering of those fields would silently shift them.
  for (const auto& c : {KanbanCategory{"root", "", "Root", "", At(1), At(1)},
                        KanbanCategory{"kid", "root", "Kid", "red", At(2), At(2)},
                        KanbanCategory{"kid2", "root", "Kid2", "", At(2), At(2)}}) {
    ASSERT_TRUE(kb_.Categories->CreateCategory(ctx_, c));
  }
  auto dup = kb_.Categories->CreateCategory(ctx_, KanbanCategory{"kid", "", "x", "", At(3), At(3)});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("create kanban category: ")) << dup.error().message();
  // kid and kid2 share At(2), so the higher id, kid2, comes first. The rejected duplicate added no
  // row.
  EXPECT_EQ(IDs(*kb_.Categories->ListCategories(ctx_)), (std::vector<std::string>{"kid2", "kid", "root"}));
  Board("b", 1, "", "root");

  ASSERT_TRUE(kb_.Categories->SetCategoryParent(ctx_, "kid", "kid", At(4)));  // stored as given
  ASSERT_TRUE(kb_.Categories->SetCategoryColor(ctx_, "kid", "blue", At(5)));
  ASSERT_TRUE(kb_.Categories->UpdateCategoryTitle(ctx_, "kid", "Renamed", At(6)));
  auto g = kb_.Categories->GetCategory(ctx_, "kid");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ParentID, "kid");
  EXPECT_EQ(g->Color, "blue");
  EXPECT_EQ(g->Title, "Renamed");
  // Unlike a board's SetColor, the category colour change takes a time; the title change at At(6)
  // came last.
  EXPECT_EQ(g->UpdatedAt, At(6));

  // Just the root row goes. The child and the filed board keep an id that no longer resolves, so
  // callers must move them themselves if they want them elsewhere.
  ASSERT_TRUE(kb_.Categories->DeleteCategory(ctx_, "root"));
  EXPECT_EQ(kb_.Categories->GetCategory(ctx_, "kid2")->ParentID, "root");
  EXPECT_EQ(kb_.Boards->GetBoard(ctx_, "b")->CategoryID, "root");

  auto a = kb_.Categories->GetCategory(ctx_, "root");
  auto b = kb_.Categories->GetCategory(ctx_, "root");
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().message(), "kanban category root not found");
  EXPECT_FALSE(a.error() == b.error());  // a new value each time
  // These errors are checked by message, because a fresh value per failure leaves no fixed one to
  // compare with.
  for (const auto& st : {kb_.Categories->DeleteCategory(ctx_, "nope"),
                         kb_.Categories->UpdateCategoryTitle(ctx_, "nope", "t", At(1)),
                         kb_.Categories->SetCategoryColor(ctx_, "nope", "red", At(1)),
                         kb_.Categories->SetCategoryParent(ctx_, "nope", "", At(1))}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "kanban category nope not found");
  }
}

}  // namespace
}  // namespace app::store
