// The fault switchboard over real repositories: the named calls fail with
// the named error and never reach the database; the others pass through.
#include "testing/faultstore/faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/store/store.h"
#include "testing/fixtures/tempdir.h"

namespace testing::faultstore {
namespace {

// Each group in the string is one round over A, B, C and D. A fails in rounds 1 and 2 and is then
// spent; B passes twice and fails from round 3; C fails throughout; D has no rule and passes. That
// gives x.x. twice, then .xx. twice.
TEST(Faults, NextAfterAndAlwaysCountCallsAsTheySay) {
  Faults f;
  kit::Error boom("boom");
  f.FailNext("A", 2, boom);
  f.FailAfter("B", 2);
  f.FailAlways("C", boom);
  std::string seen;
  for (int i = 0; i < 4; ++i) {
    for (const char* op : {"A", "B", "C", "D"}) seen += f.Check(op) ? "x" : ".";
    seen += " ";
  }
  EXPECT_EQ(seen, "x.x. x.x. .xx. .xx. ");
  EXPECT_EQ(f.Calls("A"), 4);
  EXPECT_EQ(f.Calls("none"), 0);
  EXPECT_EQ(*f.Check("C"), boom);
  f.Clear();
  EXPECT_FALSE(f.Check("C"));
}

// The hold is set before the thread starts, so the call cannot slip past it.
TEST(Faults, AHeldCallWaitsUntilItIsLetGo) {
  Faults f;
  f.Hold("Get", "a");
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    (void)f.Check("Get", "a");
    returned = true;
  });
  ASSERT_TRUE(f.WaitHeld("Get", "a", std::chrono::seconds(20)));
  // No sleep is needed: WaitHeld has shown the call to be inside the hold, and it cannot return
  // before Let.
  EXPECT_FALSE(returned);
  // Other rows and other operations pass.
  EXPECT_FALSE(f.Check("Get", "b"));
  EXPECT_FALSE(f.Check("Update", "a"));
  f.Let("Get", "a");
  caller.join();
  EXPECT_TRUE(returned);
  // The held call for a and the passing one for b; the Update call is counted under its own name.
  EXPECT_EQ(f.Calls("Get"), 2);
  // Clear lets every hold go.
  f.Hold("Get", "a");
  std::thread again([&] { (void)f.Check("Get", "a"); });
  ASSERT_TRUE(f.WaitHeld("Get", "a", std::chrono::seconds(20)));
  f.Clear();
  // This join would hang if Clear dropped the hold without waking the waiting call.
  again.join();
}

TEST(Faults, AFailedLeadInsertNeverReachesTheStore) {
  fixtures::TempDir dir("faultstore");
  auto s = app::store::Open("sqlite", dir.Path("app.db"));
  ASSERT_TRUE(s) << s.error().message();
  FaultyCustomerFind repo((*s)->CustomerFind());
  kit::Context ctx = kit::Context::Background();
  // One insert passes and the next fails, so the same repository shows both outcomes.
  repo.faults().FailAfter("InsertLead", 1, kit::Error("database or disk is full"));
  app::store::CustomerFindLead lead;
  lead.ID = "l1";
  lead.Platform = "douyin";
  lead.FoundAt = kit::Now();
  ASSERT_TRUE(*repo.InsertLead(ctx, lead));
  lead.ID = "l2";
  lead.ContentMD5 = "other";
  auto second = repo.InsertLead(ctx, lead);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "database or disk is full");
  // CountLeads has no rule, so it reads the real store through the same wrapper. A count of 1
  // shows that l2 was never written.
  EXPECT_EQ(*repo.CountLeads(ctx, {}), 1);
  ASSERT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace testing::faultstore
