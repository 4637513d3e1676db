// The kanban routes against the real server: the live socket shared by two
// clients, a board read back and restored unchanged, the statuses of a
// missing board and a missing category, and items placed by their done
// flag.
#include <gtest/gtest.h>

#include <string>

#include "app/handler/testutil_test.h"
#include "testing/httptest/websocket.h"

namespace app::handler {
namespace {

using testutil::Server;
namespace tu = testutil;

// GoogleTest builds a new fixture for each TEST_F and runs SetUp first, so no test shares a server
// with another. The last test relies on this when it expects exactly one board in the list.
class KanbanRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use
    // server_ without checking it.
    ASSERT_TRUE(server_);
  }
  // Opens one more socket on the live route with the bearer token. The check is EXPECT because
  // ASSERT needs a function returning void, so a failed connection is recorded and the client is
  // still returned.
  std::unique_ptr<testing::httptest::WebSocketClient> Live() {
    auto ws = std::make_unique<testing::httptest::WebSocketClient>(
        server_->port(), "/api/kanban/live",
        std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + testutil::kToken}});
    EXPECT_TRUE(ws->ok());
    return ws;
  }
  std::unique_ptr<Server> server_;
};

TEST_F(KanbanRoutes, TwoLiveClientsBothSeeACategoryChange) {
  // Both sockets must be open before the POST, or the event could be sent before a client is there
  // to read it.
  auto a = Live();
  auto b = Live();
  auto [status, body] = server_->Call("POST", "/api/kanban/categories", kit::JSON{{"title", "工作"}});
  ASSERT_EQ(status, 200) << body.dump();
  // value_or turns a read that yields nothing into an ordinary mismatch. A catalog event carries
  // an empty board_id, while the created event further down names its board.
  EXPECT_EQ(a->ReadText(tu::kWait).value_or(""), "{\"type\":\"catalog\",\"board_id\":\"\"}");
  EXPECT_EQ(b->ReadText(tu::kWait).value_or(""), "{\"type\":\"catalog\",\"board_id\":\"\"}");
  // With one client gone, the next event must still reach the other.
  a->Close();
  std::tie(status, body) = server_->Call("POST", "/api/kanban/boards", kit::JSON{{"title", "B"}});
  EXPECT_EQ(b->ReadText(tu::kWait).value_or(""),
            "{\"type\":\"created\",\"board_id\":\"" + body.value("id", "") + "\"}");
}

TEST_F(KanbanRoutes, ABoardReadBackAndRestoredIsIdentical) {
  auto [status, board] = server_->Call("POST", "/api/kanban/boards", kit::JSON{{"title", "  计划  "}});
  ASSERT_EQ(status, 200) << board.dump();
  EXPECT_EQ(board["title"], "计划");
  // Fatal, because columns[0] is indexed just below.
  ASSERT_EQ(board["columns"].size(), 3u);
  EXPECT_EQ(board["viewport_zoom"], 1);
  EXPECT_EQ(board["arrange_mode"], "natural");
  std::string id = board.value("id", "");
  std::string col = board["columns"][0].value("id", "");
  for (const char* t : {"A", "B"}) server_->Call("POST", "/api/kanban/columns/" + col + "/items", kit::JSON{{"title", t}, {"color", "sky"}});
  auto [s1, done] = server_->Call("POST", "/api/kanban/columns/" + col + "/items",
                                  kit::JSON{{"title", "C"}, {"color", "sky"}, {"done", true}});
  ASSERT_EQ(s1, 200) << done.dump();
  // With A, B and the done C already there, an item sent without a title is the fourth and is
  // named 任务4. It takes index 2, after A at 0 and B at 1, and C has to follow it.
  auto [s2, mid] = server_->Call("POST", "/api/kanban/columns/" + col + "/items", kit::JSON{{"color", "sky"}});
  ASSERT_EQ(s2, 200) << mid.dump();
  EXPECT_EQ(mid["title"], "任务4");
  EXPECT_EQ(mid["sort_index"], 2);  // before the done item

  auto get = server_->Do("GET", "/api/kanban/boards/" + id);
  ASSERT_EQ(get.status, 200);
  // The body of the GET is sent back as raw text, not parsed and written again, so the restore
  // receives exactly what the read gave out.
  auto restored = server_->Do("PUT", "/api/kanban/boards/" + id + "/restore", get.body);
  ASSERT_EQ(restored.status, 200) << restored.body;
  auto before = tu::Parse(get.body), after = tu::Parse(restored.body);
  // The time stamp may differ after a restore; all other fields, ids and order included, must
  // match.
  before.erase("updated_at");
  after.erase("updated_at");
  EXPECT_EQ(after, before);

  // Without an arrange_mode the error quotes an empty mode, so the message ends right after the
  // colon and space.
  auto [s3, e3] = server_->Call("PUT", "/api/kanban/boards/" + id + "/restore", kit::JSON{{"columns", kit::JSON::array()}});
  EXPECT_EQ(s3, 400);
  EXPECT_EQ(e3.value("error", ""), "unknown arrange mode: ");
}

TEST_F(KanbanRoutes, MissingBoardsAre404AndMissingCategories400) {
  // A null body sends the request without one, and an empty error means that only the status is
  // checked, as for the fractional sort_index 1.5. Where both item and column are missing, the
  // column is the one reported.
  struct Case {
    std::string method, target;
    kit::JSON body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/kanban/boards/nope", nullptr, 404, "kanban board not found"},
      {"POST", "/api/kanban/boards/nope/move", kit::JSON::object(), 404, "kanban board not found"},
      {"POST", "/api/kanban/boards", {{"title", "t"}, {"category_id", "c9"}}, 400, "kanban category c9 not found"},
      {"PATCH", "/api/kanban/boards/nope/viewport", {{"zoom", 0.2}}, 404, "kanban board not found"},
      {"GET", "/api/kanban/search", nullptr, 400, "search query is required"},
      {"GET", "/api/kanban/search?q=x&limit=101", nullptr, 400, "limit must be <= 100"},
      {"POST", "/api/kanban/items/nope/move", {{"column_id", "nope"}, {"sort_index", 0}}, 404, "kanban column not found"},
      {"POST", "/api/kanban/items/nope/move", {{"column_id", "c"}, {"sort_index", 1.5}}, 400, ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = c.body.is_null() ? server_->Call(c.method, c.target) : server_->Call(c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.target << " " << body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(body.value("error", ""), c.error) << c.target;
    }
  }
  auto [status, board] = server_->Call("POST", "/api/kanban/boards", kit::JSON{{"title", "B"}});
  std::string id = board.value("id", "");
  auto [s1, vp] = server_->Call("PATCH", "/api/kanban/boards/" + id + "/viewport", kit::JSON{{"x", 1.5}, {"zoom", 2.8}});
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(vp["viewport_x"], 1.5);
  auto [s2, col] = server_->Call("PUT", "/api/kanban/boards/" + id + "/color", kit::JSON{{"color", " blue "}});
  EXPECT_EQ(col["color"], "blue");
  // Recolouring must leave updated_at as the viewport change returned it.
  EXPECT_EQ(col["updated_at"], vp["updated_at"]);
  auto [s3, list] = server_->Call("GET", "/api/kanban/boards");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["column_count"], 3);
  EXPECT_FALSE(list[0].contains("columns"));
}

}  // namespace
}  // namespace app::handler
