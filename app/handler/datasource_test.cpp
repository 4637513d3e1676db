// The datasource category routes against the real server, with their
// statuses. The datasources themselves connect through the MCP manager;
// cmd/server tests their routes against the reference MCP server.
#include <gtest/gtest.h>

#include <string>

#include "app/handler/testutil_test.h"

namespace app::handler {
namespace {

using testutil::Server;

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
