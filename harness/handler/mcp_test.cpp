// Route tests of the MCP servers: /mcp, against the reference server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cmd/server/compose.h"
#include "harness/persist/engine.h"
#include "harness/persist/mcp.h"
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"
#include "testing/fixtures/rawdb.h"
#include "testing/mcppeers/peers.h"

namespace harness::handler {
namespace {

using testing::apiserver::Server;
namespace peers = testing::mcppeers;

// The import document for the stdio reference server: the command's first word is the program and
// the next two its arguments. env_json must be valid JSON, as value() is called on the parse
// without a check.
std::string StdioDoc(const std::string& name, const std::string& env_json) {
  auto cmd = peers::StdioCommand();
  kit::JSON doc = {{"mcpServers", {{name, {{"command", cmd[0]}, {"args", {cmd[1], cmd[2]}}}}}}};
  doc["mcpServers"][name]["env"] = kit::ParseJSON(env_json).value();
  return doc.dump();
}

// Servers made through the routes are the user's own only in release mode.
class ReleaseMode {
 public:
  // The variable belongs to the whole process. Tests declare this object before the server, so it
  // is set when the server starts and, as locals die in reverse order, unset after the server is
  // gone.
  ReleaseMode() { ::setenv("GIN_MODE", "release", 1); }
  // Unsets the variable and does not bring back a value it had before.
  ~ReleaseMode() { ::unsetenv("GIN_MODE"); }
};

// A server whose stored row no longer reads is listed with its refusal and
// no secrets; the other servers still list, and it can still be deleted.
TEST(MCPRoutes, AServerWhoseRowDoesNotReadIsListedBesideTheOthers) {
  ReleaseMode release;
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto first = s->Do("POST", "/api/mcp", StdioDoc("alpha", R"({"FOO":"bar"})"));
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = s->Do("POST", "/api/mcp", StdioDoc("beta", R"({"TOKEN":"sk-secret-value-0001"})"));
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string broken = kit::ParseJSON(second.body).value()["items"][0]["id"];
  {
    // Writes to the database file directly to make env_json unreadable; the block ends the life of
    // raw before the routes read the row.
    testing::fixtures::RawDB raw(s->data_dir() + "/agent.db");
    raw.Exec("UPDATE mcp_servers SET env_json = 'not json' WHERE id = ?", {broken});
  }

  auto [st, list] = s->Call("GET", "/api/mcp");
  ASSERT_EQ(st, 200) << list.dump();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  for (const auto& m : list) {
    // Rows are told apart by id, so the test does not depend on the order of the list.
    if (m["id"] != broken) {
      EXPECT_EQ(m["name"], "alpha");
      EXPECT_FALSE(m.contains("refused")) << m.dump();
      continue;
    }
    EXPECT_EQ(m["name"], "beta");
    // The env that cannot be read is shown as empty, so no part of the stored token or of the
    // broken text appears there.
    EXPECT_EQ(m["env"], kit::JSON::array()) << m.dump();
    EXPECT_EQ(m["refused"]["path"], broken) << m.dump();
    EXPECT_NE(m["refused"]["error"].get<std::string>().find("unmarshal mcp env"), std::string::npos) << m.dump();
  }
  EXPECT_EQ(s->Call("DELETE", "/api/mcp/" + broken).first, 200);
  EXPECT_EQ(s->Call("GET", "/api/mcp").second.size(), 1u);
}

TEST(MCPRoutes, AddListUpdateScopeAndDeleteAStdioServer) {
  ReleaseMode release;
  auto s = Server::Start();
  ASSERT_TRUE(s);
  // Scope names are case-sensitive: "Global" is refused where "global" is accepted.
  auto bad_scope = s->Do("POST", "/api/mcp?scope=Global", StdioDoc("everything", "{}"));
  EXPECT_EQ(bad_scope.status, 400);
  EXPECT_EQ(kit::ParseJSON(bad_scope.body).value()["error"], "mcp scope must be \"global\" or \"subagent\"");
  auto empty = s->Do("POST", "/api/mcp", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(kit::ParseJSON(empty.body).value()["error"], "mcp json is required");

  auto added = s->Do("POST", "/api/mcp", StdioDoc("everything", R"({"FOO":"bar"})"));
  ASSERT_EQ(added.status, 200) << added.body;
  auto view = kit::ParseJSON(added.body).value()["items"][0];
  EXPECT_EQ(view["connected"], true);
  // Sent as an object, env comes back as a list of NAME=value strings; "bar" is too short to show
  // a tail, so only stars remain.
  EXPECT_EQ(view["env"], kit::JSON::array({"FOO=********"}));
  EXPECT_EQ(view["headers"], kit::JSON::object());
  EXPECT_EQ(view["scope"], "global");
  EXPECT_EQ(view["source"], "app");
  ASSERT_FALSE(view["tools"].empty());
  for (const auto& t : view["tools"]) {
    EXPECT_EQ(t["enabled"], false);
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(t["description"].get<std::string>().rfind("【MCP:everything】", 0), 0u);
  }
  std::string id = view["id"];

  auto [lst, list] = s->Call("GET", "/api/mcp");
  ASSERT_EQ(lst, 200);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);

  auto two = s->Do("PUT", "/api/mcp/" + id,
                   R"({"mcpServers":{"a":{"command":"x"},"b":{"command":"y"}}})");
  // KeepMaskedValues passes a body with two servers on unchanged, so the refusal is the manager's
  // own.
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(kit::ParseJSON(two.body).value()["error"], "update mcp accepts exactly one server");
  EXPECT_EQ(s->Do("PUT", "/api/mcp/no-such-id", StdioDoc("everything", "{}")).status, 404);

  // The masked value sent back keeps the stored one.
  auto updated = s->Do("PUT", "/api/mcp/" + id, StdioDoc("everything", R"({"FOO":"********","NEW":"1"})"));
  ASSERT_EQ(updated.status, 200) << updated.body;
  // Read from the store because the routes would show both values masked.
  auto row = s->services().agent_store->MCPServers()->Get(kit::Context::Background(), id).value();
  // The order of the entries is not part of what is checked.
  std::sort(row.env.begin(), row.env.end());
  EXPECT_EQ(row.env, (std::vector<std::string>{"FOO=bar", "NEW=1"}));

  auto [sc, scoped] = s->Call("PUT", "/api/mcp/" + id + "/scope", kit::JSON{{"scope", "subagent"}});
  EXPECT_EQ(sc, 200);
  EXPECT_EQ(scoped["scope"], "subagent");
  auto [sc404, missing] = s->Call("PUT", "/api/mcp/nope/scope", kit::JSON{{"scope", "global"}});
  EXPECT_EQ(sc404, 404);
  EXPECT_EQ(missing["error"], "mcp server not found");

  auto [del, ok] = s->Call("DELETE", "/api/mcp/" + id);
  EXPECT_EQ(del, 200);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(s->Call("GET", "/api/mcp").second, kit::JSON::array());
  EXPECT_EQ(s->Call("DELETE", "/api/mcp/" + id).first, 404);
}

TEST(MCPRoutes, HeadersAreMaskedAndKeptOnTheRoundTrip) {
  ReleaseMode release;
  auto s = Server::Start();
  ASSERT_TRUE(s);
  std::string url = peers::SharedURL("streamableHttp");
  kit::JSON doc = {{"mcpServers", {{"remote", {{"url", url}, {"headers", {{"Authorization", "Bearer secret-1234"}, {"X-Short", "abcdef"}}}}}}}};
  auto added = s->Do("POST", "/api/mcp", doc.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  auto view = kit::ParseJSON(added.body).value()["items"][0];
  EXPECT_EQ(view["transport"], "http");
  EXPECT_EQ(view["headers"]["Authorization"], "********1234");
  // "abcdef" has six characters and shows no tail, while the longer Authorization value shows its
  // last four.
  EXPECT_EQ(view["headers"]["X-Short"], "********");
  std::string id = view["id"];
  // The view's values sent back unchanged, one header dropped, one new.
  kit::JSON edit = {{"mcpServers", {{"remote", {{"url", url}, {"headers", {{"Authorization", "********1234"}, {"X-New", "v"}}}}}}}};
  auto updated = s->Do("PUT", "/api/mcp/" + id, edit.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto row = s->services().agent_store->MCPServers()->Get(kit::Context::Background(), id).value();
  // The update replaces the whole header set: X-Short was not sent and is gone, and the mask of
  // Authorization has become the stored value again.
  EXPECT_EQ(row.headers, (std::map<std::string, std::string>{{"Authorization", "Bearer secret-1234"}, {"X-New", "v"}}));
}

TEST(MCPRoutes, ServersMadeOutsideReleaseModeAreNotListed) {
  ::unsetenv("GIN_MODE");
  // GIN_MODE is unset, so the server made below counts as a system one.
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto added = s->Do("POST", "/api/mcp", StdioDoc("sys", "{}"));
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(kit::ParseJSON(added.body).value()["items"][0]["source"], "system");
  // ListMCP skips the system source, while the create answer above did show the server.
  EXPECT_EQ(s->Call("GET", "/api/mcp").second, kit::JSON::array());
}

}  // namespace
}  // namespace harness::handler
