// The error answers of every agent route family, status and body, against a
// real composed server: a missing record, a clash, a bad body, a refused
// value, and a store that has failed underneath the routes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/handler/testutil_test.h"
#include "harness/persist/engine.h"
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {
namespace {

using testing::apiserver::Server;

// One request and the answer it must get. The tables fill the members by position, so their order
// is part of every row, and match comes last so that a row wanting the whole text can leave it
// out.
struct ErrorCase {
  std::string method, target, body;
  int status;
  // The whole error text, its start, or a part of it.
  std::string err;
  // kStart and kPart serve texts whose remainder the table leaves open, such as what follows
  // "decode json: " for a member of the wrong type.
  enum Match { kWhole, kStart, kPart } match = kWhole;
};

// Sends the cases in order to one server, so an earlier row could affect a later one if it changed
// anything. A wrong status or text is recorded and the loop goes on. A body of the wrong shape
// ends this function and leaves the later rows unsent, but the calling test continues, because a
// fatal assertion returns only from the function it stands in.
void ExpectErrors(Server& s, const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.target, c.body);
    // All rows share the same assertion lines, so the method and target are what tells a reader
    // which row failed.
    std::string what = c.method + " " + c.target;
    EXPECT_EQ(r.status, c.status) << what << " " << r.body;
    auto body = kit::ParseJSON(r.body);
    // An error body is an object with "error" as its single member, so an extra member fails too.
    // The tests run left to right: a body that did not parse is never dereferenced, and a
    // non-object is never searched. This must stay ahead of the lookup below.
    ASSERT_TRUE(body && body->is_object() && body->size() == 1 && body->contains("error")) << what << " " << r.body;
    // A non-string "error" throws here, which the test framework reports as a failure.
    std::string got = (*body)["error"].get<std::string>();
    switch (c.match) {
      case ErrorCase::kWhole:
        EXPECT_EQ(got, c.err) << what;
        break;
      case ErrorCase::kStart:
        // substr stops at the end of a short text, so an answer shorter than the expected start
        // compares unequal rather than throwing. For "limit: " the first seven characters are
        // compared.
        EXPECT_EQ(got.substr(0, c.err.size()), c.err) << what;
        break;
      case ErrorCase::kPart:
        // find gives npos when the text is absent, so anything else means the part occurs
        // somewhere. The full answer is printed because the comparison itself would show only
        // positions.
        EXPECT_NE(got.find(c.err), std::string::npos) << what << ": " << got;
        break;
    }
  }
}

class ErrorAnswers : public ::testing::Test {
 protected:
  // Gives each test its own server with GIN_MODE set to release. The mode affects answers: the
  // rule route test in this directory shows that a rule created without it gets the source
  // "system" instead of "app".
  void SetUp() override {
    ::setenv("GIN_MODE", "release", 1);
    s_ = Server::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use s_ without
    // checking it.
    ASSERT_TRUE(s_);
  }
  void TearDown() override {
    // The server goes first, so that the variable does not change while it is still running.
    s_.reset();
    ::unsetenv("GIN_MODE");
  }
  // The id of a record the POST made; fails the test when it was refused.
  std::string Create(const std::string& target, const kit::JSON& body) {
    // A refusal is recorded without stopping the caller, and the missing "id" then reads as an
    // empty string. A test that builds paths from the id has to check for that itself.
    auto [status, got] = s_->Call("POST", target, body);
    EXPECT_EQ(status, 200) << target << " " << got.dump();
    return got.value("id", "");
  }
  // Owned by the fixture, and replaced for each test, so records and a closed store do not carry
  // over.
  std::unique_ptr<Server> s_;
};

// Sends requests that must be refused to a working store. The id "nope" belongs to no record,
// while the profile and the skill created first give the clash rows something to collide with.
// Since each row is refused, the table does not build up state as it runs.
TEST_F(ErrorAnswers, MissingClashingAndRefused) {
  const std::string decode = "decode json: ";
  // The name "helper" is taken from here on. The clash row expects this record's id inside the
  // error text, which is why the id is kept.
  std::string profile = Create("/api/agent-profiles", {{"name", "helper"}, {"description", "helps"}});
  // Takes the name "twin", so that the later POST with the same name clashes although its other
  // members are acceptable.
  Create("/api/skills", {{"name", "twin"}, {"description", "d"}, {"content", "c"}, {"enabled", true}});
  Create("/api/rules", {{"name", "r"}, {"content", "c"}, {"enabled", true}});
  // With an empty id the profile paths below would hold an empty segment and test some other
  // route, so the test stops here.
  ASSERT_FALSE(profile.empty());
  const std::string p = "/api/agent-profiles/" + profile;
  // A full model body, so that the PUT is answered for its missing record and not for a missing
  // member.
  const std::string model = R"({"name":"m","openai_api_key":"k","openai_model":"m",)"
                            R"("openai_base_url":"http://127.0.0.1:1/v1","chat_mode":"completions"})";
  // The status for a missing record depends on the route, and the rows pin that down: reading
  // instance "nope" answers 404, while renaming it or sending it a message answers 400 with the
  // same text. Rows with a member of the wrong type expect the decoding error even where the id is
  // missing too, as in the PATCH with a numeric title, so decoding comes before the lookup.
  ExpectErrors(*s_, {
      // Instances and their files.
      {"GET", "/api/instances/nope", "", 404, "instance not found: nope"},
      {"GET", "/api/instances", "", 400, "limit: ", ErrorCase::kStart},
      {"PATCH", "/api/instances/nope", R"({"title":5})", 400, decode, ErrorCase::kStart},
      {"PATCH", "/api/instances/nope", R"({"title":"t"})", 400, "instance not found: nope"},
      {"POST", "/api/instances/nope/messages", R"({"content":"hi"})", 400, "instance not found: nope"},
      {"PUT", "/api/instances/nope/color", R"({"color":"white"})", 400, "instance not found: nope"},
      {"POST", "/api/instances/nope/approve", R"({"approved":"yes"})", 400, decode, ErrorCase::kStart},
      {"POST", "/api/instances/nope/uploads", "", 400, "instance not found: nope"},
      {"GET", "/api/instances/nope/uploads/0123", "", 400, "instance not found: nope"},
      // History.
      {"GET", "/api/history/nope", "", 404, "history session not found"},
      {"PATCH", "/api/history/nope", R"({"title":"t"})", 404, "history session not found"},
      {"GET", "/api/history?page=0", "", 400, "page must be > 0"},
      {"DELETE", "/api/history", "{}", 400, "ids are required"},
      // Previews.
      {"GET", "/api/preview/script/nope.js", "", 404, "unknown preview script: nope.js"},
      {"GET", "/api/instances/nope/preview/missing.html", "", 404, "preview file not found: missing.html"},
      // Instance categories.
      {"PATCH", "/api/session-categories/nope", R"({"title":"t"})", 400, "session category nope not found"},
      {"DELETE", "/api/session-categories/nope", "", 400, "session category nope not found"},
      {"POST", "/api/session-categories", R"({"title":5})", 400, decode, ErrorCase::kStart},
      {"PUT", "/api/instances/nope/category", R"({"category_id":""})", 400, "instance not found: nope"},
      // Models and settings.
      {"PUT", "/api/models/nope", model, 404, "model not found"},
      {"DELETE", "/api/models/nope", "", 404, "model not found"},
      {"POST", "/api/models", R"({"max_steps":"ten"})", 400, decode, ErrorCase::kStart},
      {"PUT", "/api/settings", R"({"default_model_id":"nope"})", 400, "default model: model not found"},
      // General settings and tools.
      {"PUT", "/api/general", R"({"experience_enabled":"yes"})", 400, decode, ErrorCase::kStart},
      {"PUT", "/api/tools/NoSuchTool", R"({"enabled":true,"permission":"allow"})", 400, "unknown tool: NoSuchTool"},
      {"PUT", "/api/tools/batch", R"({"names":[],"enabled":true})", 400, "tool names are required"},
      // Skills.
      {"GET", "/api/skills/nope", "", 404, "skill not found"},
      {"PUT", "/api/skills/nope", R"({"name":"n","description":"d","content":"c"})", 404, "skill not found"},
      {"DELETE", "/api/skills/nope", "", 404, "skill not found"},
      {"POST", "/api/skills", R"({"name":5})", 400, decode, ErrorCase::kStart},
      {"POST", "/api/skills", R"({"name":"twin","description":"d","content":"c"})", 400, "skill name ", ErrorCase::kStart},
      // Experiences and rules.
      {"GET", "/api/experiences/nope", "", 404, "experience not found"},
      {"PUT", "/api/experiences/nope", R"({"title":"t","content":"c"})", 404, "experience not found"},
      {"DELETE", "/api/experiences/nope", "", 404, "experience not found"},
      {"POST", "/api/experiences", R"({"title":1})", 400, decode, ErrorCase::kStart},
      {"GET", "/api/rules/nope", "", 404, "rule not found"},
      {"DELETE", "/api/rules/nope", "", 404, "rule not found"},
      {"POST", "/api/rules", R"({"name":true})", 400, decode, ErrorCase::kStart},
      // Agent profiles: a missing profile is not found, a missing record it
      // refers to is a refused value.
      {"GET", "/api/agent-profiles/nope", "", 404, "agent profile not found"},
      {"DELETE", "/api/agent-profiles/nope", "", 404, "agent profile not found"},
      {"POST", "/api/agent-profiles", R"({"name":"helper","description":"d"})", 400,
       "agent profile name \"helper\" already exists (id " + profile + ")"},
      {"POST", "/api/agent-profiles", R"({"name":"x","description":"d","model_id":"nope"})", 400,
       "agent profile model_id: model not found"},
      {"POST", p + "/skills", R"({"id":"nope"})", 400, "agent profile skill nope: skill not found"},
      {"POST", p + "/mcp", R"({"id":"nope"})", 400, "agent profile mcp nope: mcp server not found"},
      {"PUT", p + "/tools", R"({"names":"Read"})", 400, decode, ErrorCase::kStart},
      // Scheduled tasks.
      {"GET", "/api/scheduled-tasks/nope", "", 404, "scheduled task not found"},
      {"DELETE", "/api/scheduled-tasks/nope", "", 404, "scheduled task not found"},
      {"POST", "/api/scheduled-tasks", R"({"title":2})", 400, decode, ErrorCase::kStart},
      // MCP servers.
      {"PUT", "/api/mcp/nope", R"({"mcpServers":{}})", 404, "mcp server not found"},
      {"PUT", "/api/mcp/nope/scope", R"({"scope":"global"})", 404, "mcp server not found"},
      {"DELETE", "/api/mcp/nope", "", 404, "mcp server not found"},
      {"PUT", "/api/mcp/nope/scope", R"({"scope":1})", 400, decode, ErrorCase::kStart},
      // Local actions.
      {"POST", "/api/local/open-url", R"({"url":"ftp://x"})", 400, "url scheme must be http or https: ftp"},
  });
}

// Closes the store under a running server and checks that the failure reaches the caller as an
// error answer and is not mistaken for a missing record.
TEST_F(ErrorAnswers, AFailedStore) {
  // Must be made while the store is still open. Its id lets one row below ask for a record that
  // does exist.
  std::string profile = Create("/api/agent-profiles", {{"name", "helper"}, {"description", "helps"}});
  // The server keeps running over the closed store. If closing failed, the rows below would meet a
  // working store and prove nothing.
  ASSERT_TRUE(s_->services().agent_store->Close());
  // Looked for anywhere in the answer, so a route may put its own words around the store's error.
  const std::string closed = "database is closed";
  // The bodies are acceptable in themselves, so that the store is what fails: a read limit of 3
  // and a count of 1 lie within the bounds of 1 to 100 and 1 to 20. The id "x" would answer 404 on
  // an open store for routes such as reading a skill; here the lookup cannot finish, so the answer
  // is 400. Deleting history by ids and saving a tool answer 500 like the lists.
  ExpectErrors(*s_, {
      // Lists answer 500; the routes of one record keep their 400.
      {"GET", "/api/history", "", 500, closed, ErrorCase::kPart},
      {"GET", "/api/history/usage", "", 500, closed, ErrorCase::kPart},
      {"GET", "/api/history/x", "", 400, closed, ErrorCase::kPart},
      {"GET", "/api/history/x/usage", "", 400, closed, ErrorCase::kPart},
      {"DELETE", "/api/history", R"({"ids":["x"]})", 500, closed, ErrorCase::kPart},
      {"GET", "/api/session-categories", "", 500, closed, ErrorCase::kPart},
      {"POST", "/api/session-categories", R"({"title":"t"})", 400, closed, ErrorCase::kPart},
      {"GET", "/api/skills", "", 500, closed, ErrorCase::kPart},
      {"GET", "/api/skills/x", "", 400, closed, ErrorCase::kPart},
      {"GET", "/api/experiences", "", 500, closed, ErrorCase::kPart},
      {"GET", "/api/experiences/x", "", 400, closed, ErrorCase::kPart},
      {"POST", "/api/experiences", R"({"title":"t","content":"c"})", 400, closed, ErrorCase::kPart},
      {"GET", "/api/rules", "", 500, closed, ErrorCase::kPart},
      {"DELETE", "/api/rules/x", "", 400, closed, ErrorCase::kPart},
      {"GET", "/api/agent-profiles", "", 500, closed, ErrorCase::kPart},
      {"GET", "/api/agent-profiles/" + profile, "", 400, closed, ErrorCase::kPart},
      {"GET", "/api/scheduled-tasks", "", 500, closed, ErrorCase::kPart},
      {"GET", "/api/scheduled-tasks/x", "", 400, closed, ErrorCase::kPart},
      {"GET", "/api/mcp", "", 500, closed, ErrorCase::kPart},
      {"DELETE", "/api/mcp/x", "", 400, closed, ErrorCase::kPart},
      {"GET", "/api/models", "", 500, closed, ErrorCase::kPart},
      {"DELETE", "/api/models/x", "", 400, closed, ErrorCase::kPart},
      {"GET", "/api/general", "", 500, closed, ErrorCase::kPart},
      {"GET", "/api/previews", "", 500, closed, ErrorCase::kPart},
      {"PUT", "/api/tools/Read", R"({"enabled":true,"permission":"confirm"})", 500, closed, ErrorCase::kPart},
      {"PUT", "/api/general", R"({"experience_read_limit":3,"subagent_max_count":1})", 400, closed, ErrorCase::kPart},
      {"PUT", "/api/settings", R"({"default_model_id":"x"})", 400, closed, ErrorCase::kPart},
      {"GET", "/api/settings", "", 500, closed, ErrorCase::kPart},
  });
}

}  // namespace
}  // namespace harness::handler
