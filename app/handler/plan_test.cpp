// The plan routes against the real server: plan times in and out, the
// window checks, the whole-item replace, references and the live socket.
#include <gtest/gtest.h>

#include <string>

#include "app/handler/testutil_test.h"
#include "testing/httptest/websocket.h"

namespace app::handler {
namespace {

using testutil::Server;
namespace tu = testutil;

// Takes one item through create, list, references, replace, search and delete. The steps depend on
// each other: the list sizes of 1 hold because this is the only item ever stored.
TEST(PlanRoutes, TimesWindowsReplacesAndReferences) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  // Connected before the first write, so that the created event can't be missed.
  testing::httptest::WebSocketClient ws(server->port(), "/api/plan/live",
                                        {{"Authorization", "Bearer " + testutil::kToken}});
  ASSERT_TRUE(ws.ok());

  // The values are picked to change on the way: .500Z comes back as .5Z, 18:30 at +08:00 as
  // 10:30Z, and the status loses its spaces.
  auto [status, item] = server->Call("POST", "/api/plan/items",
                                     kit::JSON{{"title", "会"}, {"notes", "n"}, {"start_at", "2025-03-01T09:30:00.500Z"},
                                               {"end_at", "2025-03-01T18:30:00+08:00"}, {"status", " done "}});
  ASSERT_EQ(status, 200) << item.dump();
  std::string id = item.value("id", "");
  EXPECT_EQ(item["start_at"], "2025-03-01T09:30:00.5Z");
  EXPECT_EQ(item["end_at"], "2025-03-01T10:30:00Z");
  EXPECT_EQ(item["status"], "done");
  EXPECT_EQ(item["refs"], kit::JSON::array());
  // If no event arrives, value_or turns the result into an empty string and the comparison fails.
  EXPECT_EQ(ws.ReadText(tu::kWait).value_or(""), "{\"type\":\"created\",\"item_id\":\"" + id + "\"}");

  struct Case {
    std::string query, error;
  } refused[] = {
      {"", "from and to are required"},
      {"from=2025-03-01T00:00:00Z", "from and to are both required"},
      {"from=2025-03-01T00:00:00Z&to=2025-03-01T00:00:00Z", "to must be after from"},
  };
  for (const auto& c : refused) {
    auto [st, body] = server->Call("GET", "/api/plan/items?" + c.query);
    EXPECT_EQ(st, 400) << c.query;
    EXPECT_EQ(body.value("error", ""), c.error) << c.query;
  }
  // The item runs from 09:30 to 10:30 and the window opens at 10:00, so an item that began earlier
  // is listed if it reaches into the window.
  auto [st, body] = server->Call("GET", "/api/plan/items?from=2025-03-01T10:00:00Z&to=2025-03-02T00:00:00Z");
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body.size(), 1u);
  std::tie(st, body) = server->Call("GET", "/api/plan/items?from=bad&to=x");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(body.value("error", "").rfind("invalid from: ", 0), 0u) << body.dump();
  // A date without a time is not enough for parsePlanTime.
  std::tie(st, body) = server->Call("POST", "/api/plan/items", kit::JSON{{"title", "t"}, {"start_at", "2025-03-01"}});
  EXPECT_EQ(st, 400);
  EXPECT_EQ(body.value("error", "").rfind("invalid start_at: ", 0), 0u) << body.dump();
  // Do sends the empty body as it is. It passes the decoding and is refused only for the missing
  // title.
  auto empty = server->Do("POST", "/api/plan/items", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(tu::Parse(empty.body).value("error", ""), "title is required");

  std::tie(st, body) = server->Call("POST", "/api/plan/items/" + id + "/refs",
                                    kit::JSON{{"ref_kind", "lead_board"}, {"ref_id", "b1"}});
  ASSERT_EQ(st, 200) << body.dump();
  ASSERT_EQ(body["refs"].size(), 1u);
  std::string ref = body["refs"][0].value("id", "");
  // The same kind and id a second time is a conflict, while an unknown item below is a 404.
  std::tie(st, body) = server->Call("POST", "/api/plan/items/" + id + "/refs",
                                    kit::JSON{{"ref_kind", "lead_board"}, {"ref_id", "b1"}});
  EXPECT_EQ(st, 409);
  EXPECT_EQ(body.value("error", ""), "plan item ref already exists");
  std::tie(st, body) = server->Call("POST", "/api/plan/items/nope/refs", kit::JSON{{"ref_kind", "lead_board"}, {"ref_id", "b"}});
  EXPECT_EQ(st, 404);

  // A replace with only a title leaves an unscheduled open item with its
  // references.
  std::tie(st, body) = server->Call("PATCH", "/api/plan/items/" + id, kit::JSON{{"title", "只有标题"}});
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["start_at"], "");
  EXPECT_EQ(body["notes"], "");
  EXPECT_EQ(body["status"], "open");
  EXPECT_EQ(body["refs"].size(), 1u);
  EXPECT_EQ(ws.ReadText(tu::kWait).value_or(""), "{\"type\":\"updated\",\"item_id\":\"" + id + "\"}");
  // The replace above dropped both times, which is why the item now counts as unscheduled.
  std::tie(st, body) = server->Call("GET", "/api/plan/items?unscheduled=TRUE");
  EXPECT_EQ(body.size(), 1u);
  std::tie(st, body) = server->Call("PATCH", "/api/plan/items/nope", kit::JSON{{"title", "t"}});
  EXPECT_EQ(st, 404);

  std::tie(st, body) = server->Call("DELETE", "/api/plan/items/" + id + "/refs/" + ref);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(body["refs"], kit::JSON::array());
  // The query is the percent-encoded UTF-8 of 标, a character of the new title. The notes were
  // emptied by the replace, so only the title is hit.
  std::tie(st, body) = server->Call("GET", "/api/plan/items/search?q=%E6%A0%87");
  ASSERT_EQ(st, 200) << body.dump();
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["hit_fields"], kit::JSON({"title"}));
  std::tie(st, body) = server->Call("DELETE", "/api/plan/items/" + id);
  EXPECT_EQ(st, 200);
  std::tie(st, body) = server->Call("DELETE", "/api/plan/items/" + id);
  EXPECT_EQ(st, 404);
}

}  // namespace
}  // namespace app::handler
