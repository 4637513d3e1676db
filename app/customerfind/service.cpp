// The service: construction, the task record of a start request, and the
// lifecycle of a task (start or resume, pause, reset, delete) with the one
// run it owns.
#include "app/customerfind/service.h"

#include <fmt/format.h>

#include "app/customerfind/messages.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"

namespace app::customerfind {

// Turns start requests into stored task records and moves each record between "planning",
// "running", "paused" and "done" around one background run. Start checks and saves the record
// under mu_, then submits the run; the run works without that lock and takes it again at the end
// to clear the shared run state and store the final status. run_id_ is the busy mark that the
// control operations test, while pause_, cancel_ and stopping_ carry their wishes to the run.
// Construction repairs leftover records first, and Shutdown has to let the run finish its last
// save.
const kit::Error ErrPaused("paused");

namespace {

constexpr std::string_view kPlatforms[] = {"douyin", "xiaohongshu"};

// Names are trimmed and then matched exactly, so " douyin " passes and "Douyin" is refused. One
// unknown name, a blank one included, fails the whole list. The first occurrence fixes the order:
// {" douyin ", "douyin", "xiaohongshu"} gives two entries.
kit::Result<std::vector<std::string>> normalizePlatforms(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& raw : names) {
    std::string_view name = kit::TrimSpace(raw);
    bool known = false;
    for (auto p : kPlatforms) known = known || name == p;
    if (!known) return kit::Failf(kit::ErrorKind::kInvalid, "未知平台: {}", name);
    bool repeated = false;
    for (const auto& o : out) repeated = repeated || o == name;
    if (!repeated) out.emplace_back(name);
  }
  if (out.empty()) return kit::Fail(kit::Error::Invalid("至少选择一个平台"));
  return out;
}

// Splits every entry at newlines and drops blank lines, but keeps duplicates in their order.
std::vector<std::string> normalizeLinks(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    size_t start = 0;
    // start may equal the size, which is still a valid substr position and gives a blank piece.
    // For "a\nb\n" start goes 0, 2, 4, 5: two links, one dropped blank, then the end.
    while (start <= entry.size()) {
      size_t end = entry.find('\n', start);
      if (end == std::string::npos) end = entry.size();
      std::string_view piece = kit::TrimSpace(std::string_view(entry).substr(start, end - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = end + 1;
    }
  }
  return out;
}

// Exceptions from building or dumping the JSON become an error here, so newTask fails before it
// has stored anything.
kit::Result<std::string> encodeStrings(const std::vector<std::string>& list, std::string_view what) {
  try {
    kit::JSON j = kit::JSON::array();
    for (const auto& s : list) j.push_back(s);
    return kit::Dump(j);
  } catch (const std::exception& e) {
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "encode {}", what));
  }
}

}  // namespace

kit::Result<CollectLimits> NormalizeCollectLimits(int64_t works, int64_t comments, int64_t min_comments) {
  // A minimum of 0 has two meanings: not set when all three are 0, a literal 0 otherwise. So (0,
  // 0, 0) gives 100, 500, 3, while (10, 0, 0) gives 10, 500, 0.
  const bool all_zero = works == 0 && comments == 0 && min_comments == 0;
  CollectLimits l{works, comments, min_comments};
  if (l.works <= 0) l.works = 100;
  if (l.works > 500) return kit::Failf(kit::ErrorKind::kInvalid, "每词作品数须在 {}～{} 之间", 1, 500);
  if (l.comments <= 0) l.comments = 500;
  if (l.comments > 2000) return kit::Failf(kit::ErrorKind::kInvalid, "每作品评论数须在 {}～{} 之间", 1, 2000);
  if (all_zero || l.min_comments < 0) l.min_comments = 3;
  if (l.min_comments > 100) return kit::Failf(kit::ErrorKind::kInvalid, "作品最少评论数须在 {}～{} 之间", 0, 100);
  return l;
}

std::string KeywordSeed(std::string_view customer_demand, std::string_view keyword) {
  std::string_view demand = kit::TrimSpace(customer_demand);
  if (!demand.empty()) return std::string(demand);
  return std::string(kit::TrimSpace(keyword));
}

kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<CustomerFindRepository> repo,
                                                   std::shared_ptr<Gateway> api,
                                                   std::shared_ptr<KeywordPlanner> planner,
                                                   std::shared_ptr<CommentInsight> insight,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("customer find repository is required");
  if (!api) return kit::Fail("platform caller is required");
  if (!planner) return kit::Fail("keyword planner is required");
  if (!insight) return kit::Fail("comment insight is required");
  // The constructor is private, which rules out make_shared; the object must still be held by a
  // shared_ptr before launchLocked calls shared_from_this.
  std::shared_ptr<Service> s(new Service());
  s->repo_ = std::move(repo);
  s->api_ = std::move(api);
  s->planner_ = std::move(planner);
  s->insight_ = std::move(insight);
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  // Needs repo_ and clock_ in place, and runs before the caller can start anything, so no live run
  // can be mistaken for a leftover one.
  s->recoverInterrupted();
  return s;
}

void Service::recoverInterrupted() {
  // No run exists yet: a task that still says "planning" or "running" was
  // left so by a process that ended mid-run. It becomes "paused", keeping
  // its phrases, cursor and leads, so that Start resumes it.
  auto bg = kit::Context::Background();
  auto tasks = repo_->ListTasksWithStatus(bg, {"planning", "running"});
  if (!tasks) {
    // Failures here are only logged and construction still succeeds. A task that could not be
    // saved keeps its old status, and Start will not resume it because it is not "paused".
    kit::Log("customer find recover: {}", tasks.error());
    return;
  }
  for (auto& t : *tasks) {
    t.Status = "paused";
    t.UpdatedAt = nowUTC();
    if (auto st = repo_->SaveTask(bg, t); !st) kit::Log("customer find recover {}: {}", t.ID, st.error());
  }
}

Service::~Service() { Shutdown(); }

void Service::Shutdown() {
  kit::CancelFunc cancel;
  {
    kit::MutexLock lock(mu_);
    // Set before the cancel, so that Start refuses new runs from here on.
    stopping_ = true;
    cancel = cancel_;
  }
  // Cancelling and waiting happen outside mu_, because the run takes mu_ to store its final
  // status; waiting with the lock held would deadlock.
  if (cancel) cancel();
  runs_.Shutdown();
}

bool Service::Running() {
  kit::MutexLock lock(mu_);
  // The run clears run_id_ and saves its final record under one hold of mu_, so a caller that sees
  // false here also finds that save already attempted.
  return !run_id_.empty();
}

// Checks everything before the single CreateTask call, so a refused request leaves no record. The
// first failing check decides the message.
kit::Result<CustomerFindTask> Service::newTask(const kit::Context& ctx, const StartInput& in) {
  auto platforms = normalizePlatforms(in.Platforms);
  if (!platforms) return kit::Fail(platforms.error());
  std::string seed = KeywordSeed(in.CustomerDemand, in.Keyword);
  std::vector<std::string> links = normalizeLinks(in.Links);
  // Either source of work is enough: a demand or keyword, or at least one link. Links win when
  // both are given, since they set the mode to "link".
  if (seed.empty() && links.empty()) return kit::Fail(kit::Error::Invalid("请填写客户需求或作品链接"));
  if (in.TargetCount <= 0) return kit::Fail(kit::Error::Invalid("目标数量必须大于 0"));
  auto limits = NormalizeCollectLimits(in.MaxWorksPerKeyword, in.MaxCommentsPerWork, in.MinWorkCommentCount);
  if (!limits) return kit::Fail(limits.error());
  auto links_json = encodeStrings(links, "links");
  if (!links_json) return kit::Fail(links_json.error());
  auto platforms_json = encodeStrings(*platforms, "platforms");
  if (!platforms_json) return kit::Fail(platforms_json.error());

  CustomerFindTask t;
  t.ID = kit::NewID();
  t.Mode = links.empty() ? "keyword" : "link";
  // Holds the seed and not the raw demand: a request with only the keyword " 留学 " is stored with
  // the demand "留学", and Keyword stays empty.
  t.CustomerDemand = seed;
  t.LinksJSON = *links_json;
  t.Platforms = *platforms_json;
  t.TargetCount = in.TargetCount;
  t.TargetRegion = std::string(kit::TrimSpace(in.TargetRegion));
  t.DemandInsight = in.DemandInsight;
  t.KeywordExpand = true;
  t.MaxWorksPerKeyword = limits->works;
  t.MaxCommentsPerWork = limits->comments;
  t.MinWorkCommentCount = limits->min_comments;
  t.Status = "planning";
  t.Keywords = "[]";
  t.CursorJSON = std::string(kEmptyCursor);
  t.CreatedAt = nowUTC();
  t.UpdatedAt = t.CreatedAt;
  if (auto st = repo_->CreateTask(ctx, t); !st) return kit::Fail(st.error());
  return t;
}

kit::Result<CustomerFindTask> Service::Start(const kit::Context& ctx, const StartInput& in) {
  // Held until the run is launched, so two simultaneous calls cannot both find run_id_ empty.
  kit::MutexLock lock(mu_);
  if (!run_id_.empty()) return kit::Fail(kit::Error::Conflict("任务进行中"));
  if (stopping_) return kit::Fail(kit::Error::Unavailable("customer find is stopping"));
  std::string id(kit::TrimSpace(in.TaskID));
  if (!id.empty()) {
    auto task = repo_->GetTask(ctx, id);
    if (!task) return kit::Fail(task.error());
    // Only "paused" can be resumed. A finished task, even one that ended with an error, is
    // refused.
    if (task->Status != "paused") return kit::Fail(kit::Error::Conflict("任务无法继续"));
    return resumeLocked(ctx, std::move(*task));
  }
  auto task = newTask(ctx, in);
  if (!task) return kit::Fail(task.error());
  if (auto st = launchLocked(task->ID); !st) return kit::Fail(st.error());
  return task;
}

// Continues with the settings stored in the task; the other fields of the request are not looked
// at.
kit::Result<CustomerFindTask> Service::resumeLocked(const kit::Context& ctx, CustomerFindTask task) {
  task.Status = "running";
  task.Error.clear();
  task.UpdatedAt = nowUTC();
  // Saved before the launch, so a failed save starts no run and the stored task stays "paused".
  if (auto st = repo_->SaveTask(ctx, task); !st) return kit::Fail(st.error());
  if (auto st = launchLocked(task.ID); !st) return kit::Fail(st.error());
  return task;
}

kit::Status Service::launchLocked(const std::string& id) {
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  cancel_ = cancel;
  // The run may begin on its own thread before Submit returns, so its state is set up first.
  pause_ = false;
  run_id_ = id;
  // The lambda holds a shared_ptr to the service, which keeps it alive until the run has returned,
  // and its own copy of the id.
  bool started = runs_.Submit([self = shared_from_this(), ctx = ctx, id] { self->run(ctx, id); });
  if (!started) {
    // run() will never be called to clear this state, so it is undone here; a leftover run_id_
    // would make every later Start answer with a conflict.
    cancel();
    cancel_ = nullptr;
    run_id_.clear();
    return kit::Fail(kit::Error::Unavailable("customer find is stopping"));
  }
  return {};
}

void Service::run(const kit::Context& ctx, const std::string& id) {
  // Drops the task's cached hint on every way out. It is declared before the lock and therefore
  // destroyed after it, so the hint is forgotten with mu_ already released.
  struct forget {
    Service* s;
    const std::string& id;
    ~forget() { s->forgetInsightHint(id); }
  } forget_hint{this, id};

  // Runs without mu_, otherwise Pause and Shutdown could not get through while the work goes on.
  kit::Status result = execute(ctx, id);

  kit::MutexLock lock(mu_);
  run_id_.clear();
  pause_ = false;
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  const bool shut_down = stopping_ && ctx.Done();
  // The run's own context is cancelled by now, and the last read and save must still go through.
  auto bg = kit::Context::Background();
  // Read afresh, so that what was stored during the run is not overwritten by an old copy.
  auto task = repo_->GetTask(bg, id);
  if (!task) {
    kit::Log("customer find finish {}: {}", id, task.error());
    return;
  }
  if (shut_down || (!result && result.error() == ErrPaused)) {
    // A run that the shutdown cut short is paused like one that a person
    // paused: its cursor stands where the last step left it.
    task->Status = "paused";
    task->Error.clear();
  } else if (result) {
    task->Status = "done";
    task->Error.clear();
  } else {
    // A failed run also ends as "done"; a non-empty Error tells it apart. The record gets the
    // public message, the log the full error.
    task->Status = "done";
    task->Error = PublicMessage(result.error());
    kit::Log("customer find {}: {}", id, result.error());
  }
  task->UpdatedAt = nowUTC();
  if (auto st = repo_->SaveTask(bg, *task); !st) kit::Log("customer find save finish {}: {}", id, st.error());
}

kit::Result<CustomerFindTask> Service::Pause(const kit::Context& ctx) {
  kit::MutexLock lock(mu_);
  if (!run_id_.empty()) {
    // Only raises the flag. The record returned still shows "planning" or "running", and "paused"
    // is stored when the run ends.
    pause_ = true;
    return repo_->GetTask(ctx, run_id_);
  }
  return repo_->LatestTask(ctx);
}

kit::Status Service::Reset(const kit::Context& ctx, std::string_view id_arg) {
  kit::MutexLock lock(mu_);
  // Refuses during any run, even when the id names a different task.
  if (!run_id_.empty()) return kit::Fail(kit::Error::Conflict("任务进行中，无法重置"));
  std::string_view id = kit::TrimSpace(id_arg);
  auto task = id.empty() ? repo_->LatestTask(ctx) : repo_->GetTask(ctx, id);
  if (!task) {
    // A task that does not exist counts as success, as does one that is not paused; neither case
    // writes anything.
    if (task.error() == store::ErrCustomerFindTaskNotFound) return {};
    return kit::Fail(task.error());
  }
  if (task->Status != "paused") return {};
  task->Status = "done";
  task->UpdatedAt = nowUTC();
  return repo_->SaveTask(ctx, *task);
}

kit::Status Service::DeleteTask(const kit::Context& ctx, std::string_view id_arg) {
  // Trimmed before the comparison below, or a padded id of the running task would slip past it. An
  // empty id must be refused first, as it would equal run_id_ of an idle service.
  std::string id(kit::TrimSpace(id_arg));
  if (id.empty()) return kit::Fail(kit::Error::Invalid("任务 id 无效"));
  // Held over the delete, so the task cannot be resumed between the check and its removal. Other
  // tasks may be deleted while a run is going.
  kit::MutexLock lock(mu_);
  if (id == run_id_) return kit::Fail(kit::Error::Conflict("任务进行中，无法删除"));
  return repo_->DeleteTask(ctx, id);
}

// This and the reads below do not take mu_, so they are not held up by a control operation. The id
// is passed on untrimmed.
kit::Result<CustomerFindTask> Service::GetTask(const kit::Context& ctx, std::string_view id) {
  return repo_->GetTask(ctx, id);
}
kit::Result<CustomerFindTask> Service::Latest(const kit::Context& ctx) { return repo_->LatestTask(ctx); }
kit::Result<std::vector<CustomerFindTask>> Service::ListTasks(const kit::Context& ctx, int64_t limit, int64_t offset) {
  return repo_->ListTasks(ctx, limit, offset);
}
kit::Result<int64_t> Service::CountTasks(const kit::Context& ctx) { return repo_->CountTasks(ctx); }
kit::Result<std::vector<CustomerFindLead>> Service::List(const kit::Context& ctx, const CustomerFindFilter& filter) {
  return repo_->ListLeads(ctx, filter);
}
kit::Result<int64_t> Service::CountLeads(const kit::Context& ctx, const CustomerFindFilter& filter) {
  return repo_->CountLeads(ctx, filter);
}

}  // namespace app::customerfind
