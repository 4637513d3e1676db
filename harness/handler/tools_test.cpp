// Route tests of the tool preferences: /tools.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "harness/handler/handler.h"
#include "harness/handler/testutil_test.h"

#include "harness/persist/engine.h"
#include "harness/tool/registry.h"
#include "harness/tool/service.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {
namespace {

using testing::apiserver::Server;

// The listed tool of that name, or null.
kit::JSON Listed(Server& s, const std::string& name) {
  // Read over HTTP, so tests compare what a client would see. The status is checked with EXPECT
  // because ASSERT can't be used in a function that returns a value.
  auto [status, list] = s.Call("GET", "/api/tools");
  EXPECT_EQ(status, 200);
  for (const auto& t : list) {
    if (t["name"] == name) return t;
  }
  // Becomes a JSON null, which is unequal to any tool object.
  return nullptr;
}

// Two built-in tools of the composed server.
std::pair<std::string, std::string> TwoBuiltins(Server& s) {
  // Found by asking the service, so the tests name no particular tool and keep working when the
  // built-in set changes.
  std::vector<std::string> names;
  for (const auto& t : s.services().tool_prefs->List()) {
    if (t.Source == tool::kSourceBuiltin) names.push_back(t.Name);
  }
  EXPECT_GE(names.size(), 2u);
  // Too few tools give a pair of empty names. Callers assert that the first is not empty and so
  // stop before using them.
  if (names.size() < 2) return {};
  return {names[0], names[1]};
}

// An MCP manager that records the flags it is given and refuses one name.
class RecordingMCP : public NoMCPServers {
 public:
  explicit RecordingMCP(std::string refuse) : refuse_(std::move(refuse)) {}
  // The call is recorded before the refusal is decided, so a refused name also appears in Calls().
  kit::Status SetToolEnabled(const kit::Context&, std::string_view name, bool enabled) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("{}={}", name, enabled));
    if (name == refuse_) return kit::Fail("write mcp server: disk full");
    return {};
  }
  // Returns a copy made under the lock, which the caller can compare while calls go on.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const std::string refuse_;
  std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
};

// Runs one route of the handler directly, with the path parameter "name".
Answer RunRoute(Tools& h, void (Tools::*route)(internal::httpx::Exchange&), const std::string& name,
           const std::string& body) {
  // No router or connection is involved, so what they would fill in is set by hand: the path
  // parameter and the content length.
  internal::httpx::Request req;
  req.method = "PUT";
  req.path = req.raw_path = req.target = "/api/tools/" + name;
  // The batch route has no path parameter; its test passes an empty name and none is set.
  if (!name.empty()) req.params["name"] = name;
  req.body = body;
  req.content_length = body.size();
  return RunExchange(h, route, req);
}

TEST(ToolRoutes, FlagsReachTheMCPManager) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto [a, b] = TwoBuiltins(*s);
  ASSERT_FALSE(a.empty());
  // Refuses b and accepts a, so one object serves both the good and the failing case.
  auto mcp = std::make_shared<RecordingMCP>(b);
  // The handler shares the server's own tool service and replaces only the MCP side. That is why
  // Listed, which asks the server, sees changes made through h.
  Tools h(s->services().tool_prefs, mcp);

  auto one = RunRoute(h, &Tools::UpdateTool, a, R"({"enabled":false,"permission":"confirm"})");
  EXPECT_EQ(one.status, 200) << one.body.dump();
  EXPECT_EQ(mcp->Calls(), (std::vector<std::string>{a + "=false"}));

  // A refused change is not handed on.
  auto refused = RunRoute(h, &Tools::UpdateTool, a, R"({"permission":"never"})");
  EXPECT_EQ(refused.status, 400);
  // Still the one call from before: the service refused "never" as a permission, so nothing was
  // handed on.
  EXPECT_EQ(mcp->Calls().size(), 1u);

  // The manager's failure is a 500; the preference stays changed.
  auto failed = RunRoute(h, &Tools::UpdateTool, b, R"({"enabled":false,"permission":"deny"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["error"], "write mcp server: disk full");
  EXPECT_EQ(Listed(*s, b)["permission"], "deny");

  // A batch hands on every name in order and stops at the first failure.
  auto batch = RunRoute(h, &Tools::UpdateToolsBatch, "",
                   kit::Dump(kit::JSON{{"names", {a, b, a}}, {"enabled", true}}));
  EXPECT_EQ(batch.status, 500);
  EXPECT_EQ(batch.body["error"], "write mcp server: disk full");
  // The first two entries come from the single updates above. The batch of a, b, a adds a and then
  // b, whose refusal ends it, so the repeated a leaves no third entry.
  EXPECT_EQ(mcp->Calls(), (std::vector<std::string>{a + "=false", b + "=false", a + "=true", b + "=true"}));
  // Both flags are on although the batch answered 500: the service finished before the first tool
  // was handed on.
  EXPECT_EQ(Listed(*s, a)["enabled"], true);
  EXPECT_EQ(Listed(*s, b)["enabled"], true);
}

TEST(ToolRoutes, ListShowsEveryNonMCPToolSortedByName) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto raw = s->Do("GET", "/api/tools");
  ASSERT_EQ(raw.status, 200);
  // Parsed into ordered JSON, which keeps the keys as they were written; the exact key order is
  // checked below.
  auto list = kit::ParseOrderedJSON(raw.body);
  ASSERT_TRUE(list && list->is_array());
  // The route must neither drop nor add a tool compared with the service's list.
  ASSERT_EQ(list->size(), s->services().tool_prefs->List().size());
  ASSERT_FALSE(list->empty());
  // Empty sorts before any other name, so the first comparison holds. The strict less-than also
  // rules out two tools with the same name.
  std::string prev;
  for (const auto& t : *list) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : t.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "permission", "default_permission", "enabled",
                                              "source", "group", "type", "parameters"}));
    EXPECT_NE(t["source"], "mcp");
    EXPECT_LT(prev, t["name"].get<std::string>());
    prev = t["name"];
  }
}

// The cases run in order on one server and build on each other, so moving one can change what the
// next starts from.
TEST(ToolRoutes, UpdateOneTool) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto [name, other] = TwoBuiltins(*s);
  ASSERT_FALSE(name.empty());
  struct Case {
    std::string label, tool, body;
    int status;
    std::string error;                // for refusals
    bool enabled = false;             // for accepted changes
    std::string permission;
  };
  const Case cases[] = {
      {"deny, on", name, R"({"enabled":true,"permission":"deny"})", 200, "", true, "deny"},
      // An absent enabled reads as false.
      {"auto, absent flag", name, R"({"permission":"auto"})", 200, "", false, "auto"},
      {"confirm", name, R"({"enabled":true,"permission":"confirm"})", 200, "", true, "confirm"},
      {"empty body", name, "", 400, "permission is required"},
      {"exact permission", name, R"({"enabled":true,"permission":"Auto"})", 400, "unknown permission: Auto"},
      {"unknown tool", "no_such_tool", R"({"enabled":true,"permission":"auto"})", 400, "unknown tool: no_such_tool"},
      {"wrong type", name, R"({"enabled":"yes","permission":"auto"})", 400,
       "decode json: json: cannot unmarshal string into field enabled of type bool"},
  };
  // The state the tool is expected to have: the listing at first, then the answer of the latest
  // accepted change.
  kit::JSON want = Listed(*s, name);
  for (const auto& c : cases) {
    auto r = s->Do("PUT", "/api/tools/" + c.tool, c.body);
    auto answer = kit::ParseJSON(r.body);
    ASSERT_TRUE(answer) << c.label;
    EXPECT_EQ(r.status, c.status) << c.label << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ((*answer)["name"], c.tool) << c.label;
      EXPECT_EQ((*answer)["enabled"], c.enabled) << c.label;
      EXPECT_EQ((*answer)["permission"], c.permission) << c.label;
      // The whole answer is kept, not just the two fields, so the next refusal is checked against
      // everything the listing shows.
      want = *answer;
    } else {
      EXPECT_EQ((*answer)["error"], c.error) << c.label;
    }
    // A refusal changes nothing; the listing shows what the change answered.
    EXPECT_EQ(Listed(*s, name), want) << c.label;
  }
  auto default_permission = want["default_permission"];
  // The neighbouring tool is still on, so the updates reached only the one that was named.
  EXPECT_EQ(Listed(*s, other)["enabled"], true);
  EXPECT_EQ(Listed(*s, name)["default_permission"], default_permission);
}

TEST(ToolRoutes, BatchChangesNamesInOrder) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto [a, b] = TwoBuiltins(*s);
  ASSERT_FALSE(a.empty());
  // Full snapshots, used later to show that a refusal changed nothing and that a batch leaves the
  // permission alone.
  kit::JSON before_a = Listed(*s, a), before_b = Listed(*s, b);

  struct Case {
    std::string label, body;
    std::string error;
  };
  // An absent list and an empty one get the same error, so an empty batch is not a silent success.
  const Case refusals[] = {
      {"empty list", R"({"names":[],"enabled":true})", "tool names are required"},
      {"no list", "{}", "tool names are required"},
      {"wrong type", R"({"names":"x"})", "decode json: json: cannot unmarshal string into field names of type []string"},
  };
  for (const auto& c : refusals) {
    auto r = s->Do("PUT", "/api/tools/batch", c.body);
    EXPECT_EQ(r.status, 400) << c.label;
    auto answer = kit::ParseJSON(r.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"], c.error) << c.label;
  }

  // An empty or null name is refused input, like an unknown one.
  for (const std::string body : {R"({"names":[""],"enabled":false})", R"({"names":[null],"enabled":false})"}) {
    auto r = s->Do("PUT", "/api/tools/batch", body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body;
  }
  // Compares the whole tool, so neither refused body changed its flag or anything else.
  EXPECT_EQ(Listed(*s, a), before_a);

  // A known name and then an unknown one: the first stays changed.
  auto [st1, partial] = s->Call("PUT", "/api/tools/batch", kit::JSON{{"names", {a, "nope"}}, {"enabled", false}});
  EXPECT_EQ(st1, 400);
  EXPECT_EQ(partial["error"], "unknown tool: nope");
  // The batch is not a transaction: a was switched off before "nope" failed, and it stays off.
  EXPECT_EQ(Listed(*s, a)["enabled"], false);
  EXPECT_EQ(Listed(*s, b)["enabled"], true);

  // The names are given as b, a, the reverse of how they are found, so the order of the items must
  // follow the request. Tool a is off already and is still answered, as the two items show.
  auto [st2, done] = s->Call("PUT", "/api/tools/batch", kit::JSON{{"names", {b, a}}, {"enabled", false}});
  ASSERT_EQ(st2, 200) << done.dump();
  ASSERT_EQ(done["items"].size(), 2u);
  EXPECT_EQ(done["items"][0]["name"], b);
  EXPECT_EQ(done["items"][1]["name"], a);
  for (const auto& [name, before] : {std::pair{a, before_a}, std::pair{b, before_b}}) {
    kit::JSON now = Listed(*s, name);
    EXPECT_EQ(now["enabled"], false) << name;
    // A batch carries only the flag; each tool keeps the permission it had.
    EXPECT_EQ(now["permission"], before["permission"]) << name;
  }
}

TEST(ToolRoutes, ChangesSurviveARestartOfTheService) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto [a, b] = TwoBuiltins(*s);
  ASSERT_FALSE(a.empty());
  // One tool is changed by the single route and the other by the batch, so both ways of saving are
  // covered.
  auto [st1, one] = s->Call("PUT", "/api/tools/" + a, kit::JSON{{"enabled", true}, {"permission", "deny"}});
  ASSERT_EQ(st1, 200) << one.dump();
  auto [st2, batch] = s->Call("PUT", "/api/tools/batch", kit::JSON{{"names", {b}}, {"enabled", false}});
  ASSERT_EQ(st2, 200) << batch.dump();

  // A fresh registry with the same tools and a fresh service over the same
  // store, as at the next start.
  auto registry = tool::NewRegistry();
  // Only these two tools are registered, which is why the fresh service lists exactly two.
  for (const auto& name : {a, b}) {
    auto t = s->services().tools->Get(name);
    ASSERT_TRUE(t);
    ASSERT_TRUE(registry->Register(*t));
  }
  // Built over the store of the running server, so the only link between the two services is what
  // was saved.
  auto restarted = tool::NewService(registry, s->services().agent_store->ToolPrefs());
  ASSERT_TRUE(restarted);
  // Called before List, so that the saved preferences are on the tools when they are compared.
  ASSERT_TRUE((*restarted)->Restore(kit::Context::Background()));
  auto listed = (*restarted)->List();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& t : listed) {
    kit::JSON view = Listed(*s, t.Name);
    // ToJSON gives ordered JSON; writing it out and parsing it again yields the plain kind that
    // Listed returns, so the two can be compared.
    EXPECT_EQ(kit::JSON::parse(kit::Dump(tool::ToJSON(t))), view) << t.Name;
  }
  // The comparison above would also hold if both sides had lost the changes, so the changed values
  // themselves are checked too.
  EXPECT_EQ(Listed(*s, a)["permission"], "deny");
  EXPECT_EQ(Listed(*s, b)["enabled"], false);
}

}  // namespace
}  // namespace harness::handler
