/*
 * Exercises the service on a test repository with a clock set by hand and an alarm that counts its
 * kicks. Editing tests go through the service and check the returned task, the stored row and the
 * kick count; the tests of the runner's steps first seed rows directly, in states that Create
 * would not produce. The clock starts at 10:00 on 2 March 2026 in Shanghai, which is 02:00 UTC.
 * Schedules are read in Shanghai time but stored times print in UTC, so a daily 09:00 run appears
 * as 01:00Z.
 */
#include "harness/schedule/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/persist/errors.h"
#include "harness/schedule/testutil_test.h"
#include "kit/text.h"
#include "testing/fixtures/logcapture.h"

namespace harness::schedule {
namespace {

using testutil::At;

// Adds a counting alarm to the shared fixture. Each test gets a fresh fixture, so its kick count
// starts anew, and rows written with Seed or through engine_ do not add to it.
class ServiceTest : public testutil::ScheduleTest {
 protected:
  void SetUp() override {
    ScheduleTest::SetUp();
    alarm_ = std::make_shared<testutil::CountingAlarm>();
    svc_->SetAlarm(alarm_);
  }
  // Gives an empty string on success, so one comparison checks both that a call failed and what it
  // said, and comparing with "" asserts success.
  std::string Err(const kit::Status& st) { return st ? "" : st.error().message(); }
  template <typename T>
  std::string Err(const kit::Result<T>& r) {
    return r ? "" : r.error().message();
  }

  std::shared_ptr<testutil::CountingAlarm> alarm_;
};

// Repeats the whole string n times, not single bytes, so a one-character s gives exactly n code
// points.
std::string GoalRepeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ServiceTest, NewNeedsARepository) {
  auto s = Service::New(nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "scheduled task repository is required");
}

TEST_F(ServiceTest, CreateStoresATrimmedIdleTaskWithItsNextRun) {
  // The text fields carry outer spaces or a tab to show the trimming. The task is disabled, yet it
  // still gets a next run and causes a kick.
  auto t = svc_->Create(ctx_, Input{"  Morning report ", "\tSummarise ", false, " cron ", " 0 9 * * * ", " /tmp/w "});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->id.size(), 32u);
  EXPECT_EQ(t->title, "Morning report");
  EXPECT_EQ(t->goal, "Summarise");
  EXPECT_FALSE(t->enabled);
  EXPECT_EQ(t->schedule_kind, "cron");
  EXPECT_EQ(t->schedule_expr, "0 9 * * *");
  EXPECT_EQ(t->workspace, "/tmp/w");
  EXPECT_EQ(t->timezone, "Asia/Shanghai");
  EXPECT_EQ(t->model_id, "");
  EXPECT_EQ(t->last_status, "idle");
  EXPECT_TRUE(t->last_run_at.IsZero());
  // Nine o'clock in Shanghai, the day after ten o'clock.
  EXPECT_EQ(kit::FormatStored(t->next_run_at), "2026-03-03T01:00:00Z");
  EXPECT_EQ(t->created_at, Now());
  EXPECT_EQ(t->updated_at, Now());
  // Reads the row back, since the returned task alone would not prove that anything was written.
  auto stored = Stored(t->id);
  EXPECT_EQ(stored.next_run_at, t->next_run_at);
  EXPECT_EQ(stored.title, "Morning report");
  EXPECT_EQ(alarm_->kicks, 1);
}

TEST_F(ServiceTest, CreateRefusesBadInputAndWritesNothing) {
  // One code point but three bytes in UTF-8, so a limit counted in bytes would already refuse the
  // 4000 characters that must pass below.
  const std::string han = "字";
  struct Case {
    Input in;
    std::string want;  // the message, or its start when it ends with "*"
  };
  // Each case breaks one field and keeps the others valid, so the message can only come from the
  // check meant. The 30 February expression is well formed but matches no date, hence its separate
  // message with the fixture's current time.
  const Case cases[] = {
      {{" ", "g", true, "cron", "* * * * *", ""}, "title is required"},
      {{"t", " \n", true, "cron", "* * * * *", ""}, "goal is required"},
      {{"t", GoalRepeat(han, 4001), true, "cron", "* * * * *", ""}, "goal must be <= 4000 characters"},
      {{"t", "g", true, "weekly", "* * * * *", ""}, "schedule_kind must be cron or once_at"},
      {{"t", "g", true, "", "* * * * *", ""}, "schedule_kind must be cron or once_at"},
      {{"t", "g", true, "cron", "0 0 * * * *", ""}, "schedule_expr cron: *"},
      {{"t", "g", true, "cron", "@daily", ""}, "schedule_expr cron: *"},
      {{"t", "g", true, "cron", "0 0 30 2 *", ""},
       "cron \"0 0 30 2 *\" has no next run after 2026-03-02T10:00:00+08:00"},
      {{"t", "g", true, "once_at", "2026-06-01 09:00:00", ""}, "schedule_expr once_at: *"},
  };
  for (const auto& c : cases) {
    std::string got = Err(svc_->Create(ctx_, c.in));
    if (c.want.back() == '*') {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test; substr drops the star.
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // None of the refused inputs may leave a row or wake the alarm.
  auto all = svc_->List(ctx_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(alarm_->kicks, 0);

  // Exactly 4000 code points pass, and a past once_at instant is accepted.
  EXPECT_EQ(Err(svc_->Create(ctx_, Input{"t", GoalRepeat(han, 4000), true, "cron", "* * * * *", ""})), "");
  auto past = svc_->Create(ctx_, Input{"t", "g", true, "once_at", "2020-01-01T08:00:00.5+08:00", ""});
  ASSERT_TRUE(past) << past.error().message();
  // 08:00:00.5 at +08:00 is midnight and a half second in UTC; the fraction survives.
  EXPECT_EQ(kit::FormatStored(past->next_run_at), "2020-01-01T00:00:00.5Z");
}

TEST_F(ServiceTest, UpdateKeepsHistoryAndRecomputesOnlyANewSchedule) {
  auto t = svc_->Create(ctx_, CronInput());
  ASSERT_TRUE(t);
  // A run happened, and a model was set outside the service.
  auto row = Stored(t->id);
  row.last_status = "ok";
  row.last_run_at = At("2026-03-03T01:00:00Z");
  row.last_instance_id = "inst-7";
  row.model_id = "model-1";
  // Written past the service, so this change is not kicked and stands for fields that Input cannot
  // carry.
  ASSERT_TRUE(engine_->ScheduledTasks()->Update(ctx_, row));

  // The stored next run, 09:00 on 3 March, is now past. Recomputing it would give 5 March, so the
  // equality below shows that it was kept.
  SetNow("2026-03-04T10:00:00+08:00");
  auto renamed = svc_->Update(ctx_, t->id, Input{"Evening", "Summarise", true, "cron", "0 9 * * *", ""});
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->title, "Evening");
  EXPECT_EQ(renamed->next_run_at, t->next_run_at);  // the schedule did not change
  EXPECT_EQ(renamed->created_at, t->created_at);
  EXPECT_EQ(renamed->updated_at, Now());
  EXPECT_EQ(renamed->last_status, "ok");
  EXPECT_EQ(renamed->last_instance_id, "inst-7");
  EXPECT_EQ(renamed->model_id, "model-1");
  EXPECT_EQ(renamed->last_run_at, At("2026-03-03T01:00:00Z"));

  auto moved = svc_->Update(ctx_, t->id, Input{"Evening", "Summarise", true, "cron", "0 21 * * *", ""});
  ASSERT_TRUE(moved);
  // 21:00 in Shanghai is still ahead at 10:00, so the new schedule first runs the same day, at
  // 13:00 UTC.
  EXPECT_EQ(kit::FormatStored(moved->next_run_at), "2026-03-04T13:00:00Z");
  EXPECT_EQ(Stored(t->id).model_id, "model-1");
  // One kick for Create and one for each Update; the direct write is not counted, nor are the
  // refused updates that follow.
  EXPECT_EQ(alarm_->kicks, 3);

  EXPECT_EQ(Err(svc_->Update(ctx_, "", CronInput())), "scheduled task id is required");
  auto missing = svc_->Update(ctx_, "nope", CronInput());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kit::Is(missing.error(), persist::ErrScheduledTaskNotFound));
  EXPECT_EQ(Err(svc_->Update(ctx_, t->id, Input{"", "g", true, "cron", "* * * * *", ""})), "title is required");
  EXPECT_EQ(alarm_->kicks, 3);
}

TEST_F(ServiceTest, PatchChangesOnlyTheGivenFields) {
  auto t = svc_->Create(ctx_, Input{"Report", "Summarise", true, "cron", "0 9 * * *", "/tmp/w"});
  ASSERT_TRUE(t);
  EXPECT_EQ(Err(svc_->Patch(ctx_, t->id, Patch{})), "at least one field is required to update");
  EXPECT_EQ(Err(svc_->Patch(ctx_, "", Patch{.enabled = false})), "scheduled task id is required");

  // Again past the stored next run, so that a recomputed one would differ from the one expected
  // below.
  SetNow("2026-03-05T10:00:00+08:00");
  auto off = svc_->Patch(ctx_, t->id, Patch{.enabled = false});
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->title, "Report");
  EXPECT_EQ(off->workspace, "/tmp/w");
  EXPECT_EQ(off->next_run_at, t->next_run_at);

  // A nullopt field equals one left out and keeps the cron expression, whereas the empty workspace
  // is a value and clears the stored path.
  auto home = svc_->Patch(ctx_, t->id, Patch{.schedule_expr = std::nullopt, .workspace = ""});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->workspace, "");
  EXPECT_EQ(Err(svc_->Patch(ctx_, t->id, Patch{.title = ""})), "title is required");
  auto missing = svc_->Patch(ctx_, "nope", Patch{.title = "x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kit::Is(missing.error(), persist::ErrScheduledTaskNotFound));
}

TEST_F(ServiceTest, DeleteRemovesAndKicks) {
  auto t = svc_->Create(ctx_, CronInput());
  ASSERT_TRUE(t);
  ASSERT_TRUE(svc_->Delete(ctx_, t->id));
  EXPECT_EQ(alarm_->kicks, 2);
  // The row is gone, so this fails and must not kick; the count stays at 2, one for Create and one
  // for the first Delete.
  auto again = svc_->Delete(ctx_, t->id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(kit::Is(again.error(), persist::ErrScheduledTaskNotFound));
  EXPECT_EQ(Err(svc_->Delete(ctx_, " ")), "scheduled task id is required");
  EXPECT_EQ(Err(svc_->Get(ctx_, "")), "scheduled task id is required");
  EXPECT_EQ(alarm_->kicks, 2);
  // Without an alarm an edit still succeeds. The fixture keeps its own pointer, so the count can
  // still be read.
  svc_->SetAlarm(nullptr);
  ASSERT_TRUE(svc_->Create(ctx_, CronInput()));
  EXPECT_EQ(alarm_->kicks, 2);
}

TEST_F(ServiceTest, RestoreOnStartupRepairsWhatTheLastProcessLeft) {
  SetNow("2026-03-02T10:00:00+08:00");
  // Needs both repairs: its run was cut off and its slot has passed. The last argument of Seed is
  // the next run, and an empty one means none is stored.
  Seed("crashed", "cron", "0 9 * * *", true, "running", "2026-03-01T01:00:00Z");
  Seed("missed", "cron", "0 9 * * *", true, "ok", "2026-02-20T01:00:00Z");
  Seed("expired", "once_at", "2026-03-01T09:00:00+08:00", true, "idle", "2026-03-01T01:00:00Z");
  Seed("expired-running", "once_at", "2026-03-01T09:00:00+08:00", true, "running", "2026-03-01T01:00:00Z");
  Seed("future", "cron", "0 9 * * *", true, "ok", "2026-03-03T01:00:00Z");
  Seed("uncomputed", "cron", "0 9 * * *", true, "idle", "");
  Seed("off", "cron", "0 9 * * *", false, "ok", "2026-02-20T01:00:00Z");
  Seed("broken", "cron", "not a cron", true, "ok", "");
  testing::fixtures::LogCapture log;
  // Succeeds in spite of the broken row: a bad schedule is recorded on its own task and does not
  // end the pass.
  ASSERT_TRUE(svc_->RestoreOnStartup(ctx_, Now()));

  auto crashed = Stored("crashed");
  EXPECT_EQ(crashed.last_status, "error");
  EXPECT_EQ(crashed.last_error, "interrupted by process restart");
  EXPECT_EQ(kit::FormatStored(crashed.next_run_at), "2026-03-03T01:00:00Z");
  EXPECT_TRUE(log.Has("scheduled task crashed interrupted by process restart"));
  EXPECT_TRUE(log.Has("scheduled task crashed skipped missed cron at restart; next 2026-03-03T01:00:00Z"));

  // No run was cut off, so the status stays ok. The slots from 20 February to 2 March are dropped
  // together and the task moves straight to the next 09:00, on 3 March.
  auto missed = Stored("missed");
  EXPECT_EQ(missed.last_status, "ok");
  EXPECT_EQ(kit::FormatStored(missed.next_run_at), "2026-03-03T01:00:00Z");
  EXPECT_EQ(missed.updated_at, Now());

  // A one-off task has no later slot to move to, so missing its time disables it and clears the
  // next run.
  auto expired = Stored("expired");
  EXPECT_FALSE(expired.enabled);
  EXPECT_TRUE(expired.next_run_at.IsZero());
  EXPECT_EQ(expired.last_status, "error");
  EXPECT_EQ(expired.last_error, "expired at process restart");
  EXPECT_TRUE(log.Has("scheduled task expired once_at expired at process restart (was 2026-03-01T01:00:00Z)"));

  // Where both repairs apply, the interruption is the error kept, not the expiry.
  auto both = Stored("expired-running");
  EXPECT_FALSE(both.enabled);
  EXPECT_EQ(both.last_error, "interrupted by process restart");

  auto future = Stored("future");
  EXPECT_EQ(future.updated_at, At("2026-01-01T00:00:00Z"));  // nothing changed, nothing written
  // The missing next run is filled with a slot after now, unlike in ListDue, which takes the first
  // slot after created_at.
  EXPECT_EQ(kit::FormatStored(Stored("uncomputed").next_run_at), "2026-03-03T01:00:00Z");
  EXPECT_EQ(Stored("off").updated_at, At("2026-01-01T00:00:00Z"));

  auto broken = Stored("broken");
  EXPECT_EQ(broken.last_status, "error");
  EXPECT_EQ(broken.last_error.rfind("schedule_expr cron: ", 0), 0u) << broken.last_error;
  EXPECT_TRUE(log.HasPart("scheduled task broken restore: schedule_expr cron: "));
  // One kick covers the whole pass, however many rows it changed.
  EXPECT_EQ(alarm_->kicks, 1);

  EXPECT_EQ(Err(svc_->RestoreOnStartup(ctx_, kit::Time{})), "now is required");
}

TEST_F(ServiceTest, RestoreStopsAtAFailedWrite) {
  // The next run lies ahead, so the only write needed is the one that marks the interruption, and
  // that one is made to fail.
  Seed("a", "cron", "0 9 * * *", true, "running", "2026-03-03T01:00:00Z");
  repo_->FailUpdates(1);
  EXPECT_EQ(Err(svc_->RestoreOnStartup(ctx_, Now())), "disk I/O error");
  // The row still says running, so a later repair can find it again.
  EXPECT_EQ(Stored("a").last_status, "running");
  EXPECT_EQ(alarm_->kicks, 0);
}

TEST_F(ServiceTest, ListDueGivesTheTasksThatCanRunNow) {
  Seed("due", "cron", "0 9 * * *", true, "ok", "2026-03-02T01:00:00Z");
  // 10:00 in Shanghai is 02:00 UTC: a next run equal to now already counts as due.
  Seed("exact", "cron", "0 9 * * *", true, "ok", "2026-03-02T02:00:00Z");  // == now
  Seed("later", "cron", "0 9 * * *", true, "ok", "2026-03-03T01:00:00Z");
  Seed("running", "cron", "0 9 * * *", true, "running", "2026-03-02T01:00:00Z");
  Seed("off", "cron", "0 9 * * *", false, "ok", "2026-03-02T01:00:00Z");
  // A finished once_at task enabled again: due at once from its instant.
  Seed("again", "once_at", "2026-03-01T09:00:00+08:00", true, "ok", "");
  // No next run yet: computed from created_at (2026-01-01), so it is due.
  Seed("fresh", "cron", "0 9 * * *", true, "idle", "");
  Seed("broken", "cron", "61 * * * *", true, "idle", "");
  testing::fixtures::LogCapture log;
  auto due = svc_->ListDue(ctx_, Now());
  ASSERT_TRUE(due) << due.error().message();
  // Sorted before comparing, so the test does not depend on the order in which the tasks are
  // listed.
  std::vector<std::string> ids;
  for (const auto& t : *due) ids.push_back(t.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"again", "due", "exact", "fresh"}));
  // ListDue stores the next run it computes, rather than only using it for the comparison with
  // now.
  EXPECT_EQ(kit::FormatStored(Stored("again").next_run_at), "2026-03-01T01:00:00Z");
  // 09:00 in Shanghai on 1 January, the first slot after created_at.
  EXPECT_EQ(kit::FormatStored(Stored("fresh").next_run_at), "2026-01-01T01:00:00Z");
  // A schedule that cannot be computed puts its task in error and keeps it off the list, while the
  // call itself succeeds.
  auto broken = Stored("broken");
  EXPECT_EQ(broken.last_status, "error");
  EXPECT_EQ(broken.updated_at, Now());
  EXPECT_TRUE(log.HasPart("scheduled task broken next: schedule_expr cron: value 61 out of range"));

  EXPECT_EQ(Err(svc_->ListDue(ctx_, kit::Time{})), "now is required");
}

// A pass lists what is due, then begins each: a run of the same task that
// ended in between has moved its next run on, and the slot is not run twice.
TEST_F(ServiceTest, ATaskWhoseRunEndedSinceItWasListedIsNotBegunAgain) {
  Seed("c", "cron", "0 9 * * *", true, "idle", "2026-03-02T01:00:00Z");
  auto due = svc_->ListDue(ctx_, Now());
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  ASSERT_TRUE(svc_->BeginRun(ctx_, "c", Now()));
  // Finishing at 10:00 moves the next run to 09:00 on 3 March, so the entry in due is now stale.
  ASSERT_TRUE(svc_->FinishRun(ctx_, "c", "inst-1", std::nullopt, Now()));
  auto again = svc_->BeginRun(ctx_, "c", Now());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNotDue)) << again.error().message();
  // The refused begin must leave the finished row alone and not mark it running.
  EXPECT_EQ(Stored("c").last_status, "ok");
}

TEST_F(ServiceTest, BeginAndFinishRecordARun) {
  Seed("c", "cron", "0 9 * * *", true, "idle", "2026-03-02T01:00:00Z");
  Seed("o", "once_at", "2026-03-02T09:00:00+08:00", true, "idle", "2026-03-02T01:00:00Z");
  Seed("off", "cron", "0 9 * * *", false, "idle", "2026-03-02T01:00:00Z");

  // This task is due as well, so the refusal comes from its being disabled and not from its time.
  EXPECT_EQ(Err(svc_->BeginRun(ctx_, "off", Now())), "scheduled task off is disabled");
  auto begun = svc_->BeginRun(ctx_, "c", Now());
  ASSERT_TRUE(begun) << begun.error().message();
  EXPECT_EQ(begun->last_status, "running");
  EXPECT_EQ(Stored("c").last_run_at, Now());
  EXPECT_EQ(Err(svc_->BeginRun(ctx_, "c", Now())), "scheduled task c is already running");
  EXPECT_EQ(Err(svc_->BeginRun(ctx_, "", Now())), "scheduled task id is required");
  EXPECT_EQ(Err(svc_->BeginRun(ctx_, "c", kit::Time{})), "now is required");

  // Kept because last_run_at holds when the run began, and finishing must not overwrite it.
  auto begin_at = Now();
  SetNow("2026-03-03T09:30:00+08:00");  // a long run: 09:00 of that day is skipped
  ASSERT_TRUE(svc_->FinishRun(ctx_, "c", "inst-1", std::nullopt, Now()));
  auto c = Stored("c");
  EXPECT_EQ(c.last_status, "ok");
  EXPECT_EQ(c.last_instance_id, "inst-1");
  EXPECT_EQ(c.last_run_at, begin_at);
  // Counted from the finish at 09:30 on 3 March. Counting from the start on 2 March would give
  // 09:00 on 3 March, which has already passed.
  EXPECT_EQ(kit::FormatStored(c.next_run_at), "2026-03-04T01:00:00Z");
  // Only FinishRun has kicked; neither the successful begin nor the refused ones did.
  EXPECT_EQ(alarm_->kicks, 1);

  // A failed run without an instance keeps the last instance id.
  SetNow("2026-03-04T09:00:00+08:00");  // its next run
  // Now equals the stored next run exactly, which is enough to begin.
  ASSERT_TRUE(svc_->BeginRun(ctx_, "c", Now()));
  testing::fixtures::LogCapture log;
  ASSERT_TRUE(svc_->FinishRun(ctx_, "c", "", kit::Error("model unavailable"), Now()));
  c = Stored("c");
  EXPECT_EQ(c.last_status, "error");
  EXPECT_EQ(c.last_error, "model unavailable");
  EXPECT_EQ(c.last_instance_id, "inst-1");
  EXPECT_TRUE(log.Has("scheduled task c run: model unavailable"));

  // Due since 2 March and begun on 4 March: being late does not stop a one-off task here, only the
  // repair at start expires it.
  ASSERT_TRUE(svc_->BeginRun(ctx_, "o", Now()));
  ASSERT_TRUE(svc_->FinishRun(ctx_, "o", "inst-2", std::nullopt, Now()));
  auto o = Stored("o");
  // After its single run the task is disabled with no next run, but its status is ok, unlike that
  // of an expired one.
  EXPECT_FALSE(o.enabled);
  EXPECT_TRUE(o.next_run_at.IsZero());
  EXPECT_EQ(o.last_status, "ok");

  auto missing = svc_->FinishRun(ctx_, "nope", "", std::nullopt, Now());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kit::Is(missing.error(), persist::ErrScheduledTaskNotFound));
}

TEST_F(ServiceTest, EarliestNextSkipsTasksThatCannotRun) {
  auto none = svc_->EarliestNext(ctx_, Now());
  ASSERT_TRUE(none);
  // With no task to wait for, the call succeeds and gives the zero time, which is not an error.
  EXPECT_TRUE(none->IsZero());
  // This task and the disabled one have earlier times than any that can run, so failing to skip
  // either would change the result.
  Seed("running", "cron", "0 9 * * *", true, "running", "2026-03-01T01:00:00Z");
  Seed("off", "cron", "0 9 * * *", false, "ok", "2026-03-01T02:00:00Z");
  // An unset next run is the zero time; it has to be skipped, or it would be taken as the
  // smallest.
  Seed("unset", "cron", "0 9 * * *", true, "ok", "");
  Seed("b", "cron", "0 9 * * *", true, "ok", "2026-03-05T01:00:00Z");
  Seed("a", "cron", "0 9 * * *", true, "ok", "2026-03-02T01:00:00Z");
  auto next = svc_->EarliestNext(ctx_, Now());
  ASSERT_TRUE(next);
  EXPECT_EQ(kit::FormatStored(*next), "2026-03-02T01:00:00Z");  // in the past: due at once
  EXPECT_EQ(Err(svc_->EarliestNext(ctx_, kit::Time{})), "now is required");
}

}  // namespace
}  // namespace harness::schedule
