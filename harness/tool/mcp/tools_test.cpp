/*
 * Drives the three MCP agent tools against an in-memory control that holds a list of servers. The
 * tests check what each role is shown, which requests the tools refuse by themselves, and what
 * they pass on. The fake logs connect and activate calls as text, so an empty log proves that a
 * refusal came before the control was reached.
 */
#include "harness/tool/mcp/tools.h"

#include <gtest/gtest.h>

#include "kit/json.h"

namespace harness::tool::mcp {
namespace {

// Connect answers with the first item whatever was asked for, so items must be filled before a
// connect gets that far; front() on an empty vector is undefined.
class FakeControl : public MCPControl {
 public:
  std::vector<Item> items;
  std::vector<std::string> calls;
  kit::Result<std::vector<Item>> List(const kit::Context&) override { return items; }
  kit::Result<Item> Connect(const kit::Context&, std::string_view id, std::string_view name) override {
    calls.push_back("connect " + std::string(id) + "/" + std::string(name));
    return items.front();
  }
  kit::Result<Item> Activate(const kit::Context&, std::string_view id, std::string_view name,
                             const std::vector<std::string>& tools) override {
    // Logs how many tool names arrived, not which ones.
    calls.push_back("activate " + std::string(id) + "/" + std::string(name) + " " + std::to_string(tools.size()));
    // Activation fails here on purpose, so the test can see the control's own message come back
    // through the tool.
    return kit::Fail("unknown mcp tools: zz");
  }
};

Item Server(std::string id, std::string name, std::string scope) {
  Item it;
  it.Server.id = std::move(id);
  it.Server.name = std::move(name);
  it.Server.scope = std::move(scope);
  it.Server.transport = "http";
  it.Server.url = "http://h";
  it.Connected = true;
  it.Tools = {{"t__a", "desc", true}};
  return it;
}

kit::Context As(std::string role) {
  return core::WithEnv(kit::Context::Background(), core::ExecEnv{.InstanceID = "i", .Workspace = "/tmp", .Role = role});
}

TEST(MCPTools, ListShowsWhatTheRoleMaySee) {
  auto control = std::make_shared<FakeControl>();
  control->items = {Server("1", "g", ""), Server("2", "s", "subagent"), Server("3", "x", " global ")};
  auto list = NewListMCP(control);
  auto main = list->Execute(As(""), "");
  ASSERT_TRUE(main) << main.error().message();
  auto shown = kit::ParseJSON(main->Output).value();
  ASSERT_EQ(shown.size(), 2u);
  // The first 20 characters pin the two-space indent and that id is the first member.
  EXPECT_EQ(main->Output.substr(0, 20), "[\n  {\n    \"id\": \"1\",");
  EXPECT_EQ(shown[0]["scope"], "global");
  EXPECT_EQ(shown[0]["tools"], kit::ParseJSON(R"([{"name":"t__a","enabled":true}])").value());
  EXPECT_FALSE(shown[0].contains("command"));
  auto sub = kit::ParseJSON(list->Execute(As("sub"), "{}").value().Output).value();
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0]["name"], "s");
  EXPECT_FALSE(list->Execute(As(""), "[1]"));
  EXPECT_FALSE(list->Execute(kit::Context::Background(), ""));
  EXPECT_EQ(list->Spec().Parameters.Get().dump(), R"({"properties":{},"type":"object"})");
  EXPECT_TRUE(list->Spec().Parallel);
}

TEST(MCPTools, ConnectAndActivateFindAuthoriseAndPassOn) {
  auto control = std::make_shared<FakeControl>();
  control->items = {Server("1", "g", ""), Server("2", "s", "subagent")};
  auto connect = NewConnectMCP(control);
  auto activate = NewActivateMCP(control);
  EXPECT_EQ(connect->Execute(As(""), R"({"mcp_id":" ","name":""})").error().message(), "mcp_id or name is required");
  // An id that matches nothing is not rescued by the name, although "g" exists.
  EXPECT_EQ(connect->Execute(As(""), R"({"mcp_id":"9","name":"g"})").error().message(), "mcp not found");
  EXPECT_EQ(connect->Execute(As("sub"), R"({"name":"g"})").error().message(), "mcp \"g\" is not open to sub agents");
  EXPECT_TRUE(control->calls.empty());
  auto ok = connect->Execute(As(""), R"({"name":" s "})");
  ASSERT_TRUE(ok) << ok.error().message();
  // The name arrives trimmed and the id empty; the main instance may connect a server of scope
  // "subagent".
  EXPECT_EQ(control->calls.back(), "connect /s");
  auto refused = activate->Execute(As("main"), R"({"mcp_id":"1","tool_names":["a"," "]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown mcp tools: zz");
  // The count is 2 because the blank tool name is passed on as well.
  EXPECT_EQ(control->calls.back(), "activate 1/ 2");
  EXPECT_EQ(activate->Spec().Parameters.Get()["properties"]["tool_names"]["items"]["type"], "string");
  EXPECT_FALSE(activate->Spec().Parameters.Get().contains("required"));
  // A null control is accepted at construction and reported when the tool runs.
  EXPECT_EQ(NewListMCP(nullptr)->Execute(As(""), "").error().message(), "mcp control is required");
}

}  // namespace
}  // namespace harness::tool::mcp
