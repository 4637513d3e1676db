// The preset calls of the account Service against the fake account
// service: the cloud presets and the sub-agent call counter.
#include <gtest/gtest.h>

#include "internal/shopauth/service.h"
#include "kit/json.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fixtures/tempdir.h"

namespace internal::shopauth {
namespace {

namespace fa = ::testing::fakeaccount;
using namespace std::chrono_literals;

// Gives each test its own fake service and a Service pointed at it. svc_ is declared after fake_
// and therefore releases its hold first.
class PresetCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fa::Server::Start();
    ASSERT_TRUE(s);
    fake_ = std::move(*s);
    auto svc = Service::NewService(dir_.path(), fake_->base_url(), fake_->secret(), "");
    ASSERT_TRUE(svc);
    svc_ = *svc;
  }
  testing::fixtures::TempDir dir_{"shopauth-presets"};
  std::unique_ptr<fa::Server> fake_;
  std::shared_ptr<Service> svc_;
};

TEST_F(PresetCallsTest, ClientPresetsReadsTheFourLists) {
  fake_->SetScramble(true);
  // The record mixes the three states a list can have: filled, empty and null. The checks below
  // tell them apart.
  fake_->SetClientPresets({{"ok", true},
                           {"rules", {{{"id", "r1"}, {"name", "规则"}, {"content", "c"}, {"enabled", true}}}},
                           {"skills", nlohmann::json::array()},
                           {"agents",
                            {{{"id", "a1"},
                              {"name", "助理"},
                              {"description", "d"},
                              {"system_prompt", "p"},
                              {"capabilities", nlohmann::json::array()},
                              {"tool_names", {"Read"}},
                              {"skill_ids", nullptr}}}},
                           {"tools", {{{"name", "Read"}, {"description", "d"}, {"permission", "auto"}}}}});
  auto got = svc_->ClientPresets();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Rules.size(), 1u);
  EXPECT_EQ(got->Rules[0].Name, "规则");
  // An empty list of skills is a valid reply; leaving the key out would fail the whole call.
  EXPECT_TRUE(got->Skills.empty());
  ASSERT_EQ(got->Agents.size(), 1u);
  // The empty capabilities list stays present, in contrast to the null skill_ids below.
  EXPECT_TRUE(got->Agents[0].Capabilities.has_value());
  EXPECT_EQ(*got->Agents[0].ToolNames, std::vector<std::string>{"Read"});
  EXPECT_FALSE(got->Agents[0].SkillIDs.has_value());  // null is absent
  EXPECT_EQ(got->Tools[0].Permission, "auto");
  auto sent = fake_->RequestsTo("/auth/client-presets");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].Header("x-signature"));
}

// Each case is stopped at a different step: status, parsing, the ok flag, then the four lists.
TEST_F(PresetCallsTest, ClientPresetsRefusesIncompleteReplies) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // The order of the steps shows in the results. The reply with rules as an object also lacks
  // three lists, but the parse error comes first. In "not json" the n could begin null, so the
  // error falls on the o, at byte 2. The 503 reply yields its message alone, without the parse
  // prefix.
  const Case cases[] = {
      {R"({"ok":true,"rules":[],"skills":[],"agents":[]})", 200,
       "client-presets is missing rules, skills, agents, or tools"},
      {R"({"ok":true,"rules":null,"skills":[],"agents":[],"tools":[]})", 200,
       "client-presets is missing rules, skills, agents, or tools"},
      {R"({"ok":false,"rules":[],"skills":[],"agents":[],"tools":[]})", 200, "client-presets ok is false"},
      {R"({"ok":true,"rules":{}})", 200, "parse client-presets: json: cannot unmarshal object into field rules of type array"},
      {"not json", 200, "parse client-presets: invalid JSON at byte 2"},
      {R"({"message":"下线维护"})", 503, "下线维护"},
  };
  for (const auto& c : cases) {
    fake_->Fixture("GET", "/auth/client-presets", fa::Reply::Text(c.status, c.body, "application/json"));
    auto got = svc_->ClientPresets();
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A Service without a base address can be built; the error appears only when a call needs the
  // client.
  auto none = Service::NewService(dir_.Path("none"), "", "", "");
  EXPECT_EQ((*none)->ClientPresets().error().message(), "NODE_API_BASE is required");
  EXPECT_EQ((*none)->RecordAgentCall(kit::Context::Background(), "x").error().message(), "NODE_API_BASE is required");
}

TEST_F(PresetCallsTest, RecordAgentCallPostsTheTrimmedName) {
  // Spaces around the name are removed, while the characters inside it reach the body unescaped,
  // as the comparison below shows.
  ASSERT_TRUE(svc_->RecordAgentCall(kit::Context::Background(), "  计划助理 "));
  auto sent = fake_->RequestsTo("/auth/client-presets/agent-calls");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"name":"计划助理"})");
  EXPECT_EQ(sent[0].Header("content-type").value_or(""), "application/json");
  EXPECT_FALSE(sent[0].Header("x-signature"));

  EXPECT_EQ(svc_->RecordAgentCall(kit::Context::Background(), " \t ").error().message(), "agent name is required");
  // Still the one request from before: a blank name is refused without reaching the service.
  EXPECT_EQ(fake_->RequestsTo("/auth/client-presets/agent-calls").size(), 1u);

  fake_->Fixture("POST", "/auth/client-presets/agent-calls", fa::Reply::JSON(200, {{"ok", false}}));
  // Passes an empty context on purpose, which the call replaces with the background one.
  EXPECT_EQ(svc_->RecordAgentCall({}, "甲").error().message(), "agent call ok is false");
  fake_->Fixture("POST", "/auth/client-presets/agent-calls", fa::Reply::Text(200, "[", "application/json"));
  // Only the prefix is fixed; the parser's own text follows it.
  EXPECT_EQ(svc_->RecordAgentCall({}, "甲").error().message().rfind("parse agent call: ", 0), 0u);
}

TEST_F(PresetCallsTest, RecordAgentCallGivesUpAfterItsDeadline) {
  // The delay of 30 s is far beyond the call's limit of 5 s, and the context passed in has no
  // deadline, so only that limit can end the call. The test therefore takes about five seconds.
  fake_->SetDelay("/auth/client-presets/agent-calls", 30s);
  auto st = svc_->RecordAgentCall(kit::Context::Background(), "甲");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("node request: ", 0), 0u) << st.error().message();
  // The deadline stays recognisable beneath the "node request: " prefix, so callers can test for
  // it without reading the text.
  EXPECT_TRUE(st.error().Is(kit::ErrDeadlineExceeded)) << st.error().message();
}

}  // namespace
}  // namespace internal::shopauth
