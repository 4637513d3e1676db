/*
 * Runs the SearchChatHistory tool end to end: arguments go in through a runner and a registry, and
 * the search reads a real database in a temp folder. Tests plant instances with chosen update
 * times, then compare ids, paging values or the exact reply text. The fixture can be wired again
 * with a failing or a null lister, which brings the tool's error paths in reach without a database
 * fault.
 */
#include "harness/tool/builtin/chathistory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "harness/history/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/history.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "kit/json.h"
#include "testing/fixtures/tempdir.h"

namespace harness::tool::builtin {
namespace {

namespace fs = std::filesystem;

kit::Time At(int64_t unix_sec, int64_t nsec = 0) {
  return kit::Time::FromInstant(kit::Time::Nanos(std::chrono::seconds(unix_sec) + std::chrono::nanoseconds(nsec)),
                                0);
}

// A real agent.db in a temp folder, the history service over it, and the
// tool behind a registry and a runner.
class ChatHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = persist::Open("", (dir_ / "data" / "agent.db").string());
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    auto s = history::New(engine_->History(), engine_->SessionCategories());
    ASSERT_TRUE(s) << s.error().message();
    Wire(*s);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp failed, and then engine_ may still be null. Closing here
    // comes before the members, the temp folder among them, are destroyed.
    if (engine_) (void)engine_->Close();
  }

  void Wire(std::shared_ptr<ChatHistoryLister> lister) {
    // A new registry each time, so a second Wire in one test replaces the tool instead of
    // registering its name twice.
    registry_ = NewRegistry();
    ASSERT_TRUE(registry_->Register(NewSearchChatHistory(std::move(lister))));
  }

  // Stores an instance updated at the given second, with one message
  // record per text.
  void Plant(const std::string& id, const std::string& title, int64_t updated, const std::string& role = "main",
             const std::vector<std::string>& messages = {}, const std::string& label = "") {
    persist::HistorySession s;
    s.instance_id = id;
    s.title = title;
    s.status = "completed";
    s.model_id = "0123456789abcdef0123456789abcdef";
    s.model = "qwen-max";
    s.workspace = (dir_ / "ws").string();
    s.agent_role = role;
    s.parent_id = role == "sub" ? "parent" : "";
    s.label = label;
    s.todos_json = s.pending_json = s.partial_outputs_json = "[]";
    s.created_at = At(1700000000);
    s.updated_at = At(updated);
    ASSERT_TRUE(engine_->History()->UpsertSession(ctx_, s));
    int i = 0;
    for (const auto& m : messages) {
      persist::HistoryRecord r;
      r.id = fmt::format("{}-m{}", id, i++);
      r.instance_id = id;
      r.kind = "message";
      r.role = "user";
      r.content = m;
      r.created_at = At(updated);
      ASSERT_TRUE(engine_->History()->InsertRecord(ctx_, r));
    }
  }

  core::ToolResult Call(const std::string& args) {
    // The runner is made anew from registry_, so a Wire between two calls takes effect at once.
    auto r = NewRunner(registry_).Run(ctx_, core::ToolCall{"", "call-1", "SearchChatHistory", args});
    // EXPECT, since ASSERT needs a function returning void; the fallback below keeps later checks
    // from reading a missing result.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : core::ToolResult{};
  }
  kit::JSON CallJSON(const std::string& args) {
    auto r = Call(args);
    EXPECT_FALSE(r.IsError) << r.Output;
    auto j = kit::ParseJSON(r.Output);
    EXPECT_TRUE(j) << r.Output;
    return j ? *j : kit::JSON();
  }
  static std::vector<std::string> IDs(const kit::JSON& out) {
    std::vector<std::string> ids;
    for (const auto& it : out["items"]) ids.push_back(it["instance_id"]);
    return ids;
  }

  ::testing::fixtures::TempDir tmp_{"chathistory"};
  // Members are built in order of declaration, so tmp_ has to stand above dir_, which reads its
  // path.
  fs::path dir_ = tmp_.path();
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<Registry> registry_;
  kit::Context ctx_ = kit::Context::Background();
};

TEST_F(ChatHistoryTest, SpecOffersQueryLimitAndOffset) {
  // The spec does not depend on the lister, so null will do.
  auto spec = NewSearchChatHistory(nullptr)->Spec();
  EXPECT_EQ(spec.Name, "SearchChatHistory");
  EXPECT_FALSE(spec.Description.empty());
  EXPECT_EQ(spec.Permission, "auto");
  EXPECT_TRUE(spec.Parallel);
  EXPECT_EQ(spec.Timeout.count(), 0);
  EXPECT_EQ(spec.Type, "");
  EXPECT_EQ(kit::Dump(spec.Parameters.Get()),
            R"({"properties":{"limit":{"description":"每页条数，默认 10，最大 10","type":"integer"},)"
            R"("offset":{"description":"跳过的条数，默认 0","type":"integer"},)"
            R"("query":{"description":"模糊搜索关键词，匹配会话标题或消息 content","type":"string"}},)"
            R"("required":["query"],"type":"object"})");
}

TEST_F(ChatHistoryTest, ReportsMatchingMainInstancesNewestFirst) {
  // The first three match by different routes: old by its title, new by a message in other letter
  // case, labelled by its label. Their update times, 100, 300 and 200 seconds past 1700000000,
  // give the order new, labelled, old. The fourth is newer than these but holds no match.
  Plant("old", "Budget plan", 1700000100);
  Plant("new", "Trip", 1700000300, "main", {"hello", "the BUDGET for March"});
  Plant("labelled", "Misc", 1700000200, "main", {}, "budget label");
  Plant("other", "Unrelated", 1700000400, "main", {"nothing here"});
  // Other roles never show, even when their titles match.
  Plant("sub", "budget child", 1700000500, "sub");
  Plant("sched", "budget nightly", 1700000500, "scheduled");
  Plant("onb", "budget onboarding", 1700000500, "onboarding");
  Plant("app", "budget app call", 1700000500, "app");

  auto r = Call(R"({"query":"  budget  "})");
  ASSERT_FALSE(r.IsError) << r.Output;
  auto out = kit::ParseJSON(r.Output);
  ASSERT_TRUE(out);
  EXPECT_EQ(IDs(*out), (std::vector<std::string>{"new", "labelled", "old"}));
  // The whole reply: compact, members in order, no snippet, the endpoint's
  // model name, and whole-second times without a fraction.
  std::string first =
      R"({"instance_id":"new","title":"Trip","status":"completed","model":"qwen-max","message_count":2,)"
      R"("tool_count":0,"updated_at":"2023-11-14T22:18:20Z","created_at":"2023-11-14T22:13:20Z"})";
  // The opening {"items":[ is 10 characters long, so this compares the reply's start up to the end
  // of the first item. Plant sets no counts, so message_count 2 comes from the two stored
  // messages.
  EXPECT_EQ(r.Output.substr(0, 10 + first.size()), R"({"items":[)" + first);
  EXPECT_NE(r.Output.find(R"(],"limit":10,"offset":0,"query":"budget","total":3})"), std::string::npos)
      << r.Output;
  EXPECT_EQ(r.Output.find("snippet"), std::string::npos);
}

TEST_F(ChatHistoryTest, PagesAtMostTenWithTheFullTotal) {
  // Ids i00 to i11 get rising times, so newest first means i11 comes first.
  for (int i = 0; i < 12; ++i) Plant(fmt::format("i{:02}", i), fmt::format("note {}", i), 1700000000 + i);

  struct Case {
    std::string args;
    size_t items;
    int64_t limit, offset;
  };
  // Limit 5 at offset 10 leaves 2 of the 12, and offset 12 gives an empty page whose total is
  // still 12. 9999999999 does not fit an int; the tool clamps it for the query but repeats it as
  // asked.
  const Case cases[] = {
      {R"({"query":"note"})", 10, 10, 0},
      {R"({"query":"note","limit":0})", 10, 10, 0},
      {R"({"query":"note","limit":null,"offset":null})", 10, 10, 0},
      {R"({"query":"note","limit":5,"offset":10})", 2, 5, 10},
      {R"({"query":"note","offset":12})", 0, 10, 12},
      {R"({"query":"note","offset":9999999999})", 0, 10, 9999999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto out = CallJSON(c.args);
    EXPECT_EQ(out["items"].size(), c.items);
    // An empty page has to be [], not null.
    EXPECT_TRUE(out["items"].is_array());
    EXPECT_EQ(out["limit"], c.limit);
    EXPECT_EQ(out["offset"], c.offset);
    EXPECT_EQ(out["total"], 12);
  }
  // Offset 1 skips i11, the newest, and the page holds the next two.
  EXPECT_EQ(IDs(CallJSON(R"({"query":"note","limit":2,"offset":1})")), (std::vector<std::string>{"i10", "i09"}));
}

TEST_F(ChatHistoryTest, RefusesBadArguments) {
  // The tool's failures reach the caller as a result with IsError set and a prefix naming the
  // tool. The \t and \n in the blank query are JSON escapes, so the tool gets real white space and
  // trims it away.
  const std::pair<std::string, std::string> cases[] = {
      {"", "tool arguments are required"},
      {"{}", "query is required"},
      {R"({"query":" \t\n"})", "query is required"},
      {R"({"query":"x","limit":11})", "limit must be <= 10"},
      {R"({"query":"x","limit":-1})", "limit must be >= 0"},
      {R"({"query":"x","offset":-1})", "offset must be >= 0"},
      {R"({"query":"x","limit":"3"})", "decode tool args: json: cannot unmarshal string into field limit of type int64"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args);
    auto r = Call(args);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "tool SearchChatHistory execute: " + want);
  }
}

// % and _ are wildcards in SQL LIKE. Taken as such, 50% would also find plain, and a_b would also
// find axb; the planted pairs would show it.
TEST_F(ChatHistoryTest, LikeCharactersMatchLiterally) {
  Plant("pct", "growth 50% up", 1700000100);
  Plant("plain", "growth 50 up", 1700000200);
  Plant("under", "a_b", 1700000300);
  Plant("ab", "axb", 1700000400);
  Plant("slash", "dir\\name", 1700000500, "main", {"body"});
  EXPECT_EQ(IDs(CallJSON(R"({"query":"50%"})")), (std::vector<std::string>{"pct"}));
  EXPECT_EQ(IDs(CallJSON(R"({"query":"a_b"})")), (std::vector<std::string>{"under"}));
  // JSON turns the doubled backslash into one, so the query is r, a backslash and n, as found in
  // dir\name.
  EXPECT_EQ(IDs(CallJSON(R"({"query":"r\\n"})")), (std::vector<std::string>{"slash"}));
}

// Answers a fixed failure, and what it was asked.
class FailingLister : public ChatHistoryLister {
 public:
  kit::Result<persist::HistoryListResult> List(const kit::Context&, const persist::HistoryListQuery& q) override {
    last = q;
    return kit::Fail(err);
  }
  kit::Error err{"database is closed"};
  persist::HistoryListQuery last;
};

TEST_F(ChatHistoryTest, PassesListerFailuresOnAndNeedsALister) {
  auto lister = std::make_shared<FailingLister>();
  Wire(lister);
  auto r = Call(R"({"query":" q ","limit":3,"offset":2})");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "tool SearchChatHistory execute: database is closed");
  EXPECT_EQ(lister->last.query, "q");
  // The tool asks for no role or parent itself; that only main instances show is settled behind
  // the lister.
  EXPECT_EQ(lister->last.role, "");
  EXPECT_EQ(lister->last.parent_id, "");
  EXPECT_EQ(lister->last.limit, 3);
  EXPECT_EQ(lister->last.offset, 2);

  Wire(nullptr);
  r = Call(R"({"query":"q"})");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "tool SearchChatHistory execute: chat history lister is not configured");
  // A history service that was never made leaves the tool unconfigured too.
  Wire(std::shared_ptr<history::Service>());
  r = Call(R"({"query":"q"})");
  EXPECT_EQ(r.Output, "tool SearchChatHistory execute: chat history lister is not configured");
}

}  // namespace
}  // namespace harness::tool::builtin
