// Scheduled tasks: a goal for the agent, a schedule, and the outcome of the
// last run. Implementations are thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace harness::persist {

struct ScheduledTask {
  std::string id;
  std::string title;
  std::string goal;
  bool enabled = false;
  std::string schedule_kind;
  std::string schedule_expr;
  std::string timezone;
  std::string model_id;   // may be empty
  std::string workspace;  // may be empty
  kit::Time last_run_at;  // zero when unset
  std::string last_status;
  std::string last_error;
  std::string last_instance_id;
  kit::Time next_run_at;  // zero when unset
  kit::Time created_at;
  kit::Time updated_at;
};

class ScheduledTaskRepository {
 public:
  virtual ~ScheduledTaskRepository() = default;
  // Most recently updated first.
  virtual kit::Result<std::vector<ScheduledTask>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<ScheduledTask> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status Create(const kit::Context& ctx, const ScheduledTask& t) = 0;
  virtual kit::Status Update(const kit::Context& ctx, const ScheduledTask& t) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
};

}  // namespace harness::persist
