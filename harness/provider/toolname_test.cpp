/*
 * Checks that accepted names pass unchanged, that others get stable and distinct aliases, and that
 * a model call sees only aliases while its caller sees only real names. The second test stands in
 * for the endpoint with a lambda that inspects the request it is given and answers with the alias,
 * both as an event and in the result.
 */
#include "harness/provider/toolname.h"

#include <gtest/gtest.h>

#include <vector>

namespace harness::provider {
namespace {

TEST(WireToolName, KeepsAcceptedNamesAndAliasesTheRest) {
  const std::string max64(64, 'a');
  for (std::string_view ok : {std::string_view("Read"), std::string_view("my_srv__get-x"), std::string_view(max64)}) {
    EXPECT_TRUE(IsWireToolName(ok)) << ok;
    EXPECT_EQ(WireToolName(ok), ok);
  }
  const std::string chinese = "高德地图__search";
  const std::string long_name(70, 'a');
  for (const std::string& name : {chinese, long_name, std::string("a.b"), std::string("")}) {
    std::string alias = WireToolName(name);
    EXPECT_TRUE(IsWireToolName(alias)) << alias;
    EXPECT_EQ(alias, WireToolName(name));  // stable
    EXPECT_NE(alias, name);
  }
  // Four Chinese letters give four underscores, "__" stays, then come "search" and the joining
  // "_": 4 + 2 + 6 + 1 = 13 bytes before the hash.
  EXPECT_EQ(WireToolName(chinese).substr(0, 13), "______search_");
  // Both prefixes are "____x", so only the hash tells these two apart.
  EXPECT_NE(WireToolName("高德__x"), WireToolName("百度__x"));
}

class Recording : public core::Emitter {
 public:
  std::vector<core::Event> events;
  void Emit(core::Event ev) override { events.push_back(std::move(ev)); }
};

TEST(WithWireToolNames, SendsAliasesAndMapsCallsAndEventsBack) {
  core::CompleteRequest req;
  req.Tools = {core::ToolSpec{.Name = "高德__search"}, core::ToolSpec{.Name = "Read"}};
  core::Message earlier;
  earlier.ToolCall = core::ToolCall{.CallID = "c0", .Name = "高德__search"};
  req.Messages = {earlier};
  ASSERT_TRUE(NeedsWireToolNames(req));
  const std::string alias = WireToolName("高德__search");
  Recording rec;
  auto r = WithWireToolNames(req, &rec, [&](const core::CompleteRequest& out, core::Emitter* e) {
    EXPECT_EQ(out.Tools[0].Name, alias);
    EXPECT_EQ(out.Tools[1].Name, "Read");
    EXPECT_EQ(out.Messages[0].ToolCall->Name, alias);
    // An alias is itself an accepted name, so the rewritten request needs no second pass.
    EXPECT_FALSE(NeedsWireToolNames(out));
    core::Event ev;
    ev.Type = core::kEventToolPending;
    ev.ToolCall = core::ToolCall{.CallID = "c1", .Name = alias};
    e->Emit(ev);
    core::CompleteResult res;
    res.ToolCalls = {core::ToolCall{.CallID = "c1", .Name = alias}, core::ToolCall{.CallID = "c2", .Name = "Read"}};
    return kit::Result<core::CompleteResult>(res);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ToolCalls[0].Name, "高德__search");
  EXPECT_EQ(r->ToolCalls[1].Name, "Read");
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].ToolCall->Name, "高德__search");
}

}  // namespace
}  // namespace harness::provider
