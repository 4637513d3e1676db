// Route tests of the general settings: /general.
#include <gtest/gtest.h>

#include <string>

#include "harness/general/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/settings.h"
#include "kit/timefmt.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {
namespace {

using testing::apiserver::Server;

// Builds a full group, which serves both as the request body and as the expected answer.
kit::JSON Group(bool exp, int64_t limit, bool open, int64_t count) {
  return {{"experience_enabled", exp},
          {"experience_read_limit", limit},
          {"agent_open_enabled", open},
          {"subagent_max_count", count}};
}

// Compares the raw text and not parsed JSON, so the order of the members is fixed as well as their
// initial values.
TEST(GeneralRoutes, NewDataFolderAnswersTheInitialValues) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto r = s->Do("GET", "/api/general");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"experience_enabled":true,"experience_read_limit":50,"agent_open_enabled":false,)"
            R"("subagent_max_count":10})");
}

// Sends groups at and just beyond each bound, and after each one reads the settings back to see
// what was stored.
TEST(GeneralRoutes, SaveChecksBoundsAndReadsBack) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  struct Case {
    std::string name;
    kit::JSON body;
    std::string error;  // empty: accepted and answered as sent
  };
  // The first case has to be an accepted one, because it sets the group that later refusals are
  // compared with. In "only one flag" the absent limit reads as 0 and fails its lower bound. With
  // both values out of bounds the limit is reported, so it is checked before the count.
  const Case cases[] = {
      {"upper bounds", Group(false, 100, true, 20), ""},
      {"lower bounds", Group(true, 1, false, 1), ""},
      {"only one flag", {{"experience_enabled", false}}, "experience_read_limit must be >= 1"},
      {"limit too high", Group(true, 101, false, 5), "experience_read_limit must be <= 100"},
      {"count zero", Group(true, 5, false, 0), "subagent_max_count must be >= 1"},
      {"count too high", Group(true, 5, false, 21), "subagent_max_count must be <= 20"},
      {"both out of bounds", Group(true, 0, false, 21), "experience_read_limit must be >= 1"},
      {"valid group", Group(false, 7, true, 3), ""},
  };
  // The group last accepted, which each later read must return.
  kit::JSON last;
  for (const auto& c : cases) {
    auto [status, answer] = s->Call("PUT", "/api/general", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(status, 200) << c.name << " " << answer.dump();
      EXPECT_EQ(answer, c.body) << c.name;
      last = c.body;
    } else {
      EXPECT_EQ(status, 400) << c.name;
      EXPECT_EQ(answer["error"], c.error) << c.name;
    }
    // A refusal writes nothing.
    auto [st, now] = s->Call("GET", "/api/general");
    // After an accepted case this proves the new group was stored; after a refused one, that the
    // earlier group is still whole, including members that were within bounds.
    EXPECT_EQ(now, last) << c.name;
  }

  // Bodies that fail in decoding, before any bound is checked: a number as text, a fraction for an
  // integer, a flag as text, and an array in place of the object.
  const std::string wrong[] = {
      R"({"experience_read_limit":"7"})",
      R"({"subagent_max_count":2.5})",
      R"({"experience_enabled":"true"})",
      R"([1,2])",
  };
  for (const auto& b : wrong) {
    auto r = s->Do("PUT", "/api/general", b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_NE(r.body.find("decode json: "), std::string::npos) << r.body;
  }
  auto [st, now] = s->Call("GET", "/api/general");
  // None of the undecodable bodies changed the stored group.
  EXPECT_EQ(now, last);
}

// A stored value that cannot be read as a flag must be reported, not taken for false.
TEST(GeneralRoutes, MalformedStoredValueFailsTheRead) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto dict = s->services().agent_store->Dict();
  // Writes to the store directly, since the route accepts only a JSON boolean and could not put
  // "yes" there.
  ASSERT_TRUE(dict->Set(kit::Context::Background(),
                        persist::DictEntry{std::string(general::kKeyAgentOpenEnabled), "yes", kit::Now().UTC()}));
  auto [status, answer] = s->Call("GET", "/api/general");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(answer["error"], "dict agent.open_enabled has invalid value \"yes\"");
  // Saving the whole group repairs it.
  auto [st, saved] = s->Call("PUT", "/api/general", Group(true, 50, true, 10));
  EXPECT_EQ(st, 200) << saved.dump();
  EXPECT_EQ(saved, Group(true, 50, true, 10));
}

}  // namespace
}  // namespace harness::handler
