/*
 * Checks the status machine twice: alone, with each transition tried from every status in a shared
 * list, and through Session, whose methods also set progress and times and hand back events. The
 * table restates the rules by hand, so a change to Legal or Target must be repeated here. The
 * session tests hold the instance's lock while they call transitions and read fields.
 */
#include "harness/core/lifecycle.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "harness/core/session.h"

namespace harness::core {
namespace {

// Includes the empty status of a new instance and a text that no constant matches, since a
// restored status can be either.
const std::vector<std::string> kAll = {"",          kStatusCreated, kStatusRunning, kStatusWaitingApproval,
                                       kStatusCompleted, kStatusFailed, kStatusCancelled, "odd stored text"};

// Every transition against every status: the statuses each may leave.
TEST(Lifecycle, LegalFromExactlyItsStatuses) {
  struct Case {
    Transition t;
    std::vector<std::string> from;
    const char* to;
  };
  const std::vector<Case> cases = {
      {Transition::kCreate, {""}, kStatusCreated},
      {Transition::kBeginRun, kAll, kStatusRunning},
      {Transition::kResume, {kStatusWaitingApproval}, kStatusRunning},
      {Transition::kPause, {kStatusRunning}, kStatusWaitingApproval},
      {Transition::kComplete, {kStatusRunning, kStatusWaitingApproval}, kStatusCompleted},
      {Transition::kFail, {kStatusRunning}, kStatusFailed},
      {Transition::kCancel, kAll, kStatusCancelled},
      {Transition::kInterrupt, {kStatusRunning}, kStatusFailed},
  };
  for (const auto& c : cases) {
    for (const auto& from : kAll) {
      // The expected answer comes from the table: kPause lists running alone, so it must be
      // refused from the seven other statuses.
      const bool legal = std::find(c.from.begin(), c.from.end(), from) != c.from.end();
      EXPECT_EQ(Legal(c.t, from), legal) << Target(c.t) << " from \"" << from << "\"";
      Lifecycle life;
      // Restore takes any text unchecked, which lets each pair start a fresh machine directly in
      // the status under test.
      life.Restore(from);
      EXPECT_EQ(life.Take(c.t), legal);
      EXPECT_EQ(life.Status(), legal ? std::string(c.to) : from) << "a refused transition changes nothing";
    }
  }
}

TEST(Lifecycle, ActiveMeansItMayStillRunOrWait) {
  for (const auto& s : kAll) {
    EXPECT_EQ(Active(s), s == kStatusCreated || s == kStatusRunning || s == kStatusWaitingApproval) << s;
  }
}

kit::Time At(int64_t sec) { return kit::Time{sec, 0}; }

// A run through the session's transitions, with the events each hands back.
TEST(SessionLifecycle, TransitionsUpdateTheInstanceAndGiveTheirEvent) {
  Session s;
  s.ID = "i1";
  s.Create();
  // Taken after Create and held to the end of the test, so each transition below runs with the
  // lock already held.
  std::lock_guard lk(s);
  EXPECT_EQ(s.Status(), kStatusCreated);
  EXPECT_TRUE(s.Active());

  Event running = s.BeginRun(At(10));
  EXPECT_EQ(running.Type, kEventInstanceStatus);
  EXPECT_EQ(running.InstanceID, "i1");
  EXPECT_EQ(running.Status, kStatusRunning);
  EXPECT_EQ(s.UpdatedAt, At(10));

  auto waiting = s.PauseForUser("是否允许 Shell");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->Type, kEventInstanceStatus);
  EXPECT_EQ(waiting->Status, kStatusWaitingApproval);
  EXPECT_EQ(s.Progress, "是否允许 Shell");
  // Fail is legal from running alone, so the waiting instance refuses it and keeps its status.
  EXPECT_FALSE(s.Fail("x"));
  EXPECT_EQ(s.Status(), kStatusWaitingApproval);

  ASSERT_TRUE(s.Resume(At(12)));
  EXPECT_EQ(s.Progress, "");
  EXPECT_EQ(s.UpdatedAt, At(12));
  // The first resume made the instance running, and resume is legal just from waiting_approval.
  EXPECT_FALSE(s.Resume(At(13))) << "a set of pauses resumes once";

  s.Progress = "等待模型响应";
  auto failed = s.Fail("boom");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Type, kEventError);
  EXPECT_EQ(failed->Status, kStatusFailed);
  EXPECT_EQ(failed->Error, "boom");
  EXPECT_EQ(s.Progress, "");
  EXPECT_EQ(s.UpdatedAt, At(12)) << "a failure leaves the time of the last change";
  EXPECT_FALSE(s.Complete(At(14)));
  EXPECT_FALSE(s.Interrupt(At(14)));

  // A failed instance may run again, because begin run is legal from every status; this also makes
  // the Complete below legal.
  s.BeginRun(At(15));
  auto done = s.Complete(At(16));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Type, kEventInstanceCompleted);
  EXPECT_EQ(done->Status, kStatusCompleted);
  EXPECT_EQ(done->Time, At(16));
  EXPECT_FALSE(s.Active());

  auto cancelled = s.Cancel(At(17));
  EXPECT_EQ(cancelled.Type, kEventInstanceStatus);
  EXPECT_EQ(cancelled.Status, kStatusCancelled);
  EXPECT_EQ(cancelled.Time, At(17));
  EXPECT_EQ(s.Status(), kStatusCancelled);
  // Cancel has no such limit, but pausing needs a running instance, so a pause that arrives after
  // the cancel gets no event.
  EXPECT_FALSE(s.PauseForUser("x")) << "a cancelled instance never turns into a waiting one";
  EXPECT_FALSE(s.Resume(At(18)));
}

TEST(SessionLifecycle, InterruptFailsOnlyARunningInstance) {
  for (const auto& from : kAll) {
    Session s;
    s.Restore(from);
    std::lock_guard lk(s);
    EXPECT_EQ(s.Interrupt(At(20)), from == kStatusRunning) << from;
    EXPECT_EQ(s.Status(), from == kStatusRunning ? std::string(kStatusFailed) : from);
    // A refused interrupt must leave the time alone too, so it keeps its default value.
    EXPECT_EQ(s.UpdatedAt, from == kStatusRunning ? At(20) : kit::Time{});
  }
}

}  // namespace
}  // namespace harness::core
