// The scheduled-task routes.
#include "harness/handler/scheduled_tasks.h"

#include "harness/handler/route.h"
#include "harness/schedule/service.h"
#include "harness/schedule/view.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// scheduledTaskBody: an absent member reads as empty text or false.
kit::Result<schedule::Input> scheduledTaskBody(const internal::httpx::Request& req) {
  // Lists the accepted members with their types; create and update both come through here and so
  // take the same body.
  auto body = decodeJSON(req, {{"title", Field::kString},
                               {"goal", Field::kString},
                               {"enabled", Field::kBool},
                               {"schedule_kind", Field::kString},
                               {"schedule_expr", Field::kString},
                               {"workspace", Field::kString}});
  // The decode error passes on unchanged, and the caller picks the failure kind.
  if (!body) return kit::Fail(body.error());
  // The values are positional, so their order must match the fields of schedule::Input. Most are
  // strings, and swapping two of them would still compile.
  return schedule::Input{Str(*body, "title"),         Str(*body, "goal"),          Flag(*body, "enabled"),
                         Str(*body, "schedule_kind"), Str(*body, "schedule_expr"), Str(*body, "workspace")};
}

}  // namespace

void ScheduledTasks::ListScheduledTasks(Exchange& ex) {
  auto all = tasks_->List(ex.req.ctx);
  if (!all) return fail(ex, all.error(), kFailed);
  kit::OrderedJSON out = kit::OrderedJSON::array();
  // The Reader::kRoute form is used by every handler here, so a task looks the same listed, read
  // or just saved.
  for (const auto& t : *all) out.push_back(schedule::TaskJSON(t, schedule::Reader::kRoute));
  reply(ex, out);
}

void ScheduledTasks::CreateScheduledTask(Exchange& ex) {
  auto in = scheduledTaskBody(ex.req);
  if (!in) return fail(ex, in.error(), kRefused);
  auto t = tasks_->Create(ex.req.ctx, *in);
  // Create names no existing record, so its failures count as refusals; even a not-found error
  // answers 400 here.
  if (!t) return fail(ex, t.error(), kRefused);
  reply(ex, schedule::TaskJSON(*t, schedule::Reader::kRoute));
}

void ScheduledTasks::GetScheduledTask(Exchange& ex) {
  auto t = tasks_->Get(ex.req.ctx, ex.req.Param("id"));
  if (!t) return fail(ex, t.error(), kRecord);
  reply(ex, schedule::TaskJSON(*t, schedule::Reader::kRoute));
}

void ScheduledTasks::UpdateScheduledTask(Exchange& ex) {
  auto in = scheduledTaskBody(ex.req);
  if (!in) return fail(ex, in.error(), kRefused);
  // The input carries every editable field, so an update replaces them together: a body without
  // enabled switches the task off.
  auto t = tasks_->Update(ex.req.ctx, ex.req.Param("id"), *in);
  // kRecord lets the error decide the status: a not-found error, even wrapped, gives 404 and
  // others give 400.
  if (!t) return fail(ex, t.error(), kRecord);
  reply(ex, schedule::TaskJSON(*t, schedule::Reader::kRoute));
}

void ScheduledTasks::DeleteScheduledTask(Exchange& ex) {
  // The failed status is needed only for its error, so it lives just inside this if.
  if (auto st = tasks_->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return fail(ex, st.error(), kRecord);
  }
  ok(ex);
}

internal::httpx::Routes ScheduledTasks::Routes(std::shared_ptr<ScheduledTasks> h) {
  using internal::httpx::Bind;
  // Each entry shares ownership of h, which keeps the object alive as long as the table is.
  return {
      {"GET", "/scheduled-tasks", Bind(h, &ScheduledTasks::ListScheduledTasks)},
      {"POST", "/scheduled-tasks", Bind(h, &ScheduledTasks::CreateScheduledTask)},
      {"GET", "/scheduled-tasks/:id", Bind(h, &ScheduledTasks::GetScheduledTask)},
      {"PUT", "/scheduled-tasks/:id", Bind(h, &ScheduledTasks::UpdateScheduledTask)},
      {"DELETE", "/scheduled-tasks/:id", Bind(h, &ScheduledTasks::DeleteScheduledTask)},
  };
}

}  // namespace harness::handler
