// App calls: one model call of an application feature, stored as an
// instance of role "app" that opens "running" and closes "completed" or
// "failed" with the answer, a step record and a status record.
#include "harness/history/convert.h"
#include "harness/history/service.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/text.h"

namespace harness::history {

// Builds a running session in memory and stores it through Sync, returning the new instance id
// that EndApp takes later. The text arguments are trimmed first; all but model_id must then be
// non-empty, and a refusal comes before anything is stored.
kit::Result<std::string> Service::BeginApp(const kit::Context& ctx, std::string_view title, std::string_view task,
                                           std::string_view model_id, std::string_view model,
                                           std::string_view workspace, std::string_view user_text) {
  title = kit::TrimSpace(title);
  task = kit::TrimSpace(task);
  model_id = kit::TrimSpace(model_id);
  model = kit::TrimSpace(model);
  workspace = kit::TrimSpace(workspace);
  user_text = kit::TrimSpace(user_text);
  if (title.empty()) return kit::Fail("app session title is required");
  if (task.empty()) return kit::Fail("app session task is required");
  if (model.empty()) return kit::Fail("app session model is required");
  if (workspace.empty()) return kit::Fail("app session workspace is required");
  if (user_text.empty()) return kit::Fail("app session user text is required");

  auto s = std::make_shared<core::Session>();
  s->ID = core::NewID();
  std::string message_id = core::NewID();
  // One clock reading stamps the message, the creation and update times and the start of the run,
  // so they agree exactly.
  kit::Time now = clock_->Now();
  s->Create();
  s->Role = core::kRoleApp;
  core::Message m;
  m.ID = std::move(message_id);
  m.Role = core::kMessageUser;
  m.Content = std::string(user_text);
  m.Time = now;
  {
    kit::ScopedLock slk(*s);
    s->Title = std::string(title);
    s->Label = std::string(task);
    s->Model = std::string(model);
    s->ModelID = std::string(model_id);
    s->Workspace = std::string(workspace);
    s->CreatedAt = now;
    s->UpdatedAt = now;
    s->Messages.push_back(std::move(m));
    s->BeginRun(now);
  }

  // The write does not depend on the caller's context: a call that is
  // abandoned still leaves its instance behind to be closed or failed.
  if (auto st = Sync(s); !st) {
    kit::Error err = kit::Wrap(st.error(), "begin app session");
    kit::LogLine(err.message());
    return kit::Fail(err);
  }
  return s->ID;
}

// Closes an instance opened by BeginApp. The arguments are checked before the lock; then the
// stored session is rebuilt, closed and written back, followed by a step record and a status
// record. A failure returns at once, so the later writes are not tried.
kit::Status Service::EndApp(const kit::Context& ctx, std::string_view instance_id, const AppCallEnd& end) {
  if (instance_id.empty()) return kit::Fail("instance id is required");
  if (kit::TrimSpace(end.RequestJSON).empty()) return kit::Fail("app call request json is required");
  std::string_view err_text = kit::TrimSpace(end.ErrText);
  if (end.Failed && err_text.empty()) return kit::Fail("failed app call requires error text");

  // Held from the read of the row to the last insert, so no other method that takes mu_ can change
  // the instance in between.
  kit::MutexLock lk(mu_);
  auto row = repo_->GetSession(ctx, instance_id);
  if (!row) return kit::Fail(row.error());
  auto records = repo_->ListRecords(ctx, instance_id);
  if (!records) return kit::Fail(records.error());
  auto rebuilt = sessionFrom(*records, *row);
  if (!rebuilt) return kit::Fail(rebuilt.error());
  std::shared_ptr<core::Session> s = std::move(*rebuilt);

  const kit::Time now = clock_->Now();
  const std::string status = end.Failed ? core::kStatusFailed : core::kStatusCompleted;
  std::string model;
  {
    kit::ScopedLock slk(*s);
    // Fail and Complete return an empty value when the session does not take the change; closed is
    // then false and the status is set through Restore instead.
    const bool closed = end.Failed ? s->Fail(std::string(err_text)).has_value() : s->Complete(now).has_value();
    // The call's own outcome holds whatever the row says by now: a load of
    // the stored instances at start may have marked it failed meanwhile.
    if (!closed) s->Restore(status);
    s->UpdatedAt = now;
    // An app call counts as one step, the same number the step record below carries.
    s->Step = 1;
    std::string_view output = kit::TrimSpace(end.Output);
    // A blank answer adds no assistant message; a failed call that still gave output keeps it.
    if (!output.empty()) {
      core::Message m;
      m.ID = core::NewID();
      m.Role = core::kMessageAssistant;
      m.Content = std::string(output);
      m.Time = now;
      s->Messages.push_back(std::move(m));
    }
    // Copied while the session is locked, for the step record built after the lock is released.
    model = s->Model;
  }
  auto snap = snapshotHistory(*s);
  if (!snap) return kit::Fail(snap.error());
  if (auto st = WriteLocked(ctx, snap->messages, snap->row); !st) return st;

  core::Event step;
  step.Type = core::kEventLoopStep;
  step.InstanceID = std::string(instance_id);
  step.Step = 1;
  step.Usage = end.Usage;
  step.Model = model;
  step.DurationMs = end.DurationMs;
  std::string_view stop = kit::TrimSpace(end.StopReason);
  // The caller's stop reason wins. When it is blank, a failed call gets "error" and a successful
  // one "end_turn".
  step.StopReason = !stop.empty() ? std::string(stop) : (end.Failed ? "error" : "end_turn");
  step.RequestJSON = end.RequestJSON;
  step.Time = now;
  auto step_record = recordFromEvent(step, now);
  if (!step_record) return kit::Fail(step_record.error());
  // The conversion can succeed and still yield no record. An app call needs both of its records,
  // so that counts as an error here.
  if (!step_record->has_value()) return kit::Fail("app call step record was skipped");
  if (auto st = repo_->InsertRecord(ctx, **step_record); !st) return st;

  core::Event done;
  done.Type = core::kEventInstanceCompleted;
  done.InstanceID = std::string(instance_id);
  done.Status = status;
  if (end.Failed) done.Error = std::string(err_text);
  done.Time = now;
  auto status_record = recordFromEvent(done, now);
  if (!status_record) return kit::Fail(status_record.error());
  if (!status_record->has_value()) return kit::Fail("app call status record was skipped");
  return repo_->InsertRecord(ctx, **status_record);
}

}  // namespace harness::history
