// The switchboard and the wrappers: every operation asks the switchboard
// first and reaches the real repository only when no fault is due.
#include "testing/faultstore/faults.h"

namespace testing::faultstore {

// Replaces whatever rule op had, so rules never add up and the last call wins. With n = 2 the
// stored fail count goes 2, 1, 0 as Check uses it. The spent rule then stays in the map and lets
// calls through. A negative n fails every call, because Check counts down positive numbers only.
void Faults::FailNext(const std::string& op, int n, kit::Error err) {
  std::lock_guard lock(mu_);
  rules_.insert_or_assign(op, Rule{0, n, std::move(err)});
}

// The passes are counted from this call on, not from the calls already in calls_. With succeed =
// 2, pass goes 2, 1, 0 over two calls, and the third call and all later ones fail because fail
// stays at -1.
void Faults::FailAfter(const std::string& op, int succeed, kit::Error err) {
  std::lock_guard lock(mu_);
  rules_.insert_or_assign(op, Rule{succeed, -1, std::move(err)});
}

// The same rule as FailAfter with succeed = 0.
void Faults::FailAlways(const std::string& op, kit::Error err) {
  std::lock_guard lock(mu_);
  rules_.insert_or_assign(op, Rule{0, -1, std::move(err)});
}

// Set this before the call to be stopped is made: a call already past the hold test in Check is
// not caught. Holds form a set, so holding the same pair twice still takes one Let to release. The
// key must equal the one the wrapper gives Guard. Only Get and Update of FaultyDouyinDownloads
// give a row's id.
void Faults::Hold(const std::string& op, const std::string& key) {
  std::lock_guard lock(mu_);
  holds_.insert({op, key});
}

void Faults::Let(const std::string& op, const std::string& key) {
  {
    std::lock_guard lock(mu_);
    holds_.erase({op, key});
  }
  // Held calls and WaitHeld share cv_ but wait for different things, so every waiter must be woken
  // to test its own condition; waking just one could pick the wrong thread. The lock is already
  // released, so the woken threads need not queue behind this one.
  cv_.notify_all();
}

// Returns as soon as Check has recorded a waiting call, or false when the timeout runs out first.
// A true result means the call is counted and stopped, but has neither consulted its rule nor
// reached the repository.
bool Faults::WaitHeld(const std::string& op, const std::string& key, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = waiting_.find({op, key});
    return it != waiting_.end() && it->second > 0;
  });
}

// Leaves calls_ alone, so Calls keeps counting across a Clear. waiting_ is left too: each released
// call takes its own entry down when it wakes, and resetting it here would push the count below
// zero.
void Faults::Clear() {
  {
    std::lock_guard lock(mu_);
    rules_.clear();
    holds_.clear();
  }
  cv_.notify_all();
}

int Faults::Calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  // An operation that was never called has no entry and reads as 0.
  return it == calls_.end() ? 0 : it->second;
}

// Works in a fixed order: count the call, wait out a hold, then apply the rule. An empty result
// means the caller may go on to the repository.
std::optional<kit::Error> Faults::Check(std::string_view op, std::string_view key) {
  std::unique_lock lock(mu_);
  // Counted before the wait, so Calls already includes a call that is still held.
  ++calls_[std::string(op)];
  if (Held held{op, key}; holds_.count(held)) {
    ++waiting_[held];
    cv_.notify_all();
    // The wait gives up mu_, so other calls, Let and Clear can run meanwhile. The condition is
    // tested again at each wake, since cv_ is also notified for other rows and for WaitHeld.
    cv_.wait(lock, [&] { return !holds_.count(held); });
    --waiting_[held];
  }
  // Looked up only after the wait, so a rule set or cleared while the call was held applies to it.
  // An iterator taken before the wait could be left dangling by Clear.
  auto it = rules_.find(op);
  if (it == rules_.end()) return std::nullopt;
  // A reference, so that the countdowns below change the stored rule and not a copy.
  Rule& r = it->second;
  if (r.pass > 0) {
    --r.pass;
    return std::nullopt;
  }
  // Zero means the failures are used up. A value of -1 passes both this test and the next, so it
  // is never counted down and fails for good.
  if (r.fail == 0) return std::nullopt;
  if (r.fail > 0) --r.fail;
  // Returned as a copy, because the rule may be replaced or erased once the lock is gone.
  return r.err;
}

namespace {

// Runs call unless a fault of op is due; key names the row it is made for.
template <typename Fn>
auto Guard(Faults& faults, std::string_view op, Fn&& call, std::string_view key = {}) -> decltype(call()) {
  // The return type is that of call itself, so this one line must convert to both kit::Status and
  // kit::Result. Check may block here while the call is held.
  if (auto err = faults.Check(op, key)) return std::unexpected<kit::Error>(*err);
  // Check has released its lock by now, so a slow repository call does not hold up other threads
  // that use the same Faults. The repository's own errors come back unchanged.
  return call();
}

}  // namespace


// The name given to Guard is what a test must pass to Faults, letter for letter; a rule under
// another spelling never fires. Each wrapper object has its own Faults, so a rule for Create here
// leaves the Create of FaultyDouyinDownloads alone.
kit::Status FaultyDouyinAnalyses::Create(const kit::Context& ctx, const app::store::DouyinAnalysis& a) {
  return Guard(faults_, "Create", [&] { return inner_->Create(ctx, a); });
}
kit::Status FaultyDouyinAnalyses::Delete(const kit::Context& ctx, std::string_view id) {
  return Guard(faults_, "Delete", [&] { return inner_->Delete(ctx, id); });
}
kit::Result<app::store::DouyinAnalysis> FaultyDouyinAnalyses::Get(const kit::Context& ctx, std::string_view id) {
  return Guard(faults_, "Get", [&] { return inner_->Get(ctx, id); });
}
kit::Result<app::store::DouyinAnalysis> FaultyDouyinAnalyses::GetBySecUID(const kit::Context& ctx, std::string_view sec_uid) {
  return Guard(faults_, "GetBySecUID", [&] { return inner_->GetBySecUID(ctx, sec_uid); });
}
kit::Result<std::vector<app::store::DouyinAnalysis>> FaultyDouyinAnalyses::List(const kit::Context& ctx) {
  return Guard(faults_, "List", [&] { return inner_->List(ctx); });
}
kit::Status FaultyDouyinAnalyses::Update(const kit::Context& ctx, const app::store::DouyinAnalysis& a) {
  return Guard(faults_, "Update", [&] { return inner_->Update(ctx, a); });
}

kit::Result<int64_t> FaultyCustomerFind::CountLeads(const kit::Context& ctx, const app::store::CustomerFindFilter& filter) {
  // The lambda may capture everything by reference because Guard runs it, if at all, before this
  // method returns.
  return Guard(faults_, "CountLeads", [&] { return inner_->CountLeads(ctx, filter); });
}
kit::Result<int64_t> FaultyCustomerFind::CountTasks(const kit::Context& ctx) {
  return Guard(faults_, "CountTasks", [&] { return inner_->CountTasks(ctx); });
}
kit::Status FaultyCustomerFind::CreateTask(const kit::Context& ctx, const app::store::CustomerFindTask& task) {
  return Guard(faults_, "CreateTask", [&] { return inner_->CreateTask(ctx, task); });
}
kit::Status FaultyCustomerFind::DeleteTask(const kit::Context& ctx, std::string_view id) {
  return Guard(faults_, "DeleteTask", [&] { return inner_->DeleteTask(ctx, id); });
}
kit::Result<app::store::CustomerFindTask> FaultyCustomerFind::GetTask(const kit::Context& ctx, std::string_view id) {
  return Guard(faults_, "GetTask", [&] { return inner_->GetTask(ctx, id); });
}
// An injected fault comes back as an error, not as a false value; true and false come only from
// the wrapped repository.
kit::Result<bool> FaultyCustomerFind::InsertLead(const kit::Context& ctx, const app::store::CustomerFindLead& lead) {
  return Guard(faults_, "InsertLead", [&] { return inner_->InsertLead(ctx, lead); });
}
kit::Result<app::store::CustomerFindTask> FaultyCustomerFind::LatestTask(const kit::Context& ctx) {
  return Guard(faults_, "LatestTask", [&] { return inner_->LatestTask(ctx); });
}
kit::Result<std::vector<app::store::CustomerFindLead>> FaultyCustomerFind::ListLeads(const kit::Context& ctx, const app::store::CustomerFindFilter& filter) {
  return Guard(faults_, "ListLeads", [&] { return inner_->ListLeads(ctx, filter); });
}
kit::Result<std::vector<app::store::CustomerFindTask>> FaultyCustomerFind::ListTasks(const kit::Context& ctx, int64_t limit, int64_t offset) {
  return Guard(faults_, "ListTasks", [&] { return inner_->ListTasks(ctx, limit, offset); });
}
kit::Result<std::vector<app::store::CustomerFindTask>> FaultyCustomerFind::ListTasksWithStatus(
    const kit::Context& ctx, const std::vector<std::string>& statuses) {
  return Guard(faults_, "ListTasksWithStatus", [&] { return inner_->ListTasksWithStatus(ctx, statuses); });
}
kit::Status FaultyCustomerFind::SaveTask(const kit::Context& ctx, const app::store::CustomerFindTask& task) {
  return Guard(faults_, "SaveTask", [&] { return inner_->SaveTask(ctx, task); });
}

kit::Status FaultyDouyinDownloads::Create(const kit::Context& ctx, const app::store::DouyinDownload& d) {
  return Guard(faults_, "Create", [&] { return inner_->Create(ctx, d); });
}
kit::Status FaultyDouyinDownloads::CreateHistory(const kit::Context& ctx, const app::store::DouyinDownloadHistory& h) {
  return Guard(faults_, "CreateHistory", [&] { return inner_->CreateHistory(ctx, h); });
}
kit::Status FaultyDouyinDownloads::Delete(const kit::Context& ctx, std::string_view id) {
  return Guard(faults_, "Delete", [&] { return inner_->Delete(ctx, id); });
}
kit::Status FaultyDouyinDownloads::DeleteHistory(const kit::Context& ctx, std::string_view id) {
  return Guard(faults_, "DeleteHistory", [&] { return inner_->DeleteHistory(ctx, id); });
}
kit::Result<app::store::DouyinDownload> FaultyDouyinDownloads::Get(const kit::Context& ctx, std::string_view id) {
  // The id is passed as the key, so a test can hold the read of one row while reads of other rows
  // go on.
  return Guard(faults_, "Get", [&] { return inner_->Get(ctx, id); }, id);
}
kit::Result<app::store::DouyinCopy> FaultyDouyinDownloads::GetCopy(const kit::Context& ctx, std::string_view aweme_id) {
  return Guard(faults_, "GetCopy", [&] { return inner_->GetCopy(ctx, aweme_id); });
}
kit::Result<app::store::DouyinDownloadHistory> FaultyDouyinDownloads::GetHistory(const kit::Context& ctx, std::string_view id) {
  return Guard(faults_, "GetHistory", [&] { return inner_->GetHistory(ctx, id); });
}
kit::Result<std::vector<app::store::DouyinDownload>> FaultyDouyinDownloads::List(const kit::Context& ctx) {
  return Guard(faults_, "List", [&] { return inner_->List(ctx); });
}
kit::Result<std::vector<app::store::DouyinCopy>> FaultyDouyinDownloads::ListCopies(const kit::Context& ctx) {
  return Guard(faults_, "ListCopies", [&] { return inner_->ListCopies(ctx); });
}
kit::Result<std::vector<app::store::DouyinDownloadHistory>> FaultyDouyinDownloads::ListHistoryRecent(const kit::Context& ctx, int64_t limit) {
  return Guard(faults_, "ListHistoryRecent", [&] { return inner_->ListHistoryRecent(ctx, limit); });
}
kit::Result<std::vector<app::store::DouyinDownload>> FaultyDouyinDownloads::NextPending(
    const kit::Context& ctx, int64_t limit, const std::vector<std::string>& skip) {
  return Guard(faults_, "NextPending", [&] { return inner_->NextPending(ctx, limit, skip); });
}
kit::Result<int64_t> FaultyDouyinDownloads::NextSortOrder(const kit::Context& ctx) {
  return Guard(faults_, "NextSortOrder", [&] { return inner_->NextSortOrder(ctx); });
}
kit::Status FaultyDouyinDownloads::SaveSettings(const kit::Context& ctx, const app::store::DouyinDownloadSettings& s) {
  return Guard(faults_, "SaveSettings", [&] { return inner_->SaveSettings(ctx, s); });
}
kit::Result<app::store::DouyinDownloadSettings> FaultyDouyinDownloads::Settings(const kit::Context& ctx) {
  return Guard(faults_, "Settings", [&] { return inner_->Settings(ctx); });
}
kit::Status FaultyDouyinDownloads::Update(const kit::Context& ctx, const app::store::DouyinDownload& d) {
  // Keyed by the row's ID like Get. Holding Update for one row stops a caller after its read and
  // before its write, which lets a test change the row in between.
  return Guard(faults_, "Update", [&] { return inner_->Update(ctx, d); }, d.ID);
}
kit::Status FaultyDouyinDownloads::UpsertCopy(const kit::Context& ctx, const app::store::DouyinCopy& c) {
  return Guard(faults_, "UpsertCopy", [&] { return inner_->UpsertCopy(ctx, c); });
}

// key goes to the wrapped repository only; Check gets its default key, so a hold placed under a
// cache key does not match this call.
kit::Result<app::store::DouyinHotCache> FaultyDouyinHotCache::Get(const kit::Context& ctx, std::string_view key) {
  return Guard(faults_, "Get", [&] { return inner_->Get(ctx, key); });
}
kit::Status FaultyDouyinHotCache::Upsert(const kit::Context& ctx, const app::store::DouyinHotCache& c) {
  return Guard(faults_, "Upsert", [&] { return inner_->Upsert(ctx, c); });
}

}  // namespace testing::faultstore
