// Test support of the schedule package: a real agent store in a temp folder,
// its scheduled-task repository behind a wrapper that can be told to fail,
// the service over it with a settable clock, and an alarm that counts kicks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "harness/persist/engine.h"
#include "harness/persist/scheduled_tasks.h"
#include "harness/schedule/service.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/timefmt.h"
#include "testing/fixtures/tempdir.h"

namespace harness::schedule::testutil {

inline kit::Time At(std::string_view s) {
  auto t = kit::ParseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t ? t->UTC() : kit::Time{};
}

// The repository, with a switch that makes writes fail.
class FaultyRepo : public persist::ScheduledTaskRepository {
 public:
  explicit FaultyRepo(std::shared_ptr<persist::ScheduledTaskRepository> inner) : inner_(std::move(inner)) {}

  // The next n writes (Update) fail with "disk I/O error".
  void FailUpdates(int n) { fail_updates_ = n; }
  // Every call to List fails with "database is locked" while set.
  void FailLists(bool on) { fail_lists_ = on; }
  int Updates() const { return updates_; }

  kit::Result<std::vector<persist::ScheduledTask>> List(const kit::Context& ctx) override {
    if (fail_lists_) return kit::Fail("database is locked");
    return inner_->List(ctx);
  }
  kit::Result<persist::ScheduledTask> Get(const kit::Context& ctx, std::string_view id) override {
    return inner_->Get(ctx, id);
  }
  kit::Status Create(const kit::Context& ctx, const persist::ScheduledTask& t) override {
    return inner_->Create(ctx, t);
  }
  kit::Status Update(const kit::Context& ctx, const persist::ScheduledTask& t) override {
    ++updates_;
    if (fail_updates_ > 0) {
      --fail_updates_;
      return kit::Fail("disk I/O error");
    }
    return inner_->Update(ctx, t);
  }
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override { return inner_->Delete(ctx, id); }

 private:
  std::shared_ptr<persist::ScheduledTaskRepository> inner_;
  std::atomic<int> fail_updates_{0};
  std::atomic<bool> fail_lists_{false};
  std::atomic<int> updates_{0};
};

class CountingAlarm : public Alarm {
 public:
  void Kick() override { ++kicks; }
  std::atomic<int> kicks{0};
};

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = persist::Open("", tmp_.Path("data/agent.db"));
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    repo_ = std::make_shared<FaultyRepo>(engine_->ScheduledTasks());
    auto s = Service::New(repo_);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = *s;
    svc_->SetClock(clock_);
  }
  void TearDown() override {
    svc_.reset();
    if (engine_) (void)engine_->Close();
  }

  void SetNow(std::string_view t) { clock_->Set(At(t)); }
  kit::Time Now() { return clock_->Now(); }

  // A stored row, as a crash or an older run may have left it.
  persist::ScheduledTask Seed(std::string id, std::string kind, std::string expr, bool enabled,
                              std::string status = "idle", std::string next = "") {
    persist::ScheduledTask t;
    t.id = std::move(id);
    t.title = "Task " + t.id;
    t.goal = "Do " + t.id;
    t.enabled = enabled;
    t.schedule_kind = std::move(kind);
    t.schedule_expr = std::move(expr);
    t.timezone = "Asia/Shanghai";
    t.last_status = std::move(status);
    t.next_run_at = next.empty() ? kit::Time{} : At(next);
    t.created_at = At("2026-01-01T00:00:00Z");
    t.updated_at = t.created_at;
    auto st = engine_->ScheduledTasks()->Create(ctx_, t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }
  persist::ScheduledTask Stored(std::string_view id) {
    auto t = engine_->ScheduledTasks()->Get(ctx_, id);
    EXPECT_TRUE(t) << id << ": " << t.error().message();
    return t ? *t : persist::ScheduledTask{};
  }

  Input CronInput(std::string expr = "0 9 * * *") {
    return Input{"Morning report", "Summarise the news", true, "cron", std::move(expr), ""};
  }

  kit::Context ctx_ = kit::Context::Background();
  ::testing::fixtures::TempDir tmp_{"schedule"};
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<FaultyRepo> repo_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<kit::ManualClock> clock_ = std::make_shared<kit::ManualClock>(At("2026-03-02T10:00:00+08:00"));
};

}  // namespace harness::schedule::testutil
