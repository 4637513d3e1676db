// The datasource routes against the real server and the reference MCP
// server: views with masked headers, raw-body import and edit, connect and
// disconnect, and the category routes with their statuses.
#include <gtest/gtest.h>

#include <string>

#include "app/datasource/service.h"
#include "app/handler/testutil_test.h"
#include "testing/apiserver/apiserver.h"
#include "testing/mcppeers/peers.h"

namespace app::handler {
namespace {

using testing::apiserver::Server;
namespace tu = testutil;

const char* const kViewKeys[] = {"id",          "code",          "name",      "name_zh", "description", "category_id",
                                 "category_name", "mcp_url",     "mcp_server_id", "headers", "connected", "tools",
                                 "featured",    "sort_order",    "enabled",   "created_at", "updated_at"};

TEST(DatasourceRoutes, ImportConnectEditAndDisconnectShowHeadersMasked) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  const std::string url = testing::mcppeers::SharedURL("streamableHttp");
  ASSERT_FALSE(url.empty());

  auto empty = server->Do("POST", "/api/datasources", "");
  EXPECT_EQ(empty.status, 400) << empty.body;

  std::string doc = R"({"category_id":"hub","mcpServers":{"Everything":{"url":")" + url + R"("}}})";
  auto created = server->Do("POST", "/api/datasources", doc);
  ASSERT_EQ(created.status, 200) << created.body;
  // Keys in the order of the view.
  auto ordered = kit::ParseOrderedJSON(created.body);
  ASSERT_TRUE(ordered);
  const auto& view = (*ordered)["items"][0];
  size_t i = 0;
  for (const auto& [key, value] : view.items()) {
    ASSERT_LT(i, std::size(kViewKeys));
    EXPECT_EQ(key, kViewKeys[i++]);
  }
  EXPECT_EQ(i, std::size(kViewKeys));
  std::string id = view["id"];
  EXPECT_TRUE(view["connected"].get<bool>());
  EXPECT_EQ(view["headers"], kit::OrderedJSON::object());

  auto [status, body] = server->Call("POST", "/api/datasources/" + id + "/connect", kit::JSON{{"api_key", "  "}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "api_key is required");

  std::tie(status, body) =
      server->Call("POST", "/api/datasources/" + id + "/connect", kit::JSON{{"api_key", "key-1234567890"}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["headers"], kit::JSON({{"Authorization", "********7890"}}));
  EXPECT_EQ(body.dump().find("key-1234567890"), std::string::npos);

  // The masked value sent back keeps the stored key.
  std::string edit = R"({"mcpServers":{"Everything":{"url":")" + url +
                     R"(","headers":{"Authorization":"********7890"}}}})";
  auto edited = server->Do("PUT", "/api/datasources/" + id, edit);
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(tu::Parse(edited.body)["headers"], kit::JSON({{"Authorization", "********7890"}}));
  auto ds = server->services().datasources->GetView(kit::Context::Background(), id);
  ASSERT_TRUE(ds) << ds.error().message();
  EXPECT_EQ(ds->Headers.at("Authorization"), "Bearer key-1234567890");

  std::tie(status, body) = server->Call("GET", "/api/datasources");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["headers"], kit::JSON({{"Authorization", "********7890"}}));

  std::tie(status, body) = server->Call("DELETE", "/api/datasource-categories/hub");
  EXPECT_EQ(status, 409) << body.dump();

  std::tie(status, body) = server->Call("POST", "/api/datasources/" + id + "/disconnect");
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, kit::JSON({{"ok", true}}));
  std::tie(status, body) = server->Call("POST", "/api/datasources/" + id + "/disconnect");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "datasource everything: datasource is not connected");

  std::tie(status, body) = server->Call("GET", "/api/datasources");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body[0]["mcp_server_id"], "");
  EXPECT_EQ(body[0]["connected"], false);
  EXPECT_EQ(body[0]["headers"], kit::JSON::object());
  EXPECT_EQ(body[0]["tools"], kit::JSON::array());

  std::tie(status, body) = server->Call("DELETE", "/api/datasources/" + id);
  EXPECT_EQ(status, 200);
  std::tie(status, body) = server->Call("DELETE", "/api/datasources/" + id);
  EXPECT_EQ(status, 404);
}

TEST(DatasourceRoutes, CategoriesAnswerTheirStatuses) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  auto [status, body] = server->Call("POST", "/api/datasource-categories", kit::JSON{{"name", "资料"}});
  ASSERT_EQ(status, 200) << body.dump();
  std::string id = body.value("id", "");
  EXPECT_EQ(body.value("name", ""), "资料");
  for (const char* key : {"sort_order", "created_at", "updated_at"}) EXPECT_TRUE(body.contains(key)) << key;

  struct Case {
    std::string method, target;
    kit::JSON body;
    int status;
  } cases[] = {
      {"POST", "/api/datasource-categories", {{"name", "资料"}}, 400},  // a taken name is no conflict value
      {"POST", "/api/datasource-categories", {{"name", " "}}, 400},
      {"PUT", "/api/datasource-categories/nope", {{"name", "x"}}, 404},
      {"DELETE", "/api/datasource-categories/nope", nullptr, 404},
      {"PUT", "/api/datasource-categories/" + id, {{"name", "资料库"}}, 200},
      {"DELETE", "/api/datasource-categories/" + id, nullptr, 200},
  };
  for (const auto& c : cases) {
    auto got = c.body.is_null() ? server->Call(c.method, c.target) : server->Call(c.method, c.target, c.body);
    EXPECT_EQ(got.first, c.status) << c.method << " " << c.target << " " << got.second.dump();
  }
  std::tie(status, body) = server->Call("GET", "/api/datasource-categories");
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(body.is_array());
}

}  // namespace
}  // namespace app::handler
