// Route tests of experiences and rules: /experiences and /rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness/handler/testutil_test.h"
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {
namespace {

using testing::apiserver::Server;

// Repeats a character that takes three bytes in UTF-8, so that a limit in characters can be told
// from one in bytes.
std::string hanzi(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "字";
  return s;
}

// Follows one experience from creation to a second delete, with the refused requests in between.
TEST(ExperienceRoutes, FiveRoutesWithTheirStatuses) {
  ::setenv("GIN_MODE", "release", 1);
  auto s = Server::Start();
  ASSERT_TRUE(s);
  // Exactly at the limit: 100 characters are 300 bytes, so this would be refused if bytes were
  // counted. The next request adds one character and is refused.
  auto [st, e] = s->Call("POST", "/api/experiences", {{"title", "t"}, {"content", hanzi(100)}, {"enabled", true}});
  ASSERT_EQ(st, 200) << e.dump();
  EXPECT_EQ(s->Call("POST", "/api/experiences", {{"title", "t"}, {"content", hanzi(101)}}).second["error"],
            "experience content must be <= 100 characters");
  // Content of blanks alone counts as missing.
  EXPECT_EQ(s->Call("POST", "/api/experiences", {{"title", "t"}, {"content", "  "}}).second["error"],
            "experience content is required");
  // A repeated title is accepted; unlike rule names, titles need not be unique.
  ASSERT_EQ(s->Call("POST", "/api/experiences", {{"title", "t"}, {"content", "same title"}}).first, 200);
  // Only the two accepted posts are stored; the two refused ones left nothing behind.
  EXPECT_EQ(s->Call("GET", "/api/experiences").second.size(), 2u);
  std::string id = e["id"];
  auto [ust, up] = s->Call("PUT", "/api/experiences/" + id, {{"title", "t2"}, {"content", "c"}});
  ASSERT_EQ(ust, 200);
  // The experience was created enabled, and the update left the member out, which turns it off.
  EXPECT_EQ(up["enabled"], false);
  EXPECT_EQ(s->Call("GET", "/api/experiences/nope").first, 404);
  EXPECT_EQ(s->Call("PUT", "/api/experiences/nope", {{"title", "t"}, {"content", "c"}}).first, 404);
  EXPECT_EQ(s->Call("PUT", "/api/experiences/" + id, {{"title", ""}, {"content", "c"}}).first, 400);
  EXPECT_EQ(s->Call("DELETE", "/api/experiences/" + id).first, 200);
  // The first delete removed the record, so the second reports it missing.
  EXPECT_EQ(s->Call("DELETE", "/api/experiences/" + id).second["error"], "experience not found");
}

// Makes one rule of each source and checks that the list hides the system one while a read by id
// still finds it.
TEST(RuleRoutes, FiveRoutesHidingSystemRules) {
  ::setenv("GIN_MODE", "release", 1);
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto [st, r] = s->Call("POST", "/api/rules", {{"name", "Tone"}, {"content", "formal"}, {"enabled", true}});
  ASSERT_EQ(st, 200) << r.dump();
  EXPECT_EQ(r["source"], "app");
  // The message names the rule that holds the name, so its id is taken from the first answer.
  EXPECT_EQ(s->Call("POST", "/api/rules", {{"name", "Tone"}, {"content", "x"}}).second["error"],
            "rule name \"Tone\" already exists (id " + r["id"].get<std::string>() + ")");
  ::unsetenv("GIN_MODE");
  // The variable is unset just for this request. The server started with it set and still gives
  // the source "system", so the mode is read when the rule is created and not at start.
  auto [sst, sys] = s->Call("POST", "/api/rules", {{"name", "seeded"}, {"content", "x"}});
  ::setenv("GIN_MODE", "release", 1);
  ASSERT_EQ(sst, 200);
  EXPECT_EQ(sys["source"], "system");
  auto list = s->Call("GET", "/api/rules").second;
  // Two rules exist by now, and one is listed.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Tone");
  EXPECT_EQ(s->Call("GET", "/api/rules/" + sys["id"].get<std::string>()).first, 200);
  std::string id = r["id"];
  // Keeping its own name is no clash for an updated rule.
  auto [ust, up] = s->Call("PUT", "/api/rules/" + id, {{"name", "Tone"}, {"content", "plain"}});
  ASSERT_EQ(ust, 200) << up.dump();
  EXPECT_EQ(up["enabled"], false);
  EXPECT_EQ(s->Call("PUT", "/api/rules/nope", {{"name", "n"}, {"content", "c"}}).first, 404);
  EXPECT_EQ(s->Call("DELETE", "/api/rules/" + id).first, 200);
  EXPECT_EQ(s->Call("GET", "/api/rules/" + id).first, 404);
}

}  // namespace
}  // namespace harness::handler
