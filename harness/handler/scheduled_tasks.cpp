// The scheduled-task routes, and the adapter that puts the schedule
// service behind them.
#include "harness/handler/errors.h"
#include "harness/handler/handler.h"
#include "harness/persist/errors.h"
#include "harness/schedule/service.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// A task that does not exist answers 404; any other refusal 400.
constexpr ErrorStatus kScheduledTaskErrors[] = {
    {&persist::ErrScheduledTaskNotFound, 404},
};

kit::OrderedJSON scheduledOptionalTime(const kit::Time& t) {
  if (t.IsZero()) return nullptr;
  return kit::FormatStored(t);
}

kit::OrderedJSON scheduledTaskJSON(const persist::ScheduledTask& t) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = t.id;
  v["title"] = t.title;
  v["goal"] = t.goal;
  v["enabled"] = t.enabled;
  v["schedule_kind"] = t.schedule_kind;
  v["schedule_expr"] = t.schedule_expr;
  v["workspace"] = t.workspace;
  v["last_run_at"] = scheduledOptionalTime(t.last_run_at);
  v["last_status"] = t.last_status;
  v["last_error"] = t.last_error;
  v["last_instance_id"] = t.last_instance_id;
  v["next_run_at"] = scheduledOptionalTime(t.next_run_at);
  v["created_at"] = kit::FormatStored(t.created_at);
  v["updated_at"] = kit::FormatStored(t.updated_at);
  return v;
}

// scheduledTaskBody: an absent member reads as empty text or false.
kit::Result<ScheduledTaskInput> scheduledTaskBody(const internal::httpx::Request& req) {
  auto body = decodeJSON(req, {{"title", Field::kString},
                               {"goal", Field::kString},
                               {"enabled", Field::kBool},
                               {"schedule_kind", Field::kString},
                               {"schedule_expr", Field::kString},
                               {"workspace", Field::kString}});
  if (!body) return kit::Fail(body.error());
  return ScheduledTaskInput{Str(*body, "title"),         Str(*body, "goal"),          Flag(*body, "enabled"),
                            Str(*body, "schedule_kind"), Str(*body, "schedule_expr"), Str(*body, "workspace")};
}

int scheduledStatus(const kit::Error& err) { return Lookup(err, kScheduledTaskErrors, 400); }

class ScheduleServiceAdapter final : public ScheduledTaskService {
 public:
  explicit ScheduleServiceAdapter(std::shared_ptr<schedule::Service> s) : s_(std::move(s)) {}
  kit::Result<std::vector<persist::ScheduledTask>> List(const kit::Context& ctx) override { return s_->List(ctx); }
  kit::Result<persist::ScheduledTask> Get(const kit::Context& ctx, std::string_view id) override {
    return s_->Get(ctx, id);
  }
  kit::Result<persist::ScheduledTask> Create(const kit::Context& ctx, const ScheduledTaskInput& in) override {
    return s_->Create(ctx, Of(in));
  }
  kit::Result<persist::ScheduledTask> Update(const kit::Context& ctx, std::string_view id,
                                             const ScheduledTaskInput& in) override {
    return s_->Update(ctx, id, Of(in));
  }
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override { return s_->Delete(ctx, id); }

 private:
  static schedule::Input Of(const ScheduledTaskInput& in) {
    return schedule::Input{in.title, in.goal, in.enabled, in.schedule_kind, in.schedule_expr, in.workspace};
  }
  std::shared_ptr<schedule::Service> s_;
};

}  // namespace

std::shared_ptr<ScheduledTaskService> ScheduledTasksOf(std::shared_ptr<schedule::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<ScheduleServiceAdapter>(std::move(service));
}

void Handler::ListScheduledTasks(Exchange& ex) {
  auto all = deps_.scheduled->List(ex.req.ctx);
  if (!all) return fail(ex, 500, all.error());
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& t : *all) out.push_back(scheduledTaskJSON(t));
  reply(ex, out);
}

void Handler::CreateScheduledTask(Exchange& ex) {
  auto in = scheduledTaskBody(ex.req);
  if (!in) return fail(ex, 400, in.error());
  auto t = deps_.scheduled->Create(ex.req.ctx, *in);
  if (!t) return fail(ex, 400, t.error());
  reply(ex, scheduledTaskJSON(*t));
}

void Handler::GetScheduledTask(Exchange& ex) {
  auto t = deps_.scheduled->Get(ex.req.ctx, ex.req.Param("id"));
  if (!t) return fail(ex, scheduledStatus(t.error()), t.error());
  reply(ex, scheduledTaskJSON(*t));
}

void Handler::UpdateScheduledTask(Exchange& ex) {
  auto in = scheduledTaskBody(ex.req);
  if (!in) return fail(ex, 400, in.error());
  auto t = deps_.scheduled->Update(ex.req.ctx, ex.req.Param("id"), *in);
  if (!t) return fail(ex, scheduledStatus(t.error()), t.error());
  reply(ex, scheduledTaskJSON(*t));
}

void Handler::DeleteScheduledTask(Exchange& ex) {
  if (auto st = deps_.scheduled->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return fail(ex, scheduledStatus(st.error()), st.error());
  }
  ok(ex);
}

}  // namespace harness::handler
