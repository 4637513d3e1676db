#include "harness/schedule/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/schedule/testutil_test.h"
#include "testing/fixtures/logcapture.h"
#include "testing/wait/wait.h"

namespace harness::schedule {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kRunnerTestWait = std::chrono::seconds(20);

// A starter that records its calls and, when told, holds them until let go.
class FakeStarter : public Starter {
 public:
  struct Call {
    std::string title, goal, workspace, model_id, label;
    std::thread::id thread;
    int together = 0;  // calls in progress when this one began
  };

  std::pair<std::string, kit::Status> StartScheduled(const kit::Context& ctx, std::string_view title,
                                                     std::string_view goal, std::string_view workspace,
                                                     std::string_view model_id, std::string_view label) override {
    std::unique_lock lock(mu_);
    Call c{std::string(title), std::string(goal), std::string(workspace), std::string(model_id),
           std::string(label), std::this_thread::get_id(), ++active_};
    calls_.push_back(c);
    cv_.notify_all();
    // Held calls wait for the release, or for as many calls as the
    // rendezvous asks to be in progress together.
    cv_.wait_for(lock, kRunnerTestWait,
                 [&] { return !hold_ && (rendezvous_ == 0 || active_ >= rendezvous_ || met_); });
    if (rendezvous_ > 0 && active_ >= rendezvous_) met_ = true;
    cv_.notify_all();
    auto hook = on_call_;
    --active_;
    lock.unlock();
    if (hook) return hook(ctx, c);
    return {"inst-" + c.label, {}};
  }

  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void Rendezvous(int n) {
    std::lock_guard lock(mu_);
    rendezvous_ = n;
  }
  void OnCall(std::function<std::pair<std::string, kit::Status>(const kit::Context&, const Call&)> hook) {
    std::lock_guard lock(mu_);
    on_call_ = std::move(hook);
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kRunnerTestWait, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Call> calls_;
  int active_ = 0;
  bool hold_ = false;
  int rendezvous_ = 0;
  bool met_ = false;
  std::function<std::pair<std::string, kit::Status>(const kit::Context&, const Call&)> on_call_;
};

// The fixture's clock, which holds a reader at the gate while it is shut;
// its steps are those of the manual clock it reads.
class GatedClock final : public kit::WallClock {
 public:
  GatedClock(std::function<kit::Time()> now, std::shared_ptr<const kit::WallClock> steps)
      : now_(std::move(now)), steps_(std::move(steps)) {}
  kit::Time Now() const override { return now_(); }
  std::unique_ptr<kit::StepWatch> WatchSteps(std::function<void()> on_step) const override {
    return steps_->WatchSteps(std::move(on_step));
  }

 private:
  std::function<kit::Time()> now_;
  std::shared_ptr<const kit::WallClock> steps_;
};

class RunnerTest : public testutil::ScheduleTest {
 protected:
  void SetUp() override {
    ScheduleTest::SetUp();
    starter_ = std::make_shared<FakeStarter>();
    RunnerOptions opts;
    opts.clock = std::make_shared<GatedClock>([this] {
      std::unique_lock lock(mu_);
      if (gate_) {
        blocked_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, kRunnerTestWait, [&] { return !gate_; });
        blocked_ = false;
      }
      lock.unlock();
      return Now();
    }, clock_);
    opts.pause = [this](const kit::Context& ctx, nanoseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
      cv_.notify_all();
      return ctx.Done();
    };
    opts.on_wait = [this](std::optional<nanoseconds> wait) {
      bool pending = runner_->Pending();
      std::lock_guard lock(mu_);
      waits_.push_back(wait);
      pending_.push_back(pending);
      cv_.notify_all();
    };
    auto r = NewRunner(svc_, starter_, std::move(opts));
    ASSERT_TRUE(r) << r.error().message();
    runner_ = *r;
  }
  void TearDown() override {
    Gate(false);
    starter_->Hold(false);
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
    ScheduleTest::TearDown();
  }

  void Start() {
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    run_ctx_ = ctx;
    cancel_ = cancel;
    loop_ = std::thread([this, ctx = ctx] {
      auto st = runner_->Run(ctx);
      std::lock_guard lock(mu_);
      run_result_ = st ? "" : st.error().message();
      cv_.notify_all();
    });
  }
  void Stop() {
    cancel_();
    loop_.join();
  }
  // The start-up repair kicks once, so the loop makes a second pass at once;
  // waits for that one, after which nothing is pending.
  void StartIdle() {
    Start();
    WaitPass(2);
    EXPECT_FALSE(PendingAfter(2));
  }
  // Waits for the n-th pass to end; its wait, or a failure.
  std::optional<nanoseconds> WaitPass(size_t n) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, kRunnerTestWait, [&] { return waits_.size() >= n; });
    EXPECT_TRUE(ok) << "pass " << n << " did not happen";
    return ok ? waits_[n - 1] : std::nullopt;
  }
  bool PendingAfter(size_t n) {
    std::lock_guard lock(mu_);
    return pending_.at(n - 1);
  }
  size_t Passes() {
    std::lock_guard lock(mu_);
    return waits_.size();
  }
  void Gate(bool on) {
    std::lock_guard lock(mu_);
    gate_ = on;
    cv_.notify_all();
  }
  bool WaitBlocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kRunnerTestWait, [&] { return blocked_; });
  }
  std::vector<nanoseconds> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // Waits until the stored task satisfies pred.
  bool WaitTask(std::string_view id, const std::function<bool(const persist::ScheduledTask&)>& pred) {
    return testing::wait::WaitUntil([&] {
      auto t = engine_->ScheduledTasks()->Get(ctx_, id);
      return t && pred(*t);
    });
  }
  bool WaitLog(testing::fixtures::LogCapture& log, std::string_view line) {
    return testing::wait::WaitUntil([&] { return log.Has(line); });
  }
  // A task due now, stored behind the service's back (no kick).
  void SeedDue(std::string id) { Seed(std::move(id), "cron", "0 9 * * *", true, "ok", "2026-03-02T01:00:00Z"); }

  std::shared_ptr<FakeStarter> starter_;
  std::shared_ptr<Runner> runner_;
  std::thread loop_;
  kit::Context run_ctx_;
  kit::CancelFunc cancel_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<std::optional<nanoseconds>> waits_;
  std::vector<bool> pending_;
  std::vector<nanoseconds> pauses_;
  bool gate_ = false;
  bool blocked_ = false;
  std::string run_result_ = "<running>";
};

TEST_F(RunnerTest, NewRunnerAndRunCheckTheirArguments) {
  auto a = NewRunner(nullptr, starter_);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "schedule service is required");
  auto b = NewRunner(svc_, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "scheduled session starter is required");
  auto run = runner_->Run(kit::Context());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "context is required");
  auto tick = runner_->Tick(kit::Context());
  ASSERT_FALSE(tick);
  EXPECT_EQ(tick.error().message(), "context is required");
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  cancel();
  auto done = runner_->Tick(ctx);
  ASSERT_FALSE(done);
  EXPECT_TRUE(kit::Is(done.error(), kit::ErrCanceled));
}

TEST_F(RunnerTest, WaitsWithoutATimerUntilATaskIsCreated) {
  Start();
  EXPECT_EQ(WaitPass(1), std::nullopt);
  EXPECT_TRUE(PendingAfter(1));  // the kick of the start-up repair
  EXPECT_EQ(WaitPass(2), std::nullopt);
  EXPECT_FALSE(PendingAfter(2));
  // Creating a task kicks the runner, which then waits for its next run:
  // 09:00 tomorrow from 10:00 today.
  ASSERT_TRUE(svc_->Create(ctx_, CronInput("0 9 * * *")));
  EXPECT_EQ(WaitPass(3), std::optional<nanoseconds>(hours(23)));
  Stop();
  std::lock_guard lock(mu_);
  EXPECT_EQ(run_result_, "context canceled");
}

// The repair ahead of Run marks the crashed run at once; Run then leaves a
// run that began after that repair alone.
TEST_F(RunnerTest, ARepairAheadOfRunIsNotRepeatedByIt) {
  testing::fixtures::LogCapture log;
  Seed("crashed", "cron", "0 9 * * *", true, "running", "2026-03-03T01:00:00Z");
  ASSERT_TRUE(runner_->Repair(ctx_));
  EXPECT_EQ(Stored("crashed").last_status, "error");
  EXPECT_EQ(Stored("crashed").last_error, "interrupted by process restart");
  Seed("begun", "cron", "0 9 * * *", true, "running", "2026-03-03T01:00:00Z");
  Start();
  WaitPass(1);
  Stop();
  EXPECT_EQ(Stored("begun").last_status, "running");
  EXPECT_FALSE(log.HasPart("begun interrupted"));
}

TEST_F(RunnerTest, KicksDuringAPassCauseExactlyOneMorePass) {
  StartIdle();
  Gate(true);
  runner_->Kick();
  ASSERT_TRUE(WaitBlocked());  // pass 3 is under way
  for (int i = 0; i < 5; ++i) runner_->Kick();
  Gate(false);
  WaitPass(4);
  EXPECT_TRUE(PendingAfter(3));
  // Nothing is pending after pass 4 and there is no timer: no pass 5.
  EXPECT_FALSE(PendingAfter(4));
  EXPECT_EQ(WaitPass(4), std::nullopt);
}

TEST_F(RunnerTest, TasksDueTogetherStartInOnePassOnThreadsOfTheirOwn) {
  StartIdle();
  SeedDue("a");
  SeedDue("b");
  auto row = Stored("a");
  row.workspace = "/tmp/ws-a";
  row.model_id = "model-a";
  ASSERT_TRUE(engine_->ScheduledTasks()->Update(ctx_, row));
  starter_->Rendezvous(2);
  runner_->Kick();
  ASSERT_TRUE(starter_->WaitCalls(2));
  ASSERT_TRUE(WaitTask("a", [](const auto& t) { return t.last_status == "ok"; }));
  ASSERT_TRUE(WaitTask("b", [](const auto& t) { return t.last_status == "ok"; }));
  auto calls = starter_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second began while the first was still going: they ran at once.
  EXPECT_EQ(std::max(calls[0].together, calls[1].together), 2);
  EXPECT_NE(calls[0].thread, calls[1].thread);
  EXPECT_NE(calls[0].thread, loop_.get_id());
  for (const auto& c : calls) {
    auto t = Stored(c.label);
    EXPECT_EQ(c.title, "schedule:" + t.title);
    EXPECT_EQ(c.goal, t.goal);
    EXPECT_EQ(t.last_instance_id, "inst-" + c.label);
    EXPECT_EQ(kit::FormatStored(t.next_run_at), "2026-03-03T01:00:00Z");
    EXPECT_EQ(t.last_run_at, Now());
    if (c.label == "a") {
      EXPECT_EQ(c.workspace, "/tmp/ws-a");
      EXPECT_EQ(c.model_id, "model-a");
    }
  }
}

TEST_F(RunnerTest, ATaskStillRunningIsNotStartedAgain) {
  StartIdle();
  SeedDue("a");
  starter_->Hold(true);
  runner_->Kick();
  ASSERT_TRUE(starter_->WaitCalls(1));
  // Stored as due and not running, as if another writer had reset it: only
  // the in-flight set stands in the way.
  auto t = Stored("a");
  EXPECT_EQ(t.last_status, "running");
  t.last_status = "ok";
  ASSERT_TRUE(engine_->ScheduledTasks()->Update(ctx_, t));
  size_t before = Passes();
  runner_->Kick();
  WaitPass(before + 1);
  runner_->Kick();
  WaitPass(before + 2);
  EXPECT_EQ(starter_->Calls().size(), 1u);
  starter_->Hold(false);
  ASSERT_TRUE(WaitTask("a", [](const auto& t) { return t.last_instance_id == "inst-a"; }));
  EXPECT_EQ(starter_->Calls().size(), 1u);
}

TEST_F(RunnerTest, AFailedBeginOrPassWaitsASecond) {
  StartIdle();
  SeedDue("a");
  testing::fixtures::LogCapture log;
  repo_->FailUpdates(1);  // the write of BeginRun
  runner_->Kick();
  // The task stays due (its next run has passed), yet the loop waits.
  EXPECT_EQ(WaitPass(3), std::optional<nanoseconds>(seconds(1)));
  EXPECT_TRUE(log.Has("begin scheduled task a: disk I/O error"));
  EXPECT_TRUE(starter_->Calls().empty());

  repo_->FailLists(true);
  runner_->Kick();
  EXPECT_EQ(WaitPass(4), std::optional<nanoseconds>(seconds(1)));
  EXPECT_TRUE(log.Has("schedule sync: database is locked"));
  repo_->FailLists(false);

  // Released after the failed begin: the next pass starts it.
  runner_->Kick();
  ASSERT_TRUE(starter_->WaitCalls(1));
  ASSERT_TRUE(WaitTask("a", [](const auto& t) { return t.last_status == "ok"; }));
}

size_t RunnerLogCount(const testing::fixtures::LogCapture& log, std::string_view line) {
  size_t n = 0;
  for (const auto& l : log.Lines()) n += l == line ? 1 : 0;
  return n;
}

TEST_F(RunnerTest, AFailedFinishIsTriedTwiceMore) {
  StartIdle();
  SeedDue("a");
  testing::fixtures::LogCapture log;
  starter_->OnCall([this](const kit::Context&, const FakeStarter::Call&) -> std::pair<std::string, kit::Status> {
    repo_->FailUpdates(2);
    return {"inst-a", {}};
  });
  runner_->Kick();
  ASSERT_TRUE(WaitTask("a", [](const auto& t) { return t.last_instance_id == "inst-a"; }));
  EXPECT_EQ(Stored("a").last_status, "ok");
  EXPECT_EQ(Pauses(), (std::vector<nanoseconds>{seconds(1), seconds(1)}));
  EXPECT_EQ(RunnerLogCount(log, "finish scheduled task a: disk I/O error"), 2u);
}

TEST_F(RunnerTest, AFinishThatKeepsFailingLeavesTheTaskRunning) {
  StartIdle();
  SeedDue("a");
  testing::fixtures::LogCapture log;
  starter_->OnCall([this](const kit::Context&, const FakeStarter::Call&) -> std::pair<std::string, kit::Status> {
    repo_->FailUpdates(3);
    return {"inst-a", {}};
  });
  runner_->Kick();
  EXPECT_TRUE(
      testing::wait::WaitUntil([&] { return RunnerLogCount(log, "finish scheduled task a: disk I/O error") >= 3; }));
  EXPECT_EQ(RunnerLogCount(log, "finish scheduled task a: disk I/O error"), 3u);
  EXPECT_EQ(Pauses().size(), 2u);
  EXPECT_EQ(Stored("a").last_status, "running");
}

TEST_F(RunnerTest, ARunEndedByShutdownIsNotFinishedAgain) {
  StartIdle();
  SeedDue("a");
  testing::fixtures::LogCapture log;
  starter_->OnCall([](const kit::Context& ctx, const FakeStarter::Call&) -> std::pair<std::string, kit::Status> {
    ctx.WaitFor(kRunnerTestWait);
    return {"inst-a", kit::Fail(*ctx.Err())};
  });
  runner_->Kick();
  ASSERT_TRUE(starter_->WaitCalls(1));
  Stop();
  ASSERT_TRUE(WaitLog(log, "finish scheduled task a: get scheduled task a: context canceled"));
  EXPECT_TRUE(Pauses().empty());
  // The next start's repair marks it interrupted.
  EXPECT_EQ(Stored("a").last_status, "running");
}

TEST_F(RunnerTest, RunReturnsOnlyOnceItsRunsHaveEnded) {
  StartIdle();
  SeedDue("a");
  std::atomic<bool> ended{false};
  starter_->OnCall([&](const kit::Context& ctx, const FakeStarter::Call&) -> std::pair<std::string, kit::Status> {
    ctx.WaitFor(kRunnerTestWait);
    // A run takes a while to wind down after the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ended = true;
    return {"inst-a", kit::Fail(*ctx.Err())};
  });
  runner_->Kick();
  ASSERT_TRUE(starter_->WaitCalls(1));
  Stop();
  EXPECT_TRUE(ended);
}

// The wall clock steps forward past a one-off task's time, as after a
// suspend or an NTP step: the runner sees the step and runs the task at once,
// with nothing else waking it; stepping back after the run does not run it
// again.
TEST_F(RunnerTest, AStepOfTheWallClockRunsWhatBecameDueOnce) {
  auto t = svc_->Create(ctx_, Input{"Once", "Do it", true, "once_at", "2026-03-02T11:00:00+08:00", ""});
  ASSERT_TRUE(t) << t.error().message();
  StartIdle();
  EXPECT_EQ(WaitPass(2), std::optional<nanoseconds>(hours(1)));
  clock_->Advance(hours(1) + std::chrono::minutes(2));
  ASSERT_TRUE(starter_->WaitCalls(1));
  ASSERT_TRUE(WaitTask(t->id, [](const auto& s) { return s.last_status == "ok"; }));
  size_t before = Passes();
  clock_->Advance(-(hours(1) + std::chrono::minutes(2)));
  WaitPass(before + 1);
  clock_->Advance(hours(1) + std::chrono::minutes(2));
  WaitPass(before + 2);
  EXPECT_EQ(starter_->Calls().size(), 1u);
  EXPECT_FALSE(Stored(t->id).enabled);
}

// The clock steps back while a daily run goes on: the run's slot is not
// taken as the next one, so the task does not run a second time when the
// clock reaches that slot again.
TEST_F(RunnerTest, AStepBackDuringARunDoesNotRunItsSlotAgain) {
  StartIdle();
  SetNow("2026-03-02T09:00:00+08:00");
  SeedDue("a");  // due at 09:00 today
  starter_->Hold(true);
  runner_->Kick();
  ASSERT_TRUE(starter_->WaitCalls(1));
  clock_->Advance(-std::chrono::minutes(30));
  starter_->Hold(false);
  ASSERT_TRUE(WaitTask("a", [](const auto& s) { return s.last_status == "ok"; }));
  EXPECT_EQ(kit::FormatStored(Stored("a").next_run_at), "2026-03-03T01:00:00Z");
  size_t before = Passes();
  clock_->Advance(std::chrono::minutes(31));
  WaitPass(before + 1);
  EXPECT_EQ(Stored("a").last_status, "ok");
  EXPECT_EQ(starter_->Calls().size(), 1u);
}

}  // namespace
}  // namespace harness::schedule
