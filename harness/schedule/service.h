// The scheduled-task service: validates and stores the tasks, computes their
// next runs, repairs the stored state once at start, and gives the runner
// the due tasks and the begin and finish steps of a run. It holds no state
// besides the alarm it kicks after each change; its mutex guards only that.
// Safe to call from many threads at once (each operation reads a task and
// writes its whole row; concurrent edits of one task are not serialised).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/persist/scheduled_tasks.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace harness::schedule {

// BeginRun's refusal of a task that is no longer due.
extern const kit::Error ErrNotDue;  // "scheduled task is not due"

// The zone every task is read in.
inline constexpr std::string_view kTimezone = "Asia/Shanghai";
// Longest goal, in code points.
inline constexpr size_t kMaxGoalRunes = 4000;

inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusError = "error";

// The fields a caller sets.
struct Input {
  std::string title;
  std::string goal;
  bool enabled = false;
  std::string schedule_kind;
  std::string schedule_expr;
  std::string workspace;
};

// The same fields, each optional: an absent one keeps the stored value.
struct Patch {
  std::optional<std::string> title;
  std::optional<std::string> goal;
  std::optional<bool> enabled;
  std::optional<std::string> schedule_kind;
  std::optional<std::string> schedule_expr;
  std::optional<std::string> workspace;
};

// Told whenever the set of tasks or their times has changed. Kick must not
// block.
class Alarm {
 public:
  virtual ~Alarm() = default;
  virtual void Kick() = 0;
};

// The editing of tasks as the HTTP routes reach it; Service implements it.
// An unknown id fails with persist::ErrScheduledTaskNotFound (also when
// wrapped).
class Editor {
 public:
  virtual ~Editor() = default;
  // Most recently updated first.
  virtual kit::Result<std::vector<persist::ScheduledTask>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<persist::ScheduledTask> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<persist::ScheduledTask> Create(const kit::Context& ctx, const Input& in) = 0;
  virtual kit::Result<persist::ScheduledTask> Update(const kit::Context& ctx, std::string_view id,
                                                     const Input& in) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
};

class Service : public Editor {
 public:
  // Fails with "scheduled task repository is required".
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::ScheduledTaskRepository> repo);

  // Sets the alarm, or clears it with nullptr.
  void SetAlarm(std::shared_ptr<Alarm> alarm);
  // The clock of Create, Update and Patch (tests set their own); null puts
  // back the real one.
  void SetClock(std::shared_ptr<const kit::WallClock> clock);

  // Editing, as the HTTP routes and the agent tool call it.
  kit::Result<std::vector<persist::ScheduledTask>> List(const kit::Context& ctx) override;
  kit::Result<persist::ScheduledTask> Get(const kit::Context& ctx, std::string_view id) override;
  kit::Result<persist::ScheduledTask> Create(const kit::Context& ctx, const Input& in) override;
  kit::Result<persist::ScheduledTask> Update(const kit::Context& ctx, std::string_view id, const Input& in) override;
  kit::Result<persist::ScheduledTask> Patch(const kit::Context& ctx, std::string_view id, const schedule::Patch& p);
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override;

  // The runner's steps (run.cpp).
  // Marks tasks left running as interrupted and settles missed schedules;
  // kicks once after a complete pass.
  kit::Status RestoreOnStartup(const kit::Context& ctx, const kit::Time& now);
  // The enabled tasks, not running, whose next run is not after now.
  kit::Result<std::vector<persist::ScheduledTask>> ListDue(const kit::Context& ctx, const kit::Time& now);
  // Marks a due task running. A task whose next run is after now (a run
  // that ended since it was listed moved it on) is refused with ErrNotDue.
  kit::Result<persist::ScheduledTask> BeginRun(const kit::Context& ctx, std::string_view id, const kit::Time& now);
  // run_err is the run's failure, or nothing when it succeeded.
  kit::Status FinishRun(const kit::Context& ctx, std::string_view id, std::string_view instance_id,
                        const std::optional<kit::Error>& run_err, const kit::Time& now);
  // The smallest next run among the enabled tasks that are not running, or
  // the zero time; it may lie in the past.
  kit::Result<kit::Time> EarliestNext(const kit::Context& ctx, const kit::Time& now);

 private:
  explicit Service(std::shared_ptr<persist::ScheduledTaskRepository> repo) : repo_(std::move(repo)) {}
  void kick();
  kit::Time now() const;
  // The task an Input describes, with its next run from now.
  kit::Result<persist::ScheduledTask> build(std::string_view id, const Input& in, const kit::Time& now,
                                            kit::Time& next) const;

  std::shared_ptr<persist::ScheduledTaskRepository> repo_;
  std::shared_ptr<const kit::WallClock> clock_ = kit::RealClock();  // set before use
  kit::Mutex mu_;  // guards alarm_
  std::shared_ptr<Alarm> alarm_ GUARDED_BY(mu_);
};

}  // namespace harness::schedule
