/*
 * Drives Content's Restore and Search through the KanbanTest fixture, and parseKanbanTime on its
 * own. The helpers build well-formed snapshot columns and items, and the table of messages then
 * spoils them one rule at a time, so that each refusal has a single cause. Several restore tests
 * call Changes() before the restore and compare what it gives afterwards: one "updated" for a
 * success, nothing for a refusal.
 */
#include <gtest/gtest.h>

#include "app/kanban/content.h"
#include "app/kanban/normalize.h"
#include "app/kanban/service.h"
#include "app/kanban/testutil_test.h"

namespace app::kanban {
namespace {

// A snapshot of the board as the client holds it.
std::vector<RestoreColumnInput> Snapshot(const KanbanBoard& b) {
  // Turns a loaded board into restore input: times become text again, and items go from the column
  // record into the separate list that Restore reads.
  std::vector<RestoreColumnInput> out;
  for (const auto& c : b.Columns) {
    RestoreColumnInput rc{c, kit::FormatStored(c.CreatedAt), kit::FormatStored(c.UpdatedAt), {}};
    // Restore ignores items inside the column record, so they are cleared and the outer list alone
    // carries them.
    rc.Column.Items.clear();
    for (const auto& i : c.Items) {
      rc.Items.push_back(RestoreItemInput{i, kit::FormatStored(i.CreatedAt), kit::FormatStored(i.UpdatedAt)});
    }
    out.push_back(std::move(rc));
  }
  return out;
}

// Gives an item that passes the restore checks as long as the id is not blank or repeated and the
// column is the one it is placed in.
RestoreItemInput Item(const std::string& id, const std::string& column) {
  return RestoreItemInput{
      {.ID = id, .ColumnID = column, .Title = "card", .Done = false, .Color = "white", .ShowNumbers = false},
      "2024-01-01T00:00:00Z",
      "2024-01-01T00:00:00Z"};
}

RestoreItemInput item_at(const std::string& id, const std::string& column, int64_t sort) {
  RestoreItemInput i = Item(id, column);
  i.Item.SortIndex = sort;
  return i;
}

RestoreColumnInput Column(const std::string& id, std::vector<RestoreItemInput> items) {
  return RestoreColumnInput{{.ID = id, .Title = "col", .Color = "white", .X = 1, .Y = 2},
                            "2024-01-01T00:00:00Z",
                            "2024-01-01T00:00:00Z",
                            std::move(items)};
}

TEST_F(KanbanTest, RestoreFromItsOwnSnapshotGivesTheSameIDs) {
  auto b = NewBoard();
  auto col = NewColumn(b, {{"A", false}, {"B", true}});
  auto loaded = *svc_->Load(ctx_, b.ID);
  // Takes the changes published by the setup, so the last check sees the restore's change alone.
  Changes();
  auto r = Content(svc_).Restore(ctx_, b.ID, "natural", Snapshot(loaded));
  ASSERT_TRUE(r) << r.error().message();
  // Sizes are asserted, not just expected, because the loops index both boards by the same
  // position.
  ASSERT_EQ(r->Columns.size(), loaded.Columns.size());
  for (size_t i = 0; i < r->Columns.size(); ++i) {
    EXPECT_EQ(r->Columns[i].ID, loaded.Columns[i].ID);
    EXPECT_EQ(r->Columns[i].CreatedAt, loaded.Columns[i].CreatedAt);
    ASSERT_EQ(r->Columns[i].Items.size(), loaded.Columns[i].Items.size());
    for (size_t k = 0; k < r->Columns[i].Items.size(); ++k) {
      EXPECT_EQ(r->Columns[i].Items[k].ID, loaded.Columns[i].Items[k].ID);
      EXPECT_EQ(r->Columns[i].Items[k].UpdatedAt, loaded.Columns[i].Items[k].UpdatedAt);
    }
  }
  EXPECT_EQ(r->Title, loaded.Title);
  EXPECT_EQ(Changes(), std::vector<std::string>{"updated " + b.ID});
}

TEST_F(KanbanTest, RestoreMessagesWithTheirPositions) {
  struct Case {
    const char* name;
    std::vector<RestoreColumnInput> columns;
    const char* want;
  };
  // The column is taken by value, so the edit touches a private copy and each row starts from a
  // well-formed one.
  auto with = [](RestoreColumnInput c, auto edit) {
    edit(c);
    return c;
  };
  auto item_with = [](RestoreItemInput i, auto edit) {
    edit(i);
    return i;
  };
  // Each row breaks one rule. A colon after the position, as in "column[0]: unknown color", marks
  // an error wrapped from a normaliser; without it, as in "column[1] id is required", the restore
  // made the message itself. Duplicate ids are reported by id, without a position.
  const Case cases[] = {
      {"blank column id", {Column("c1", {}), Column(" ", {})}, "column[1] id is required"},
      {"duplicate column", {Column("c1", {}), Column(" c1 ", {})}, "duplicate column id: c1"},
      {"negative column sort",
       {with(Column("c1", {}), [](auto& c) { c.Column.SortIndex = -1; })},
       "column[0] sort_index must be >= 0"},
      {"column title", {with(Column("c1", {}), [](auto& c) { c.Column.Title = " "; })}, "column[0]: column title is required"},
      {"column colour", {with(Column("c1", {}), [](auto& c) { c.Column.Color = "red"; })}, "column[0]: unknown color"},
      {"column created blank",
       {with(Column("c1", {}), [](auto& c) { c.CreatedAt = ""; })},
       "column[0]: column created_at is required"},
      {"column updated bad",
       {with(Column("c1", {}), [](auto& c) { c.UpdatedAt = "yesterday"; })},
       "column[0]: invalid column updated_at: "},
      {"blank item id", {Column("c1", {Item("i1", "c1"), Item("", "c1")})}, "column[0].item[1] id is required"},
      {"duplicate item across columns",
       {Column("c1", {Item("i1", "c1")}), Column("c2", {Item("i1", "c2")})},
       "duplicate item id: i1"},
      {"item column id", {Column("c1", {}), Column("c2", {Item("i1", "c1")})}, "column[1].item[0] column_id must be c2"},
      {"negative item sort",
       {Column("c1", {item_with(Item("i1", "c1"), [](auto& i) { i.Item.SortIndex = -1; })})},
       "column[0].item[0] sort_index must be >= 0"},
      {"long item title",
       {Column("c1", {item_with(Item("i1", "c1"), [](auto& i) { i.Item.Title = std::string(3001, 'x'); })})},
       "column[0].item[0]: item title is too long"},
      {"blank item title",
       {Column("c1", {item_with(Item("i1", "c1"), [](auto& i) { i.Item.Title = " \t"; })})},
       "column[0].item[0] title is required"},
      {"empty item colour",
       {Column("c1", {Item("i0", "c1")}),
        Column("c2", {Item("i1", "c2"), item_with(Item("i2", "c2"), [](auto& i) { i.Item.Color = ""; })})},
       "column[1].item[1]: color is required"},
      {"item created blank",
       {Column("c1", {item_with(Item("i1", "c1"), [](auto& i) { i.CreatedAt = " "; })})},
       "column[0].item[0]: item created_at is required"},
      {"item updated bad",
       {Column("c1", {item_with(Item("i1", "c1"), [](auto& i) { i.UpdatedAt = "2024-13-01T00:00:00Z"; })})},
       "column[0].item[0]: invalid item updated_at: "},
  };
  auto b = NewBoard();
  auto col = NewColumn(b, {{"keep", false}});
  auto before = *svc_->Load(ctx_, b.ID);
  Changes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Content(svc_).Restore(ctx_, b.ID, "natural", c.columns);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    // A wanted text ending in ": " is only a prefix; what follows is the parser's own cause, so
    // the test asks that there is one and not what it says.
    if (std::string(c.want).ends_with(": ")) {
      EXPECT_GT(r.error().message().size(), std::string(c.want).size());
    }
  }
  // One board served all the cases, so this shows that none of them reached the store: same column
  // count, the card still there, same update time, no change published.
  auto after = *svc_->Load(ctx_, b.ID);
  ASSERT_EQ(after.Columns.size(), before.Columns.size());
  EXPECT_EQ(after.Columns.back().Items.size(), 1u);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  EXPECT_TRUE(Changes().empty());
}

TEST_F(KanbanTest, RestoreChecksTheBoardThenTheModeThenTheSnapshot) {
  // The blank column id makes this snapshot faulty in both calls. The first call has all three
  // faults and reports the board; the second has a real board and reports the mode.
  std::vector<RestoreColumnInput> bad = {Column("", {})};
  EXPECT_EQ(Content(svc_).Restore(ctx_, "nope", "bogus", bad).error(), ErrKanbanBoardNotFound);
  auto b = NewBoard();
  EXPECT_EQ(Content(svc_).Restore(ctx_, b.ID, "bogus", bad).error().message(), "unknown arrange mode: bogus");
}

TEST_F(KanbanTest, RestoreKeepsWhatTheSnapshotSays) {
  auto b = NewBoard();
  // The column and its first item share an id, which is allowed because uniqueness is kept per
  // kind. The padded ids must match once trimmed, and two items with sort index 0 are accepted
  // since only negative values are refused.
  auto c = Column(" shared ", {item_at("shared", " shared ", 0), item_at("i2", "shared", 0)});
  c.Column.X = 900;
  c.Column.Y = -40;
  c.Column.Width = 0;
  // 10:00 at +08:00 must come back as 02:00 UTC, and the quarter second of the next time must
  // survive storage.
  c.CreatedAt = "2024-05-01T10:00:00+08:00";
  c.UpdatedAt = "2024-05-01T02:00:00.25Z";
  c.Items[1].Item.Done = true;
  Changes();
  auto r = Content(svc_).Restore(ctx_, b.ID, "  order ", {c});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ArrangeMode, "order");
  ASSERT_EQ(r->Columns.size(), 1u);
  const auto& col = r->Columns[0];
  EXPECT_EQ(col.ID, "shared");
  EXPECT_EQ(col.X, 900);
  EXPECT_EQ(col.Y, -40);
  EXPECT_EQ(col.Width, 0);
  EXPECT_EQ(kit::FormatStored(col.CreatedAt), "2024-05-01T02:00:00Z");
  EXPECT_EQ(kit::FormatStored(col.UpdatedAt), "2024-05-01T02:00:00.25Z");
  ASSERT_EQ(col.Items.size(), 2u);
  EXPECT_EQ(col.Items[0].SortIndex, 0);
  EXPECT_EQ(col.Items[1].SortIndex, 0);
  EXPECT_EQ(Changes(), std::vector<std::string>{"updated " + b.ID});
  // An empty snapshot empties the board.
  auto empty = Content(svc_).Restore(ctx_, b.ID, "natural", {});
  ASSERT_TRUE(empty);
  // With no columns the checking loop never runs, so an empty snapshot is a normal success and the
  // mode is still set.
  EXPECT_TRUE(empty->Columns.empty());
  EXPECT_EQ(empty->ArrangeMode, "natural");
}

TEST_F(KanbanTest, RestoreOfAnotherBoardsIDFailsInTheStoreAndChangesNothing) {
  auto other = NewBoard("Other");
  auto taken = NewColumn(other, {});
  auto b = NewBoard();
  Changes();
  // The id is unique within this snapshot, so the in-memory checks pass and the refusal has to
  // come from ReplaceBoardContent.
  auto r = Content(svc_).Restore(ctx_, b.ID, "natural", {Column(taken.ID, {})});
  ASSERT_FALSE(r);
  // The three are the default columns of a new board, so the failed replace left the old content
  // whole and was not announced.
  EXPECT_EQ(svc_->Load(ctx_, b.ID)->Columns.size(), 3u);
  EXPECT_TRUE(Changes().empty());
}

TEST(KanbanTimeTest, ParseKanbanTime) {
  EXPECT_EQ(kit::FormatStored(*parseKanbanTime(" 2024-05-01T10:00:00+08:00 ", "x")), "2024-05-01T02:00:00Z");
  EXPECT_EQ(kit::FormatStored(*parseKanbanTime("2024-05-01T10:00:00.123456789Z", "x")),
            "2024-05-01T10:00:00.123456789Z");
  // U+3000 is the ideographic space; it is trimmed like any blank, so the value counts as missing
  // and not as unparsable.
  EXPECT_EQ(parseKanbanTime("\u3000", "item created_at").error().message(), "item created_at is required");
  // A date without a time is not RFC 3339. The parser's error is kept as the single cause under
  // the label.
  auto bad = parseKanbanTime("2024-05-01", "column created_at");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid column created_at: "));
  EXPECT_EQ(bad.error().causes().size(), 1u);
}

TEST_F(KanbanTest, SearchGivesCardsThenColumnsThenBoards) {
  auto b = NewBoard("Plan board");
  auto col = NewColumn(b, {{"Weekly plan", false}, {"plan two", false}, {"plan three", false}}, "Plan column");
  NewColumn(b, {}, "second plan col");
  // The query is trimmed and matched without regard to case. The limit of 2 holds for each kind:
  // three cards match and two are kept, then two columns and one board, five hits in all.
  auto hits = Content(svc_).Search(ctx_, " PLAN ", 2);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 5u);
  const char* kinds[] = {"item", "item", "column", "column", "board"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*hits)[i].Kind, kinds[i]);
  const SearchHit& card = (*hits)[0];
  EXPECT_EQ(card.BoardID, b.ID);
  EXPECT_EQ(card.BoardTitle, "Plan board");
  EXPECT_FALSE(card.ColumnTitle.empty());
  EXPECT_EQ(card.Fields, std::vector<std::string>{"title"});
  const SearchHit& column = (*hits)[2];
  EXPECT_EQ(column.BoardID, b.ID);
  EXPECT_EQ(column.BoardTitle, "Plan board");
  EXPECT_EQ(column.ColumnTitle, "");
  const SearchHit& board = (*hits)[4];
  EXPECT_EQ(board.Board.ID, b.ID);
  // Three default columns and the two made above.
  EXPECT_EQ(board.Board.ColumnCount, 5);
  // A board hit carries the board itself, so the fields that name a parent board stay empty.
  EXPECT_EQ(board.BoardID, "");
  EXPECT_EQ(board.BoardTitle, "");
  EXPECT_EQ(board.Snippet, "「Plan」 board");

  // A limit of 0 falls back to the default. Both words must count here, as the other titles with
  // "plan" are not returned.
  auto weekly = Content(svc_).Search(ctx_, "weekly PLAN", 0);
  ASSERT_EQ(weekly->size(), 1u);
  EXPECT_EQ((*weekly)[0].Snippet, "「Weekly plan」");
  EXPECT_EQ(Content(svc_).Search(ctx_, " \u3000", 5).error().message(), "search query is required");
}

TEST_F(KanbanTest, SearchSnippetsCutLongTitlesAndSkipMarkup) {
  auto b = NewBoard("B");
  // 30 + 6 + 30 characters with the match in the middle, so the snippet has to be cut at both
  // ends.
  std::string long_title = std::string(30, 'a') + "needle" + std::string(30, 'b');
  NewColumn(b, {{long_title, false}, {"<needle2>", false}});
  auto hits = Content(svc_).Search(ctx_, "needle", -5);
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& h : *hits) {
    // Hits are told apart by title because the test does not rely on their order.
    if (h.Item.Title == long_title) {
      EXPECT_TRUE(h.Snippet.starts_with("…"));
      EXPECT_TRUE(h.Snippet.ends_with("…"));
    } else {
      // The store finds this card, but the snippet helpers pass over text in angle brackets, so
      // the hit is returned with no snippet and no fields.
      EXPECT_EQ(h.Snippet, "");
      EXPECT_TRUE(h.Fields.empty());
    }
  }
}

}  // namespace
}  // namespace app::kanban
