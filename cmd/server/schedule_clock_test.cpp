// The server's composition with a manual wall clock: every service gets the
// one clock, and a step of it (a suspend, an NTP step) makes the scheduled
// task runner run what became due, with nothing else waking it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cmd/server/compose.h"
#include "cmd/server/lifecycle.h"
#include "harness/persist/models.h"
#include "harness/runtime/runtime.h"
#include "harness/schedule/runner.h"
#include "harness/schedule/service.h"
#include "harness/settings/service.h"
#include "internal/config/config.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/timefmt.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/tempdir.h"
#include "testing/wait/wait.h"

namespace cmd::server {
namespace {

namespace fm = ::testing::fakemodel;
using namespace std::chrono_literals;

constexpr auto kClockWait = 20s;

// The manual clock of the composition, counting the reads of one thread
// (the runner's), so that a test knows when a pass has read the time.
class CountingClock final : public kit::WallClock {
 public:
  kit::Time Now() const override {
    if (std::this_thread::get_id() == watched_.load()) ++reads_;
    return manual_.Now();
  }
  std::unique_ptr<kit::StepWatch> WatchSteps(std::function<void()> on_step) const override {
    return manual_.WatchSteps(std::move(on_step));
  }
  void Watch(std::thread::id id) { watched_ = id; }
  int Reads() const { return reads_; }
  void Advance(std::chrono::nanoseconds d) { manual_.Advance(d); }

 private:
  kit::ManualClock manual_;
  std::atomic<std::thread::id> watched_{};
  mutable std::atomic<int> reads_{0};
};

class ComposedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/ws");
    auto srv = fm::Server::Start();
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    fake_ = std::move(*srv);
    internal::config::Config cfg;
    cfg.Port = 1;  // reported by the environment service only; nothing listens
    cfg.GinMode = "release";
    cfg.DataDir = root_ + "/data";
    cfg.MaxSteps = 40;
    cfg.DBDriver = "sqlite";
    cfg.DBDSN = cfg.DataDir + "/agent.db";
    cfg.AppDBDSN = cfg.DataDir + "/app.db";
    cfg.AppFTSDBDSN = cfg.DataDir + "/app_fts.db";
    cfg.KnowledgeFTSDBDSN = cfg.DataDir + "/knowledge_fts.db";
    cfg.SecretKeyFile = root_ + "/config/Halvora/secret.key";
    s_ = Compose(cfg, closers_, {}, clock_);
    ASSERT_TRUE(s_.schedule_runner);

    harness::persist::LLMModel m;
    m.name = "Fake";
    m.openai_api_key = "sk-test";
    m.openai_model = "fake-model";
    m.openai_base_url = fake_->base_url();
    m.chat_mode = "completions";
    m.max_steps = 40;
    m.context_window = 128000;
    m.extra_body = "{}";
    auto created = s_.model_settings->CreateModel(ctx_, m);
    ASSERT_TRUE(created) << created.error().message();
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    if (fake_) fake_->Stop();
    if (s_.runtime) s_.runtime->Shutdown();
    closers_.RunAll();
    s_ = {};
  }

  // The runner as main starts it, on a thread of its own.
  void StartRunner() {
    auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([runner = s_.schedule_runner, clock = clock_, ctx = ctx] {
      clock->Watch(std::this_thread::get_id());
      (void)runner->Run(ctx);
    });
  }

  harness::persist::ScheduledTask Task(const std::string& id) {
    auto t = s_.scheduled->Get(ctx_, id);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : harness::persist::ScheduledTask{};
  }

  kit::Context ctx_ = kit::Context::Background();
  ::testing::fixtures::TempDir tmp_{"composed-clock"};
  std::string root_ = tmp_.Path("root");
  std::shared_ptr<CountingClock> clock_ = std::make_shared<CountingClock>();
  std::unique_ptr<fm::Server> fake_;
  Closers closers_;
  Services s_;
  std::thread runner_;
  kit::CancelFunc cancel_;
};

TEST_F(ComposedClock, AForwardStepRunsTheTaskThatBecameDueAndABackwardOneDoesNotRunItAgain) {
  fake_->Enqueue(fm::chat::Answer("r1", {"summary written"}));
  const kit::Time created_at = clock_->Now();
  auto task = s_.scheduled->Create(
      ctx_, harness::schedule::Input{"Hourly", "write the summary", true, "once_at",
                                     kit::FormatRFC3339Nano(created_at.Add(1h)), root_ + "/ws"});
  ASSERT_TRUE(task) << task.error().message();
  // Stamped by the handed clock, not the machine's.
  EXPECT_EQ(task->created_at, created_at.UTC());
  // As main does: the start-up repair, then the runner. Its first pass reads
  // the time twice (the due tasks, then the earliest next run), after which
  // it only waits, an hour by the steady clock.
  ASSERT_TRUE(s_.schedule_runner->Repair(ctx_));
  StartRunner();
  ASSERT_TRUE(::testing::wait::WaitUntil([&] { return clock_->Reads() >= 2; }, kClockWait));

  clock_->Advance(1h + 2min);
  ASSERT_TRUE(::testing::wait::WaitUntil([&] { return Task(task->id).last_status == "ok"; }, kClockWait))
      << Task(task->id).last_status << " " << Task(task->id).last_error;
  auto ran = Task(task->id);
  EXPECT_FALSE(ran.enabled);
  EXPECT_TRUE(ran.next_run_at.IsZero());
  EXPECT_EQ(ran.last_run_at, created_at.Add(1h + 2min).UTC());
  ASSERT_FALSE(ran.last_instance_id.empty());
  auto snap = s_.runtime->Get(ran.last_instance_id);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Instance.Label, task->id);
  EXPECT_EQ(snap->Instance.CreatedAt, created_at.Add(1h + 2min));
  EXPECT_EQ(fake_->RequestCount(), 1u);

  // Back before the task's time and forward again: it is done, and stays so.
  clock_->Advance(-(1h + 2min));
  clock_->Advance(1h + 2min);
  auto after = Task(task->id);
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.last_run_at, ran.last_run_at);
  EXPECT_EQ(after.last_status, "ok");
}

}  // namespace
}  // namespace cmd::server
