// The kanban tools over the real kanban service and app.db.
#include "app/tool/kanban.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/kanban/service.h"
#include "app/tool/testutil_test.h"

namespace app::tool {
namespace {

// Runs the tools end to end, from argument text through the real service to the store, so the
// expected values below include rules kept by the service and not by the tools.
class KanbanToolsTest : public tooltest::WorkspaceToolTest {
 protected:
  void SetUp() override {
    // Must come first: the base class prepares the store_ that the service is built over.
    WorkspaceToolTest::SetUp();
    auto s = kanban::Service::New(store_->Kanban());
    // Ends the setup on failure, so that *s below is not read from an error result.
    ASSERT_TRUE(s) << s.error().message();
    AddApp(KanbanTools(*s), kKanbanGroup);
  }
  // Reads the board afresh and returns the column's item titles in displayed order. Needs board_
  // to be set; an unknown column gives an empty list.
  std::vector<std::string> Titles(const std::string& column_id) {
    kit::JSON board = Ok("GetKanbanBoard", R"({"board_id":")" + board_ + R"("})");
    std::vector<std::string> out;
    for (const auto& c : board["columns"]) {
      if (c["id"] != column_id) continue;
      for (const auto& it : c["items"]) out.push_back(it["title"]);
    }
    return out;
  }
  // The board that Titles reads; a test must assign it before calling Titles.
  std::string board_;
};

// Follows a board through create, list, rename, arrange and delete, with the title, mode and id
// rules checked on the way.
TEST_F(KanbanToolsTest, BoardsComeWithTheirStartingColumns) {
  EXPECT_EQ(OkText("ListKanbanBoards", ""), R"({"items":[]})");
  kit::JSON b = Ok("CreateKanbanBoard", R"({"title":"  发布  "})");
  EXPECT_EQ(b["title"], "发布");
  EXPECT_EQ(b["color"], "");
  EXPECT_EQ(b["viewport_zoom"], 1);
  EXPECT_EQ(b["arrange_mode"], "natural");
  // An assert and not an expect, because columns[2] is indexed further down.
  ASSERT_EQ(b["columns"].size(), 3u);
  std::vector<std::string> titles, colors;
  for (const auto& c : b["columns"]) {
    titles.push_back(c["title"]);
    colors.push_back(c["color"]);
    EXPECT_EQ(c["items"], kit::JSON::array());
    EXPECT_EQ(c["width"], 300);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"未开始", "进行中", "已完成"}));
  EXPECT_EQ(colors, (std::vector<std::string>{"fog", "lemon", "mint"}));
  // Later placements advance by 348, a width of 300 plus a gap of 48; the third column at 768 fits
  // that step.
  EXPECT_EQ(b["columns"][2]["x"], 768);

  kit::JSON list = Ok("ListKanbanBoards", "{}");
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["column_count"], 3);
  // The list gives a count in place of the columns, which keeps it short.
  EXPECT_FALSE(list["items"][0].contains("columns"));

  std::string id = b["id"];
  // 81 characters is one past the limit.
  EXPECT_EQ(Err("CreateKanbanBoard", R"({"title":")" + std::string(81, 'x') + R"("})"),
            Failure("CreateKanbanBoard", "board title is too long"));
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so the title is 80 characters but 240
  // bytes. Its success shows that the limit counts characters.
  for (int i = 0; i < 80; ++i) wide += "板";
  EXPECT_TRUE(Ok("CreateKanbanBoard", R"({"title":")" + wide + R"("})").is_object());
  EXPECT_EQ(Err("CreateKanbanBoard", R"({"title":")" + wide + "板" + R"("})"),
            Failure("CreateKanbanBoard", "board title is too long"));
  // The missing title decodes to an empty string, so the complaint comes from the service and not
  // from the decoder.
  EXPECT_EQ(Err("CreateKanbanBoard", "{}"), Failure("CreateKanbanBoard", "board title is required"));
  EXPECT_EQ(Err("GetKanbanBoard", R"({"board_id":"   "})"), Failure("GetKanbanBoard", "board_id is required"));
  EXPECT_EQ(Ok("UpdateKanbanBoard", R"({"board_id":")" + id + R"(","title":"新"})")["title"], "新");
  // Mode names are case-sensitive, though the call with " order " below shows that surrounding
  // spaces are dropped.
  EXPECT_EQ(Err("ArrangeKanbanBoard", R"({"board_id":")" + id + R"(","mode":"Order"})"),
            Failure("ArrangeKanbanBoard", "unknown arrange mode: Order"));
  EXPECT_EQ(Err("ArrangeKanbanBoard", R"({"board_id":")" + id + R"("})"),
            Failure("ArrangeKanbanBoard", "unknown arrange mode: "));
  EXPECT_EQ(Ok("ArrangeKanbanBoard", R"({"board_id":")" + id + R"(","mode":" order "})")["arrange_mode"], "order");
  // The padded id finds the board and comes back trimmed.
  EXPECT_EQ(OkText("DeleteKanbanBoard", R"({"board_id":" )" + id + R"( "})"), R"({"board_id":")" + id + R"(","ok":true})");
  // A second delete is an error, not a silent success.
  EXPECT_EQ(Err("DeleteKanbanBoard", R"({"board_id":")" + id + R"("})"), Failure("DeleteKanbanBoard", "kanban board not found"));
}

// Covers the two meanings of zero: on a create it asks for the default, on an update it is a value
// like any other.
TEST_F(KanbanToolsTest, ColumnsArePlacedByTheServiceAndMergedOnUpdate) {
  board_ = Ok("CreateKanbanBoard", R"({"title":"b"})")["id"];
  std::string b = R"("board_id":")" + board_ + R"(")";
  kit::JSON auto_placed = Ok("CreateKanbanColumn", "{" + b + R"(,"title":"新卡片","color":"sky"})");
  // One step right of the last starting column: 768 + 300 + 48 = 1116.
  EXPECT_EQ(auto_placed["x"], 1116);
  EXPECT_EQ(auto_placed["y"], 72);
  EXPECT_EQ(auto_placed["width"], 300);
  EXPECT_EQ(auto_placed["items"], kit::JSON::array());
  kit::JSON zero = Ok("CreateKanbanColumn", "{" + b + R"(,"title":"z","color":"sky","x":0,"y":0})");
  // Explicit zeros are placed like omitted ones, one step on: 1116 + 348 = 1464.
  EXPECT_EQ(zero["x"], 1464);
  kit::JSON given = Ok("CreateKanbanColumn", "{" + b + R"(,"title":"g","color":"sky","x":0,"y":100,"width":-5})");
  // x stays 0 because y is not 0; only the pair of zeros triggers automatic placement.
  EXPECT_EQ(given["x"], 0);
  EXPECT_EQ(given["y"], 100);
  EXPECT_EQ(given["width"], -5);
  EXPECT_EQ(Err("CreateKanbanColumn", "{" + b + R"(,"title":"r","color":"red"})"),
            Failure("CreateKanbanColumn", "unknown color"));
  EXPECT_EQ(Err("CreateKanbanColumn", "{" + b + R"(,"title":"r"})"), Failure("CreateKanbanColumn", "color is required"));
  EXPECT_EQ(Err("CreateKanbanColumn", R"({"title":"r"})"), Failure("CreateKanbanColumn", "board_id is required"));

  std::string col = given["id"];
  EXPECT_EQ(Err("UpdateKanbanColumn", R"({"column_id":")" + col + R"("})"),
            Failure("UpdateKanbanColumn", "at least one field is required to update"));
  // null is treated as absent, so this call fails just like the one without fields.
  EXPECT_EQ(Err("UpdateKanbanColumn", R"({"column_id":")" + col + R"(","x":null})"),
            Failure("UpdateKanbanColumn", "at least one field is required to update"));
  kit::JSON narrowed = Ok("UpdateKanbanColumn", R"({"column_id":")" + col + R"(","width":0})");
  // Stays 0 and does not become 300, since the default width applies only on a create. The title
  // and y below survive from the stored record.
  EXPECT_EQ(narrowed["width"], 0);
  EXPECT_EQ(narrowed["title"], "g");
  EXPECT_EQ(narrowed["y"], 100);
  // An empty title is a given field, so it passes the tool's check, overlays "g" and is refused by
  // the service.
  EXPECT_EQ(Err("UpdateKanbanColumn", R"({"column_id":")" + col + R"(","title":""})"),
            Failure("UpdateKanbanColumn", "column title is required"));
  EXPECT_EQ(OkText("DeleteKanbanColumn", R"({"column_id":")" + col + R"("})"),
            R"({"column_id":")" + col + R"(","ok":true})");
}

// Follows one column's order through creates, moves and done changes; each step starts from the
// order the previous one left.
TEST_F(KanbanToolsTest, ItemsArePlacedByDoneAndMovedByStrictIndex) {
  kit::JSON board = Ok("CreateKanbanBoard", R"({"title":"b"})");
  board_ = board["id"];
  std::string col = board["columns"][0]["id"];
  std::string other = board["columns"][1]["id"];
  std::string c = R"("column_id":")" + col + R"(")";
  std::vector<std::string> ids;
  // ids[0], ids[1] and ids[2] are A, B and C from here on, wherever the items move.
  for (const char* t : {"A", "B", "C"}) ids.push_back(Ok("CreateKanbanItem", "{" + c + R"(,"title":")" + t + R"(","color":"white"})")["id"]);
  kit::JSON unnamed = Ok("CreateKanbanItem", "{" + c + R"(,"title":" ","color":"white"})");
  // A blank item title is replaced by a numbered name, here for the fourth item, whereas blank
  // board and column titles are errors.
  EXPECT_EQ(unnamed["title"], "任务4");
  // Leaves three items again, which the index limits below depend on.
  EXPECT_EQ(Ok("DeleteKanbanItem", R"({"item_id":")" + unnamed["id"].get<std::string>() + R"("})")["ok"], true);

  // Left without its closing brace so that each call can append its own sort_index.
  std::string move = R"({"item_id":")" + ids[2] + R"(",)" + c;
  EXPECT_EQ(Ok("MoveKanbanItem", move + R"(,"sort_index":0})")["sort_index"], 0);
  EXPECT_EQ(Titles(col), (std::vector<std::string>{"C", "A", "B"}));
  // The index is the item's final place: C leaves [C, A, B], and position 2 of the result is the
  // end.
  EXPECT_EQ(Ok("MoveKanbanItem", move + R"(,"sort_index":2})")["sort_index"], 2);
  EXPECT_EQ(Titles(col), (std::vector<std::string>{"A", "B", "C"}));
  // With three items in its own column C can take places 0 to 2, so 3 is refused and not clamped.
  EXPECT_EQ(Err("MoveKanbanItem", move + R"(,"sort_index":3})"),
            Failure("MoveKanbanItem", "sort_index 3 is out of range for column " + col));
  EXPECT_EQ(Err("MoveKanbanItem", move + R"(,"sort_index":-1})"), Failure("MoveKanbanItem", "sort_index must be >= 0"));
  // rfind from position 0 tests for a prefix, as the rest of the message is the decoder's own
  // wording.
  EXPECT_EQ(Err("MoveKanbanItem", move + R"(,"sort_index":1.5})").rfind("tool MoveKanbanItem execute: decode tool args: ", 0),
            0u);
  EXPECT_EQ(Err("MoveKanbanItem", R"({"column_id":")" + col + R"("})"), Failure("MoveKanbanItem", "item_id is required"));
  // Without sort_index the default 0 applies and C goes to the front.
  EXPECT_EQ(Ok("MoveKanbanItem", move + "}")["sort_index"], 0);
  EXPECT_EQ(Titles(col), (std::vector<std::string>{"C", "A", "B"}));

  // Done items sink; a new open item goes before the first done one.
  kit::JSON done = Ok("UpdateKanbanItem", R"({"item_id":")" + ids[2] + R"(","done":true})");
  EXPECT_EQ(done["done"], true);
  // Marking C done moved it from first to last without a move call.
  EXPECT_EQ(Titles(col), (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_TRUE(Ok("CreateKanbanItem", "{" + c + R"(,"title":"D","color":"sky"})").is_object());
  // D takes index 2, after the open A and B and ahead of the done C.
  EXPECT_EQ(Titles(col), (std::vector<std::string>{"A", "B", "D", "C"}));
  // A change of color leaves the position alone.
  EXPECT_EQ(Ok("UpdateKanbanItem", R"({"item_id":")" + ids[0] + R"(","color":"mint"})")["sort_index"], 0);
  EXPECT_EQ(Err("UpdateKanbanItem", R"({"item_id":")" + ids[0] + R"(","done":null})"),
            Failure("UpdateKanbanItem", "at least one field is required to update"));

  // A move to another column renumbers the one left behind.
  kit::JSON moved = Ok("MoveKanbanItem", R"({"item_id":")" + ids[0] + R"(","column_id":")" + other + R"(","sort_index":0})");
  EXPECT_EQ(moved["column_id"], other);
  kit::JSON left = Ok("GetKanbanBoard", R"({"board_id":")" + board_ + R"("})")["columns"][0];
  // With A gone from [A, B, D, C], the remaining three must be numbered 0, 1, 2 with no gap.
  for (size_t i = 0; i < left["items"].size(); ++i) EXPECT_EQ(left["items"][i]["sort_index"], i);
  EXPECT_EQ(OkText("DeleteKanbanItem", R"({"item_id":" )" + ids[1] + R"( "})"), R"({"item_id":")" + ids[1] + R"(","ok":true})");
}

}  // namespace
}  // namespace app::tool
