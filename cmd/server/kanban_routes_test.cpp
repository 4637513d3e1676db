// End-to-end: the kanban, profile, briefing and discover routes of the
// release server binary, with its kanban live socket, as the web UI drives
// them. Profiles and briefings are written the only way they are written:
// by an agent's tools, against a fake model endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include "cmd/server/devserver_test.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/rawdb.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/httptest/websocket.h"
#include "testing/wait/wait.h"

namespace {

using ::testing::wait::WaitUntil;

using namespace std::chrono_literals;
namespace fm = testing::fakemodel;
namespace ht = testing::httptest;

const std::string kKanbanToken = "5f4e3d2c1b0a99887766554433221100ffeeddccbbaa99887766554433221100";
// How long a live frame may take to arrive on a loaded sanitizer build.
constexpr std::chrono::milliseconds kKanbanFrameWait = 15s;

std::string kanbanChange(const std::string& type, const std::string& board_id) {
  return R"({"type":")" + type + R"(","board_id":")" + board_id + "\"}";
}

class KanbanServer : public cmd::server::DevServerTest {
 protected:
  KanbanServer() : DevServerTest(kKanbanToken) {}

  // The server runs from the start; a test that needs a model endpoint
  // starts its own.
  void SetUp() override {
    Prepare();
    if (HasFatalFailure()) return;
    Start();
  }

  // The body that answered with status 200; an empty object otherwise.
  kit::JSON OK(const std::string& method, const std::string& target, const kit::JSON& body = nullptr) {
    auto [status, reply] = Call(method, target, body);
    EXPECT_EQ(status, 200) << method << " " << target << " " << reply.dump();
    return status == 200 ? reply : kit::JSON::object();
  }

  std::unique_ptr<ht::WebSocketClient> Live() {
    auto ws = std::make_unique<ht::WebSocketClient>(
        port_, "/api/kanban/live",
        std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + kKanbanToken}});
    EXPECT_TRUE(ws->ok()) << ws->handshake().status << " " << ws->handshake().body;
    return ws;
  }
  static std::string Next(ht::WebSocketClient& ws) { return ws.ReadText(kKanbanFrameWait).value_or("<no frame>"); }

  std::string NewBoard(const std::string& title, const std::string& category_id = "") {
    return OK("POST", "/api/kanban/boards", {{"title", title}, {"category_id", category_id}}).value("id", "");
  }
  std::string NewItem(const std::string& column_id, const std::string& title, bool done = false) {
    return OK("POST", "/api/kanban/columns/" + column_id + "/items",
              {{"title", title}, {"color", "sky"}, {"done", done}})
        .value("id", "");
  }
  // Title:sort_index of each item of one column, in the order GET answers.
  std::vector<std::string> Order(const std::string& board_id, size_t column) {
    kit::JSON board = OK("GET", "/api/kanban/boards/" + board_id);
    std::vector<std::string> out;
    if (!board.contains("columns") || board["columns"].size() <= column) return out;
    for (const auto& it : board["columns"][column]["items"]) {
      out.push_back(it.value("title", "") + ":" + std::to_string(it.value("sort_index", -1)));
    }
    return out;
  }
};

TEST_F(KanbanServer, NewBoardsColumnsCardOrderAndAMoveAcrossBoards) {
  auto live = Live();
  kit::JSON board = OK("POST", "/api/kanban/boards", {{"title", "  路线图  "}});
  std::string id = board.value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Next(*live), kanbanChange("created", id));
  EXPECT_EQ(board["title"], "路线图");
  EXPECT_EQ(board["category_id"], "");
  EXPECT_EQ(board["color"], "");
  EXPECT_EQ(board["viewport_zoom"], 1);
  EXPECT_EQ(board["arrange_mode"], "natural");
  struct DefaultColumn {
    const char* title;
    const char* color;
    double x;
  } defaults[] = {{"未开始", "fog", 72}, {"进行中", "lemon", 420}, {"已完成", "mint", 768}};
  ASSERT_EQ(board["columns"].size(), 3u) << board.dump();
  for (size_t i = 0; i < 3; ++i) {
    const kit::JSON& c = board["columns"][i];
    EXPECT_EQ(c["title"], defaults[i].title) << i;
    EXPECT_EQ(c["color"], defaults[i].color) << i;
    EXPECT_EQ(c["x"], defaults[i].x) << i;
    EXPECT_EQ(c["y"], 72) << i;
    EXPECT_EQ(c["width"], 300) << i;
    EXPECT_EQ(c["height"], 0) << i;
    EXPECT_EQ(c["sort_index"], static_cast<int>(i));
    EXPECT_EQ(c["show_numbers"], false);
    EXPECT_EQ(c["items"], kit::JSON::array());
    EXPECT_EQ(c["board_id"], id);
  }

  // A column without a position lands 48 right of the rightmost edge.
  kit::JSON added = OK("POST", "/api/kanban/boards/" + id + "/columns", {{"title", "待定"}, {"color", "sky"}});
  EXPECT_EQ(added["x"], 1116);
  EXPECT_EQ(added["y"], 72);
  EXPECT_EQ(added["width"], 300);
  EXPECT_EQ(added["sort_index"], 3);
  EXPECT_EQ(added["items"], kit::JSON::array());
  EXPECT_EQ(Next(*live), kanbanChange("updated", id));

  // A new undone card goes in front of the first done one; a card marked
  // done goes behind the done ones.
  std::string col = board["columns"][0].value("id", "");
  std::string a = NewItem(col, "A");
  std::string b = NewItem(col, "B");
  NewItem(col, "C", true);
  NewItem(col, "D");
  EXPECT_EQ(Order(id, 0), (std::vector<std::string>{"A:0", "B:1", "D:2", "C:3"}));
  OK("PATCH", "/api/kanban/items/" + b, {{"title", "B"}, {"color", "sky"}, {"done", true}});
  EXPECT_EQ(Order(id, 0), (std::vector<std::string>{"A:0", "D:1", "C:2", "B:3"}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Next(*live), kanbanChange("updated", id)) << i;

  // A card moved into another board's column: the target board, then the
  // source board, whose view would otherwise keep the card.
  std::string other = NewBoard("第二块");
  EXPECT_EQ(Next(*live), kanbanChange("created", other));
  std::string target = OK("GET", "/api/kanban/boards/" + other)["columns"][0].value("id", "");
  kit::JSON moved = OK("POST", "/api/kanban/items/" + a + "/move", {{"column_id", target}, {"sort_index", 0}});
  EXPECT_EQ(moved["column_id"], target);
  EXPECT_EQ(moved["sort_index"], 0);
  EXPECT_EQ(Next(*live), kanbanChange("updated", other));
  EXPECT_EQ(Next(*live), kanbanChange("updated", id));
  EXPECT_EQ(Order(id, 0), (std::vector<std::string>{"D:0", "C:1", "B:2"}));
  EXPECT_EQ(Order(other, 0), (std::vector<std::string>{"A:0"}));

  // Beyond the end of the target's other cards, and below 0, nothing moves.
  auto [s1, e1] = Call("POST", "/api/kanban/items/" + b + "/move", {{"column_id", target}, {"sort_index", 2}});
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(e1.value("error", ""), "sort_index 2 is out of range for column " + target);
  auto [s2, e2] = Call("POST", "/api/kanban/items/" + b + "/move", {{"column_id", target}, {"sort_index", -1}});
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(e2.value("error", ""), "sort_index must be >= 0");
  EXPECT_EQ(Order(id, 0), (std::vector<std::string>{"D:0", "C:1", "B:2"}));
}

TEST_F(KanbanServer, RestoreKeepsIdsAndRefusesADuplicateItemWhole) {
  std::string id = NewBoard("恢复");
  kit::JSON board = OK("GET", "/api/kanban/boards/" + id);
  std::string first = board["columns"][0].value("id", "");
  std::string second = board["columns"][1].value("id", "");
  NewItem(first, "一");
  NewItem(first, "二", true);
  NewItem(second, "三");
  auto got = ht::Do(port_, {"GET", "/api/kanban/boards/" + id, {{"Authorization", "Bearer " + kKanbanToken}}, ""});
  ASSERT_EQ(got.status, 200);
  kit::JSON before = kit::JSON::parse(got.body);

  auto live = Live();
  // The board's own JSON is a snapshot of itself: the same ids and times
  // come back, only the board's update time moves.
  auto put = ht::Do(port_, {"PUT", "/api/kanban/boards/" + id + "/restore",
                            {{"Authorization", "Bearer " + kKanbanToken}, {"Content-Type", "application/json"}},
                            got.body});
  ASSERT_EQ(put.status, 200) << put.body;
  kit::JSON restored = kit::JSON::parse(put.body);
  EXPECT_EQ(Next(*live), kanbanChange("updated", id));
  kit::JSON a = before, b = restored;
  a.erase("updated_at");
  b.erase("updated_at");
  EXPECT_EQ(b, a);

  // Two cards of two columns under one id: refused before anything is
  // stored, and nothing is published.
  kit::JSON twin = restored;
  std::string dup = twin["columns"][0]["items"][0].value("id", "");
  twin["columns"][1]["items"][0]["id"] = dup;
  auto [st, err] = Call("PUT", "/api/kanban/boards/" + id + "/restore", twin);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(err.value("error", ""), "duplicate item id: " + dup);
  EXPECT_EQ(OK("GET", "/api/kanban/boards/" + id), restored);
  std::string later = NewBoard("之后");
  EXPECT_EQ(Next(*live), kanbanChange("created", later));

  // Ids are unique across boards: taking another board's column id fails
  // in the store, and both boards stay as they were.
  kit::JSON other = OK("GET", "/api/kanban/boards/" + later);
  kit::JSON taken = restored;
  taken["columns"][2]["id"] = other["columns"][0]["id"];
  for (auto& it : taken["columns"][2]["items"]) it["column_id"] = other["columns"][0]["id"];
  EXPECT_EQ(Call("PUT", "/api/kanban/boards/" + id + "/restore", taken).first, 400);
  EXPECT_EQ(OK("GET", "/api/kanban/boards/" + id), restored);
  EXPECT_EQ(OK("GET", "/api/kanban/boards/" + later), other);

  // A card may bear a column's id: the two kinds are kept apart.
  kit::JSON shared = restored;
  shared["columns"][1]["items"][0]["id"] = first;
  EXPECT_EQ(Call("PUT", "/api/kanban/boards/" + id + "/restore", shared).first, 200);
}

TEST_F(KanbanServer, DeletingACategoryTreeDeletesItsBoardsThenTellsTheCatalog) {
  std::string c1 = OK("POST", "/api/kanban/categories", {{"title", "C1"}}).value("id", "");
  std::string c2 = OK("POST", "/api/kanban/categories", {{"title", "C2"}, {"parent_id", c1}}).value("id", "");
  std::string c3 = OK("POST", "/api/kanban/categories", {{"title", "C3"}, {"parent_id", c2}}).value("id", "");
  std::string b1 = NewBoard("在 C1", c1);
  std::string b2 = NewBoard("在 C2", c2);
  std::string b3 = NewBoard("在 C3", c3);
  std::string outside = NewBoard("不在其中");
  auto [ms, me] = Call("POST", "/api/kanban/categories/" + c1 + "/move", {{"parent_id", c3}});
  EXPECT_EQ(ms, 400);
  EXPECT_EQ(me.value("error", ""), "category cannot move into its child");

  auto live = Live();
  kit::JSON done = OK("DELETE", "/api/kanban/categories/" + c1);
  EXPECT_EQ(done, kit::JSON({{"ok", true}}));
  std::set<std::string> deleted;
  for (int i = 0; i < 3; ++i) {
    kit::JSON change = kit::JSON::parse(Next(*live), nullptr, false);
    EXPECT_EQ(change.value("type", ""), "deleted") << change.dump();
    deleted.insert(change.value("board_id", ""));
  }
  EXPECT_EQ(deleted, (std::set<std::string>{b1, b2, b3}));
  EXPECT_EQ(Next(*live), kanbanChange("catalog", ""));

  EXPECT_EQ(OK("GET", "/api/kanban/categories"), kit::JSON::array());
  kit::JSON boards = OK("GET", "/api/kanban/boards");
  ASSERT_EQ(boards.size(), 1u) << boards.dump();
  EXPECT_EQ(boards[0]["id"], outside);
  auto [gs, ge] = Call("GET", "/api/kanban/boards/" + b3);
  EXPECT_EQ(gs, 404);
  EXPECT_EQ(ge.value("error", ""), "kanban board not found");
  auto [ds, de] = Call("DELETE", "/api/kanban/categories/" + c1);
  EXPECT_EQ(ds, 400);
  EXPECT_EQ(de.value("error", ""), "kanban category " + c1 + " not found");

  // A cycle written into the stored tree behind the server's back: the walks
  // end with a refusal, and the server goes on answering.
  std::string x = OK("POST", "/api/kanban/categories", {{"title", "X"}}).value("id", "");
  std::string y = OK("POST", "/api/kanban/categories", {{"title", "Y"}, {"parent_id", x}}).value("id", "");
  std::string z = OK("POST", "/api/kanban/categories", {{"title", "Z"}}).value("id", "");
  {
    testing::fixtures::RawDB db(dir_ + "/data/app.db");
    db.Exec("UPDATE kanban_categories SET parent_id = ? WHERE id = ?", {y, x});
  }
  auto [cs, ce] = Call("POST", "/api/kanban/categories/" + z + "/move", {{"parent_id", y}});
  EXPECT_EQ(cs, 400);
  EXPECT_EQ(ce.value("error", ""), "category cannot move into its child");
  auto [xs, xe] = Call("DELETE", "/api/kanban/categories/" + x);
  EXPECT_EQ(xs, 400);
  EXPECT_EQ(xe.value("error", ""), "kanban category cycle while deleting " + x);
  EXPECT_EQ(OK("GET", "/api/kanban/categories").size(), 3u);
}

TEST_F(KanbanServer, SearchAnswersItemsThenColumnsThenBoards) {
  std::string id = NewBoard("北极星看板");
  std::string col =
      OK("POST", "/api/kanban/boards/" + id + "/columns", {{"title", "北极星 列"}, {"color", "mint"}}).value("id", "");
  std::string item = NewItem(col, "盯住北极星 的条目");
  NewBoard("无关");

  kit::JSON hits = OK("GET", "/api/kanban/search?q=%E5%8C%97%E6%9E%81%E6%98%9F");  // 北极星
  ASSERT_EQ(hits.size(), 3u) << hits.dump();
  EXPECT_EQ(hits[0]["kind"], "item");
  EXPECT_EQ(hits[0]["id"], item);
  EXPECT_EQ(hits[0]["board_id"], id);
  EXPECT_EQ(hits[0]["board_title"], "北极星看板");
  EXPECT_EQ(hits[0]["column_title"], "北极星 列");
  EXPECT_EQ(hits[0]["snippet"], "盯住「北极星」 的条目");
  EXPECT_EQ(hits[0]["hit_fields"], kit::JSON::array({"title"}));
  EXPECT_EQ(hits[1]["kind"], "column");
  EXPECT_EQ(hits[1]["id"], col);
  EXPECT_FALSE(hits[1].contains("column_title"));
  EXPECT_EQ(hits[2]["kind"], "board");
  EXPECT_EQ(hits[2]["id"], id);
  EXPECT_EQ(hits[2]["column_count"], 4);
  EXPECT_FALSE(hits[2].contains("viewport_zoom"));

  // Wildcards of LIKE are plain characters; limit is bounded.
  EXPECT_EQ(OK("GET", "/api/kanban/search?q=%25"), kit::JSON::array());
  EXPECT_EQ(Call("GET", "/api/kanban/search?q=a&limit=0").first, 400);
  auto [bs, be] = Call("GET", "/api/kanban/search?q=%20%20");
  EXPECT_EQ(bs, 400);
  EXPECT_EQ(be.value("error", ""), "search query is required");
}

TEST_F(KanbanServer, ProfileBriefingsAndFollowsWrittenByAnAgentAndRead) {
  // Nothing stored yet.
  auto [bs, be] = Call("GET", "/api/briefings");
  EXPECT_EQ(bs, 404);
  EXPECT_EQ(be.value("error", ""), "briefing not found");
  auto [ds, de] = Call("GET", "/api/briefings?day=2025-3-7");
  EXPECT_EQ(ds, 400);
  EXPECT_EQ(de.value("error", "").rfind("invalid day \"2025-3-7\": ", 0), 0u) << de.dump();
  kit::JSON fresh = OK("GET", "/api/profile");
  EXPECT_EQ(fresh["empty"], true);
  EXPECT_EQ(fresh["items"], kit::JSON::array());
  std::string created_at = fresh.value("created_at", "");
  EXPECT_FALSE(created_at.empty());

  // An agent saves a profile and a briefing through its tools.
  auto model = fm::Server::Start();
  ASSERT_TRUE(model);
  fake_ = std::move(*model);
  // Shared with the fallback, which the onboarding run below may still call
  // after this body has ended.
  auto step = std::make_shared<std::atomic<int>>(0);
  fake_->SetFallback([step](const fm::RecordedRequest&) {
    int n = ++*step;
    if (n == 1) {
      return fm::chat::Answer(
          "p1", {},
          {{"c_profile", "SaveUserProfile",
            R"({"display_name":"老王","summary":"做独立开发","items":[{"kind":"work","title":"产品","content":"做看板工具"}]})"}});
    }
    if (n == 2) {
      return fm::chat::Answer(
          "p2", {}, {{"c_brief", "SaveBriefing", R"({"day":"2025-03-01","items":[{"body":"早上好"},{"body":"两件事"}]})"}});
    }
    return fm::chat::Answer("p3", {"记好了。"});
  });
  kit::JSON m = OK("POST", "/api/models", cmd::server::FakeModelBody(fake_->base_url()));
  std::string model_id = m.value("id", "");
  std::string inst = OK("POST", "/api/instances", {{"workspace", dir_ + "/ws"}, {"model_id", model_id}}).value("id", "");
  ASSERT_EQ(Call("POST", "/api/instances/" + inst + "/messages", {{"content", "记住我"}}).first, 202);
  std::string status;
  WaitUntil([&] {
    auto [st, snap] = Call("GET", "/api/instances/" + inst);
    status = snap.contains("instance") ? snap["instance"].value("status", "") : "";
    return status == "completed" || status == "failed";
  });
  ASSERT_EQ(status, "completed") << child_->Output();

  kit::JSON saved = OK("GET", "/api/profile");
  EXPECT_EQ(saved["empty"], false);
  EXPECT_EQ(saved["display_name"], "老王");
  ASSERT_EQ(saved["items"].size(), 1u) << saved.dump();
  EXPECT_EQ(saved["items"][0]["source"], "onboarding");
  EXPECT_EQ(saved["items"][0]["enabled"], true);
  auto [os, oe] = Call("POST", "/api/profile/onboarding", {{"model_id", model_id}});
  EXPECT_EQ(os, 409);
  EXPECT_EQ(oe.value("error", ""), "user profile already has data");

  kit::JSON latest = OK("GET", "/api/briefings");
  EXPECT_EQ(latest["day"], "2025-03-01");
  ASSERT_EQ(latest["items"].size(), 2u);
  EXPECT_EQ(latest["items"][0]["body"], "早上好");
  EXPECT_EQ(latest["items"][0]["sort_order"], 1);
  EXPECT_EQ(OK("GET", "/api/briefings?day=%202025-03-01%20"), latest);
  auto [ms, me] = Call("GET", "/api/briefings?day=2025-03-02");
  EXPECT_EQ(ms, 404);
  EXPECT_EQ(me.value("error", ""), "briefing not found");

  // Clearing empties the profile and keeps its creation time.
  kit::JSON cleared = OK("DELETE", "/api/profile");
  EXPECT_EQ(cleared["empty"], true);
  EXPECT_EQ(cleared["display_name"], "");
  EXPECT_EQ(cleared["summary"], "");
  EXPECT_EQ(cleared["items"], kit::JSON::array());
  EXPECT_EQ(cleared["created_at"], created_at);
  EXPECT_NE(cleared["updated_at"], saved["updated_at"]);
  EXPECT_EQ(OK("GET", "/api/profile"), cleared);
  auto [ns, started] = Call("POST", "/api/profile/onboarding", {{"model_id", model_id}});
  EXPECT_EQ(ns, 200) << started.dump();

  // A follow of one platform and handle exists once; case tells handles apart.
  kit::JSON follow = OK("POST", "/api/discover/follows", {{"platform", "x"}, {"handle", "abc"}});
  EXPECT_EQ(follow["display_name"], "abc");
  auto [fs, fe] = Call("POST", "/api/discover/follows", {{"platform", " x "}, {"handle", "abc"}, {"display_name", "又一个"}});
  EXPECT_EQ(fs, 409);
  EXPECT_EQ(fe.value("error", ""), "discover follow already exists");
  EXPECT_EQ(Call("POST", "/api/discover/follows", {{"platform", "x"}, {"handle", "ABC"}}).first, 200);
  std::string fid = follow.value("id", "");
  EXPECT_EQ(OK("DELETE", "/api/discover/follows/" + fid), kit::JSON({{"ok", true}}));
  auto [gone, ge] = Call("DELETE", "/api/discover/follows/" + fid);
  EXPECT_EQ(gone, 404);
  EXPECT_EQ(ge.value("error", ""), "discover follow not found");
}

}  // namespace
