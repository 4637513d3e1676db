#include "harness/history/service.h"

#include <openssl/sha.h>

#include <ctime>
#include <unordered_map>

#include "harness/history/convert.h"
#include "harness/persist/errors.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/text.h"

namespace harness::history {

namespace {

// The id a stored message without one is recorded under: derived from the
// instance and the message's place in its conversation (which only grows),
// so that every later Sync finds the record it already wrote instead of
// adding the message again under a fresh id.
std::string BackfillMessageID(std::string_view instance_id, size_t index) {
  std::string key = fmt::format("history-backfill:{}:{}", instance_id, index);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return kit::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

// Midnight at the start of now's day in the machine's local time zone.
kit::Time LocalMidnight(const kit::Time& now) {
  std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t midnight = std::mktime(&tm);
  auto instant = kit::Time::Nanos(std::chrono::seconds(midnight));
  return kit::Time::FromInstant(instant, kit::LocalOffsetAt(instant));
}

}  // namespace

kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<persist::HistoryRepository> repo,
                                                   std::shared_ptr<persist::SessionCategoryRepository> categories,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("history repository is required");
  if (!categories) return kit::Fail("session category repository is required");
  return std::make_shared<Service>(std::move(repo), std::move(categories), std::move(clock));
}

// ---- progress cache

bool Service::ProgressKnown(const std::string& instance_id, const std::string& text) {
  kit::MutexLock lk(progress_mu_);
  auto it = last_progress_.find(instance_id);
  return it != last_progress_.end() && it->second == text;
}

void Service::NoteProgress(const std::string& instance_id, const std::string& text) {
  kit::MutexLock lk(progress_mu_);
  last_progress_[instance_id] = text;
}

void Service::ForgetProgress(const std::string& instance_id) {
  kit::MutexLock lk(progress_mu_);
  last_progress_.erase(instance_id);
}

// ---- instances

kit::Status Service::Sync(const std::shared_ptr<core::Session>& s) {
  if (!s) return kit::Fail("session is required");
  auto snap = snapshotHistory(*s);
  if (!snap) return kit::Fail(snap.error());
  kit::MutexLock lk(mu_);
  return WriteLocked(kit::Context::Background(), snap->messages, snap->row);
}

kit::Status Service::WriteLocked(const kit::Context& ctx, const std::vector<core::Message>& msgs,
                                 const persist::HistorySession& row) {
  if (auto st = repo_->UpsertSession(ctx, row); !st) {
    ForgetProgress(row.instance_id);
    return st;
  }
  NoteProgress(row.instance_id, row.progress);

  // Records are written once (the store keeps the first record of an id), so
  // only new messages add records. They go in one transaction; a message
  // that cannot be recorded ends the list, and the records before it are
  // still written.
  std::vector<persist::HistoryRecord> records;
  records.reserve(msgs.size());
  kit::Status built;
  for (size_t i = 0; i < msgs.size(); ++i) {
    core::Message m = msgs[i];
    if (m.ID.empty()) {
      m.ID = BackfillMessageID(row.instance_id, i);
      kit::Log("history backfill missing message id for session {}", row.instance_id);
    }
    if (m.Time.IsZero()) {
      if (row.created_at.IsZero()) {
        built = kit::Failf("history session {} created_at is required", row.instance_id);
        break;
      }
      m.Time = row.created_at;
      kit::Log("history backfill missing message time for session {} message {}", row.instance_id, m.ID);
    }
    auto rec = recordFromMessage(row.instance_id, m);
    if (!rec) {
      built = kit::Fail(rec.error());
      break;
    }
    records.push_back(std::move(*rec));
    if (m.Role == core::kMessageTool && m.ToolCall) {
      if (m.ToolCall->CallID.empty()) {
        kit::Log("history skip tool record without call id session={} message={}", row.instance_id, m.ID);
        continue;
      }
      auto tool = recordFromToolMessage(row.instance_id, m);
      if (!tool) {
        built = kit::Fail(tool.error());
        break;
      }
      records.push_back(std::move(*tool));
    }
  }
  if (auto st = repo_->InsertRecords(ctx, records); !st) return st;
  return built;
}

namespace {

// Reads the stored messages of one instance when its conversation is first
// used. It calls the repository without the service lock: it runs under the
// instance's lock, which is never held while that lock is taken, and the
// repository serialises its own calls. A failed read is logged and leaves
// the conversation empty.
core::MessageList::Reader StoredMessages(std::shared_ptr<persist::HistoryRepository> repo, std::string instance_id) {
  return [repo = std::move(repo), id = std::move(instance_id)]() {
    core::List<core::Message> out = core::List<core::Message>::Empty();
    auto records = repo->ListMessageRecords(kit::Context::Background(), id);
    if (!records) {
      kit::Log("history read messages of session {}: {}", id, records.error().message());
      return out;
    }
    out.reserve(records->size());
    for (auto& r : *records) out.push_back(messageFrom(std::move(r)));
    return out;
  };
}

}  // namespace

// The rows only: each instance's messages are read from the store when its
// conversation is first used (in time order, by instant then id), so a start
// holds no conversation that nobody opens.
kit::Result<std::vector<std::shared_ptr<core::Session>>> Service::LoadAll() {
  const kit::Context ctx = kit::Context::Background();
  kit::MutexLock lk(mu_);
  auto rows = repo_->ListAllSessionRows(ctx);
  if (!rows) return kit::Fail(rows.error());
  std::vector<std::shared_ptr<core::Session>> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto s = sessionFrom(core::List<core::Message>(), row);
    if (!s) return kit::Fail(s.error());
    {
      kit::ScopedLock slk(**s);
      (*s)->Messages.Defer(StoredMessages(repo_, row.instance_id));
    }
    out.push_back(std::move(*s));
    NoteProgress(row.instance_id, row.progress);
  }
  return out;
}

kit::Status Service::MarkStatusLocked(const kit::Context& ctx, const std::string& instance_id,
                                      const std::string& status) {
  auto row = repo_->GetSession(ctx, instance_id);
  if (!row) {
    // An instance that is not stored yet is written by its first Sync.
    if (kit::Is(row.error(), persist::ErrHistorySessionNotFound)) return {};
    return kit::Fail(row.error());
  }
  if (row->status == status) return {};
  row->status = status;
  if (row->agent_role.empty()) row->agent_role = row->parent_id.empty() ? core::kRoleMain : core::kRoleSub;
  if (auto st = repo_->UpsertSession(ctx, *row); !st) {
    ForgetProgress(instance_id);
    return st;
  }
  NoteProgress(instance_id, row->progress);
  return {};
}

kit::Status Service::Record(const kit::Context& ctx, const core::Event& ev) {
  if (ev.InstanceID.empty()) return kit::Fail("history event instance id is required");
  auto rec = recordFromEvent(ev, clock_->Now());
  if (!rec) return kit::Fail(rec.error());
  auto [progress, changes] = core::LiveProgress(ev);
  const bool mark_running = ev.Type == core::kEventInstanceStatus && ev.Status == core::kStatusRunning;
  if (!rec->has_value() && !mark_running && (!changes || ProgressKnown(ev.InstanceID, progress))) return {};

  kit::MutexLock lk(mu_);
  if (changes && !ProgressKnown(ev.InstanceID, progress)) {
    if (auto st = repo_->UpdateProgress(ctx, ev.InstanceID, progress); !st) {
      ForgetProgress(ev.InstanceID);
      return st;
    }
    NoteProgress(ev.InstanceID, progress);
  }
  if (rec->has_value()) {
    if (auto st = repo_->InsertRecord(ctx, **rec); !st) return st;
  }
  if (mark_running) return MarkStatusLocked(ctx, ev.InstanceID, ev.Status);
  return {};
}

// ---- queries

kit::Result<persist::HistoryListResult> Service::List(const kit::Context& ctx, const persist::HistoryListQuery& q) {
  kit::MutexLock lk(mu_);
  return repo_->QuerySessions(ctx, q);
}

kit::Result<SessionRecords> Service::Get(const kit::Context& ctx, std::string_view instance_id) {
  kit::MutexLock lk(mu_);
  auto row = repo_->GetSession(ctx, instance_id);
  if (!row) return kit::Fail(row.error());
  auto records = repo_->ListRecordsBrief(ctx, instance_id);
  if (!records) return kit::Fail(records.error());
  return SessionRecords{std::move(*row), std::move(*records)};
}

kit::Result<std::string> Service::GetRequest(const kit::Context& ctx, std::string_view instance_id,
                                             std::string_view record_id) {
  kit::MutexLock lk(mu_);
  auto row = repo_->GetSession(ctx, instance_id);
  if (!row) return kit::Fail(row.error());
  return repo_->GetRecordRequest(ctx, instance_id, record_id);
}

kit::Status Service::Delete(const kit::Context& ctx, const std::vector<std::string>& ids) {
  kit::MutexLock lk(mu_);
  auto st = repo_->DeleteSessions(ctx, ids);
  // The deletion takes sub-instances whose ids are not known here.
  kit::MutexLock plk(progress_mu_);
  last_progress_.clear();
  return st;
}

kit::Result<persist::HistorySession> Service::Rename(const kit::Context& ctx, std::string_view instance_id,
                                                     std::string_view title) {
  std::string_view t = kit::TrimSpace(title);
  if (instance_id.empty()) return kit::Fail("instance id is required");
  if (t.empty()) return kit::Fail("title is required");
  kit::MutexLock lk(mu_);
  auto row = repo_->GetSession(ctx, instance_id);
  if (!row) return kit::Fail(row.error());
  row->title = std::string(t);
  row->updated_at = clock_->Now();
  if (auto st = repo_->UpsertSession(ctx, *row); !st) {
    ForgetProgress(row->instance_id);
    return kit::Fail(st.error());
  }
  NoteProgress(row->instance_id, row->progress);
  return std::move(*row);
}

kit::Result<persist::HistoryTokenUsage> Service::TokenUsage(const kit::Context& ctx) {
  kit::MutexLock lk(mu_);
  return repo_->TokenUsage(ctx, LocalMidnight(clock_->Now()));
}

kit::Result<persist::HistoryInstanceTokenUsage> Service::SessionTokenUsage(const kit::Context& ctx,
                                                                           std::string_view instance_id) {
  if (instance_id.empty()) return kit::Fail("instance id is required");
  kit::MutexLock lk(mu_);
  return repo_->TokenUsageForInstance(ctx, instance_id);
}

}  // namespace harness::history
