// The JSON view of a stored scheduled task, written once for the routes and
// the agent tool, keys in their fixed order. Pure functions, safe from any
// thread.
#pragma once

#include "harness/persist/scheduled_tasks.h"
#include "kit/json.h"

namespace harness::schedule {

// Who reads the view: the tool's carries the task's time zone after
// schedule_expr, the route's leaves it out. Neither carries the model id.
enum class Reader { kRoute, kTool };

// The last and next runs are null when never set; the other times are in
// the stored form.
kit::OrderedJSON TaskJSON(const persist::ScheduledTask& t, Reader r);

}  // namespace harness::schedule
