// Route tests of the agent profiles: /agent-profiles and its bindings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness/agentprofile/service.h"
#include "harness/handler/testutil_test.h"
#include "harness/persist/engine.h"
#include "harness/persist/mcp.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/timefmt.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {
namespace {

using testing::apiserver::Server;

// Each test starts a server of its own, so profiles created in one test are not seen by another.
class AgentProfileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIN_MODE", "release", 1);
    s_ = Server::Start();
    // A fatal failure here keeps the test body from running, so the bodies use s_ without checking
    // it.
    ASSERT_TRUE(s_);
  }
  std::unique_ptr<Server> s_;
};

// Follows one profile from creation to deletion. The steps depend on each other: the refusals need
// "Read" as the only bound tool, and the later tool lists show that none of the refused calls
// changed it.
TEST_F(AgentProfileRoutes, ProfilesAndTheirBindings) {
  // The name is sent with blanks around it and must come back trimmed. Skills and MCP servers are
  // not sent and must come back as empty arrays, not null.
  auto [st, p] = s_->Call("POST", "/api/agent-profiles",
                          {{"name", " helper "}, {"description", "helps"}, {"capabilities", {"a"}}, {"enabled", true},
                           {"tool_names", {"Read"}}});
  ASSERT_EQ(st, 200) << p.dump();
  EXPECT_EQ(p["name"], "helper");
  EXPECT_EQ(p["source"], "app");
  EXPECT_EQ(p["skill_ids"], kit::JSON::array());
  EXPECT_EQ(p["mcp_ids"], kit::JSON::array());
  std::string id = p["id"];
  std::string base = "/api/agent-profiles/" + id;

  // The list shows the user's profiles only; the specialists are "system".
  auto list = s_->Call("GET", "/api/agent-profiles").second;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);

  // A null body means the call is made without one, and an empty err means that only the status is
  // compared.
  struct Case {
    std::string method, target;
    kit::JSON body;
    int status;
    std::string err;
  } cases[] = {
      {"POST", base + "/tools", {{"name", "RunAgent"}}, 400, "agent profile cannot bind RunAgent"},
      {"POST", base + "/tools", {{"name", "Read"}}, 400, "tool \"Read\" is already bound to agent profile"},
      {"PUT", base + "/tools", {{"names", {" Read ", "Read"}}}, 400, "duplicate tool name \"Read\""},
      {"DELETE", base + "/tools/Write", nullptr, 400, "tool \"Write\" is not bound to agent profile"},
      {"DELETE", "/api/agent-profiles/nope/tools/Read", nullptr, 404, "agent profile not found"},
      {"POST", base + "/skills", {{"id", "nope"}}, 400, "agent profile skill nope: skill not found"},
      {"PUT", base + "/mcp", {{"ids", {"gone"}}}, 400, "agent profile mcp gone: mcp server not found"},
      {"GET", "/api/agent-profiles/nope", nullptr, 404, "agent profile not found"},
      {"PUT", base, {{"name", 3}}, 400, ""},
  };
  for (const auto& c : cases) {
    auto [cst, body] = c.body.is_null() ? s_->Call(c.method, c.target) : s_->Call(c.method, c.target, c.body);
    EXPECT_EQ(cst, c.status) << c.method << " " << c.target;
    if (!c.err.empty()) {
      EXPECT_EQ(body["error"], c.err) << c.method << " " << c.target;
    }
  }

  // A global MCP server cannot be bound; the message names it.
  harness::persist::MCPServer m;
  m.id = kit::NewID();
  m.name = "everything";
  m.url = "http://127.0.0.1:9/mcp";
  m.transport = "http";
  m.scope = "global";
  m.source = "app";
  m.created_at = m.updated_at = kit::Now().UTC();
  // The record is written straight to the store, so no MCP manager is involved. Its "global" scope
  // is what makes the binding fail.
  ASSERT_TRUE(s_->services().agent_store->MCPServers()->Create(kit::Context::Background(), m));
  EXPECT_EQ(s_->Call("PUT", base + "/mcp", {{"ids", {m.id}}}).second["error"],
            "mcp \"everything\" is not open to sub agents");

  auto [wst, w] = s_->Call("POST", base + "/tools", {{"name", "Write"}});
  ASSERT_EQ(wst, 200) << w.dump();
  // The added tool goes to the end of the list, and removing "Read" below leaves "Write" in place.
  EXPECT_EQ(w["tool_names"], kit::JSON::array({"Read", "Write"}));
  auto [dst, d] = s_->Call("DELETE", base + "/tools/Read");
  ASSERT_EQ(dst, 200);
  EXPECT_EQ(d["tool_names"], kit::JSON::array({"Write"}));

  // PUT replaces the whole profile: no tool_names clears them, no enabled
  // switches it off.
  auto [ust, u] = s_->Call("PUT", base, {{"name", "helper"}, {"description", "helps"}});
  ASSERT_EQ(ust, 200) << u.dump();
  EXPECT_EQ(u["tool_names"], kit::JSON::array());
  EXPECT_EQ(u["enabled"], false);
  EXPECT_EQ(s_->Call("DELETE", base).second, kit::JSON({{"ok", true}}));
  // The second delete finds nothing, which shows that the first one really removed the profile.
  EXPECT_EQ(s_->Call("DELETE", base).first, 404);
}

TEST_F(AgentProfileRoutes, SpecialistsExistAsSystemProfilesAfterStart) {
  // Asks the service directly because the list route leaves system profiles out. This test creates
  // no profile, so each one found must come from the server's start.
  auto all = s_->services().agent_profiles->List(kit::Context::Background());
  ASSERT_TRUE(all);
  std::map<std::string, std::string> model_by_name;
  for (const auto& p : *all) {
    EXPECT_EQ(p.source, "system") << p.name;
    model_by_name[p.name] = p.model_id;
  }
  // The count comes before the lookup by name, since operator[] on a map would insert an empty
  // entry and make a later count succeed.
  EXPECT_EQ(model_by_name.count("全球搜索助理"), 1u);
  EXPECT_EQ(model_by_name["全球搜索助理"], "preset:G-SEARCH");
  EXPECT_EQ(model_by_name.count("中文互联网搜搜"), 1u);
  EXPECT_EQ(model_by_name.count("模型助理"), 1u);
  EXPECT_EQ(model_by_name.count("压缩上下文助理"), 1u);
}

}  // namespace
}  // namespace harness::handler
