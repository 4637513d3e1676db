// The main-session search over a real agent store: only main instances,
// all of them past the history search's page size, and the limit.
#include "cmd/server/adapters.h"

#include <gtest/gtest.h>

#include <string>

#include "harness/history/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/history.h"
#include "kit/timefmt.h"
#include "testing/fixtures/tempdir.h"

namespace cmd::server {
namespace {

// Runs the search against a real history service on an agent store opened in a temporary folder,
// so the paging, role filter and order come from the real query and not from a stub. SetUp must
// open the engine before it builds the service from two of the engine's stores. Store then writes
// rows through the engine, past the service, and each test reads them back through its own search
// over the shared service.
class SessionSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = harness::persist::Open("", tmp_.Path("agent.db"));
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    auto s = harness::history::Service::New(engine_->History(), engine_->SessionCategories());
    ASSERT_TRUE(s) << s.error().message();
    hist_ = *s;
  }

  // Builds a completed session; role, parent and minute are what the tests vary. A non-empty
  // parent puts the session at depth 1, none at depth 0.
  void Store(const std::string& id, const std::string& title, const std::string& role, int minute,
             const std::string& parent = "") {
    harness::persist::HistorySession s;
    s.instance_id = id;
    s.parent_id = parent;
    s.title = title;
    s.status = "completed";
    s.agent_role = role;
    s.depth = parent.empty() ? 0 : 1;
    s.label = role == "sub" ? "helper" : "";
    s.model = "m";
    s.workspace = "/tmp/ws";
    s.todos_json = s.pending_json = s.partial_outputs_json = s.model_messages_json = "[]";
    auto t = kit::ParseRFC3339("2025-01-01T00:00:00Z");
    s.created_at = *t;
    // The update time is a fixed base plus the given minutes, so the expected order depends on the
    // test's numbers and not on the clock.
    s.updated_at = t->Add(std::chrono::minutes(minute));
    ASSERT_TRUE(engine_->History()->UpsertSession(ctx_, s));
  }

  ::testing::fixtures::TempDir tmp_{"sessionsearch"};
  kit::Context ctx_ = kit::Context::Background();
  std::shared_ptr<harness::persist::Engine> engine_;
  std::shared_ptr<harness::history::Service> hist_;
};

TEST_F(SessionSearchTest, FindsOnlyMainSessionsNewestFirst) {
  Store("m1", "报告 草稿", "main", 1);
  Store("m2", "另一个报告", "main", 2);
  Store("s1", "报告 子任务", "sub", 3, "m1");
  // These match the query and are newer than both main sessions, so without the role filter they
  // would come first.
  for (const char* role : {"scheduled", "onboarding", "app"}) Store(std::string("r-") + role, "报告", role, 4);
  mainSessionSearch search(hist_);
  auto got = search.Search(ctx_, "报告", 1048576);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].InstanceID, "m2");
  EXPECT_EQ((*got)[0].Title, "另一个报告");
  EXPECT_EQ((*got)[1].InstanceID, "m1");

  // No match is a success with an empty list: the first page is empty and ends the loop.
  auto none = search.Search(ctx_, "nothing-matches", 1048576);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SessionSearchTest, ReadsPastOnePageAndHoldsToTheLimit) {
  // 130 rows need two pages of at most 100: the offset goes from 0 to 100, then to 130, which
  // reaches the total and ends the loop.
  for (int i = 0; i < 130; ++i) Store("m" + std::to_string(i), "plan " + std::to_string(i), "main", i);
  mainSessionSearch search(hist_);
  auto all = search.Search(ctx_, "plan", 1048576);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 130u);
  EXPECT_EQ(all->front().InstanceID, "m129");
  EXPECT_EQ(all->back().InstanceID, "m0");

  // A total equal to the limit passes, since the search fails only when the total is greater.
  auto exact = search.Search(ctx_, "plan", 130);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 130u);
  auto over = search.Search(ctx_, "plan", 129);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "search global session: matches 130 exceed limit 129");
  // The search has no check of its own for this: it asks for a page of min(0, 100) = 0 and hands
  // on the history service's error unchanged.
  auto bad = search.Search(ctx_, "plan", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "limit must be > 0");
}

}  // namespace
}  // namespace cmd::server
