// sqliteScheduledTasks: the agent's scheduled tasks.
#include "harness/persist/scheduled_tasks.h"

#include "harness/persist/store.h"

namespace harness::persist {

namespace {

using internal::sqlite::ErrNoRows;

// Sixteen columns whose order three places rely on: the indexes 0 to 15 in ScanScheduledTask, the
// sixteen placeholders in Create and the values bound to them. A column inserted in the middle
// shifts the indexes after it.
constexpr const char* kTaskColumns =
    "id, title, goal, enabled, schedule_kind, schedule_expr, timezone, model_id, workspace, last_run_at, "
    "last_status, last_error, last_instance_id, next_run_at, created_at, updated_at";

// Checks presence and nothing more: schedule_kind, schedule_expr and timezone must be non-empty,
// but a schedule that cannot be understood passes. model_id, workspace, last_error,
// last_instance_id and the two run times may be unset. last_status is required even for a task
// that has not run, because Create names every column and so the table's default 'idle' does not
// apply.
kit::Status ValidateScheduledTask(const ScheduledTask& t) {
  if (t.id.empty()) return kit::Fail("scheduled task id is required");
  if (t.title.empty()) return kit::Fail("scheduled task title is required");
  if (t.goal.empty()) return kit::Fail("scheduled task goal is required");
  if (t.schedule_kind.empty()) return kit::Fail("scheduled task schedule_kind is required");
  if (t.schedule_expr.empty()) return kit::Fail("scheduled task schedule_expr is required");
  if (t.timezone.empty()) return kit::Fail("scheduled task timezone is required");
  if (t.last_status.empty()) return kit::Fail("scheduled task last_status is required");
  if (t.created_at.IsZero()) return kit::Fail("scheduled task created_at is required");
  if (t.updated_at.IsZero()) return kit::Fail("scheduled task updated_at is required");
  return {};
}

// An unset time is stored as empty text, since the run-time columns are NOT NULL.
// ParseOptionalTime is the inverse, and the two must change together.
std::string FormatOptionalTime(const kit::Time& t) { return t.IsZero() ? std::string() : FormatTime(t); }

// Empty text gives the zero time and counts as success. Other text must parse, so a damaged value
// is reported and not taken for unset.
kit::Result<kit::Time> ParseOptionalTime(const std::string& s) {
  if (s.empty()) return kit::Time{};
  auto t = ParseTime(s);
  if (!t) return kit::Fail(kit::Wrap(t.error(), "parse optional time {}", kit::Quote(s)));
  return t;
}

// Reads by position in the order of kTaskColumns. The run times at 9 and 13 may be empty, while
// created_at at 14 and updated_at at 15 must hold a time: empty text there goes to ParseTime and
// not to the optional path.
kit::Result<ScheduledTask> ScanScheduledTask(const Row& row) {
  ScheduledTask t;
  t.id = row.Text(0);
  t.title = row.Text(1);
  t.goal = row.Text(2);
  t.enabled = row.Int64(3) != 0;
  t.schedule_kind = row.Text(4);
  t.schedule_expr = row.Text(5);
  t.timezone = row.Text(6);
  t.model_id = row.Text(7);
  t.workspace = row.Text(8);
  std::string last_run = row.Text(9);
  t.last_status = row.Text(10);
  t.last_error = row.Text(11);
  t.last_instance_id = row.Text(12);
  std::string next_run = row.Text(13);
  std::string created = row.Text(14);
  std::string updated = row.Text(15);
  // The four times are parsed into separate results first and assigned together at the end; the
  // first that fails ends the scan with its own error.
  auto lr = ParseOptionalTime(last_run);
  if (!lr) return kit::Fail(lr.error());
  auto nr = ParseOptionalTime(next_run);
  if (!nr) return kit::Fail(nr.error());
  auto c = ParseTime(created);
  if (!c) return kit::Fail(kit::Wrap(c.error(), "parse scheduled task created_at {}", kit::Quote(created)));
  auto u = ParseTime(updated);
  if (!u) return kit::Fail(kit::Wrap(u.error(), "parse scheduled task updated_at {}", kit::Quote(updated)));
  t.last_run_at = *lr;
  t.next_run_at = *nr;
  t.created_at = *c;
  t.updated_at = *u;
  return t;
}

// Holds a share of the connection, which therefore lives at least as long as the repository. Each
// method runs a single statement and opens no transaction of its own.
class sqliteScheduledTasks final : public ScheduledTaskRepository {
 public:
  explicit sqliteScheduledTasks(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  kit::Result<std::vector<ScheduledTask>> List(const kit::Context& ctx) override {
    // updated_at is text, so this order is the order of the strings FormatTime writes.
    auto rows = conn_->Query(ctx, fmt::format("SELECT {} FROM scheduled_tasks ORDER BY updated_at DESC", kTaskColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list scheduled tasks"));
    std::vector<ScheduledTask> out;
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate scheduled tasks"));
      if (!*next) break;
      auto t = ScanScheduledTask(rows->row());
      // ScanScheduledTask wraps its errors without a log call of its own, so the message is logged
      // here. One unreadable row ends the listing, and the tasks gathered so far are dropped.
      if (!t) {
        kit::LogLine(t.error().message());
        return kit::Fail(t.error());
      }
      out.push_back(std::move(*t));
    }
    return out;
  }

  kit::Result<ScheduledTask> Get(const kit::Context& ctx, std::string_view id) override {
    ScheduledTask task;
    // The row is handed to the callback, which copies it into task; a failed scan is returned as
    // the callback's status, and task is then left as it was.
    auto st = conn_->QueryRow(ctx, fmt::format("SELECT {} FROM scheduled_tasks WHERE id = ?", kTaskColumns), {id},
                              [&](const Row& row) -> kit::Status {
                                auto r = ScanScheduledTask(row);
                                if (!r) return kit::Fail(r.error());
                                task = std::move(*r);
                                return {};
                              });
    if (!st) {
      // Keeps an unknown id apart from a failed query, which goes on to the general error below.
      if (st.error() == ErrNoRows) return kit::Fail(ErrScheduledTaskNotFound);
      return kit::Fail(Logged(st.error(), "get scheduled task {}", id));
    }
    return task;
  }

  kit::Status Create(const kit::Context& ctx, const ScheduledTask& t) override {
    if (auto st = ValidateScheduledTask(t); !st) return st;
    // The values follow kTaskColumns one for one. enabled is stored as 1 or 0, and
    // ScanScheduledTask reads any non-zero number as true.
    auto r = conn_->Exec(
        ctx,
        fmt::format("INSERT INTO scheduled_tasks ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    kTaskColumns),
        {t.id, t.title, t.goal, t.enabled ? 1 : 0, t.schedule_kind, t.schedule_expr, t.timezone, t.model_id,
         t.workspace, FormatOptionalTime(t.last_run_at), t.last_status, t.last_error, t.last_instance_id,
         FormatOptionalTime(t.next_run_at), FormatTime(t.created_at), FormatTime(t.updated_at)});
    if (!r) return kit::Fail(Logged(r.error(), "create scheduled task"));
    return {};
  }

  kit::Status Update(const kit::Context& ctx, const ScheduledTask& t) override {
    if (auto st = ValidateScheduledTask(t); !st) return st;
    // Replaces the whole task except id and created_at, including the outcome of the last run. A
    // caller that edits only the title from an old copy also writes back that copy's last_status
    // and next_run_at, so it should start from the current row. The id is bound last because WHERE
    // comes last.
    auto r = conn_->Exec(ctx,
                         "UPDATE scheduled_tasks SET title = ?, goal = ?, enabled = ?, schedule_kind = ?, "
                         "schedule_expr = ?, timezone = ?, model_id = ?, workspace = ?, last_run_at = ?, "
                         "last_status = ?, last_error = ?, last_instance_id = ?, next_run_at = ?, updated_at = ? "
                         "WHERE id = ?",
                         {t.title, t.goal, t.enabled ? 1 : 0, t.schedule_kind, t.schedule_expr, t.timezone, t.model_id,
                          t.workspace, FormatOptionalTime(t.last_run_at), t.last_status, t.last_error,
                          t.last_instance_id, FormatOptionalTime(t.next_run_at), FormatTime(t.updated_at), t.id});
    if (!r) return kit::Fail(Logged(r.error(), "update scheduled task {}", t.id));
    // No row matched the id; writing values equal to the stored ones still counts as a change in
    // SQLite.
    if (r->changes == 0) return kit::Fail(ErrScheduledTaskNotFound);
    return {};
  }

  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    auto r = conn_->Exec(ctx, "DELETE FROM scheduled_tasks WHERE id = ?", {id});
    if (!r) return kit::Fail(Logged(r.error(), "delete scheduled task {}", id));
    // Removes the task's row alone: the history of its last instance, named by last_instance_id,
    // is not touched.
    if (r->changes == 0) return kit::Fail(ErrScheduledTaskNotFound);
    return {};
  }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace

// The class is in the unnamed namespace, so other files get the repository through this function
// and see just the interface.
std::shared_ptr<ScheduledTaskRepository> NewSQLiteScheduledTasks(std::shared_ptr<Conn> conn) {
  return std::make_shared<sqliteScheduledTasks>(std::move(conn));
}

}  // namespace harness::persist
