// Customer finding: tasks that look for people with a real need among the
// commenters of Douyin and Xiaohongshu works. A task plans search phrases
// with the text model (or takes pasted work links), walks search and comment
// pages through the platform gateway, optionally lets the model drop
// comments that show no need, and keeps each remaining commenter as a lead.
//
// Thread safety: every method may be called from any thread. At most one
// task runs at a time, on a thread of the service's own executor, with a
// context of its own (never the request's). mu_ serialises the control
// operations (Start, Pause, Reset, DeleteTask) with their repository calls,
// and every write of the running task's record; no gateway or model call is
// made under it. hint_mu_ guards only the hint cache and is never held with
// mu_. Shutdown cancels the run and waits for it; the task is then left
// "paused", so a later Start resumes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/customerfind/cursor.h"
#include "app/customerfind/records.h"
#include "internal/shopapi/gateway.h"
#include "app/store/customer_find.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/executor.h"
#include "kit/mutex.h"

namespace app::customerfind {

using store::CustomerFindFilter;
using store::CustomerFindLead;
using store::CustomerFindRepository;
using store::CustomerFindTask;

// The platform data gateway (the account service), called from both
// platform workers at once, and its query parameters.
using internal::shopapi::Gateway;
using Query = internal::shopapi::Query;

// Search-phrase planning with the text model.
class KeywordPlanner {
 public:
  virtual ~KeywordPlanner() = default;
  virtual kit::Result<std::vector<std::string>> ExpandKeywords(const kit::Context& ctx, std::string_view seed,
                                                               int64_t target_count,
                                                               std::string_view target_region) = 0;
};

// The demand-insight filter with the text model.
class CommentInsight {
 public:
  virtual ~CommentInsight() = default;
  virtual kit::Result<std::vector<Comment>> FilterSpam(const kit::Context& ctx, std::string_view hint,
                                                       std::string_view target_region,
                                                       const std::vector<Comment>& comments) = 0;
  virtual kit::Result<std::string> ResolveInsightHint(const kit::Context& ctx, std::string_view seed,
                                                      std::string_view target_region) = 0;
};

// A start request: a new task, or (TaskID set) the resume of a paused one.
struct StartInput {
  std::string TaskID;
  std::vector<std::string> Platforms;
  std::string Keyword;
  std::string CustomerDemand;
  std::vector<std::string> Links;  // each entry may hold several links, one per line
  int64_t TargetCount = 0;
  std::string TargetRegion;
  bool DemandInsight = false;
  bool KeywordExpand = false;
  int64_t MaxWorksPerKeyword = 0;
  int64_t MaxCommentsPerWork = 0;
  int64_t MinWorkCommentCount = 0;
};

// The outcome of a re-plan: the phrases, and the task when one was named.
struct Replan {
  std::vector<std::string> Keywords;
  std::optional<CustomerFindTask> Task;
};

// The signal a worker returns when a pause was asked for ("paused").
extern const kit::Error ErrPaused;

struct CollectLimits {
  int64_t works = 0;
  int64_t comments = 0;
  int64_t min_comments = 0;
};
// 0 or less becomes the default (100 works, 500 comments; the minimum 3
// when all three are 0 or when it is negative); values above 500, 2000 and
// 100 are refused, checked in that order.
kit::Result<CollectLimits> NormalizeCollectLimits(int64_t works, int64_t comments, int64_t min_comments);
// The trimmed demand when not empty, else the trimmed keyword.
std::string KeywordSeed(std::string_view customer_demand, std::string_view keyword);

class Service : public std::enable_shared_from_this<Service> {
 public:
  // "customer find repository is required", "platform caller is required",
  // "keyword planner is required", "comment insight is required", in that
  // order. A task that an ended process left "planning" or "running" is
  // marked "paused" here, keeping its phrases, cursor and leads.
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<CustomerFindRepository> repo,
                                                   std::shared_ptr<Gateway> api,
                                                   std::shared_ptr<KeywordPlanner> planner,
                                                   std::shared_ptr<CommentInsight> insight,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  kit::Result<CustomerFindTask> Start(const kit::Context& ctx, const StartInput& in);
  // The running task, asked to pause at its next step; idle: the newest task.
  kit::Result<CustomerFindTask> Pause(const kit::Context& ctx);
  // A paused task (the newest one for an empty id) becomes "done".
  kit::Status Reset(const kit::Context& ctx, std::string_view id);
  kit::Status DeleteTask(const kit::Context& ctx, std::string_view id);
  kit::Result<Replan> ReplanKeywords(const kit::Context& ctx, std::string_view task_id, std::string_view keyword,
                                     int64_t target_count, std::string_view target_region, bool keyword_expand);
  // Every lead the filter selects, as a workbook.
  kit::Result<std::string> Export(const kit::Context& ctx, const CustomerFindFilter& filter);

  // Reads, straight from the repository.
  kit::Result<CustomerFindTask> GetTask(const kit::Context& ctx, std::string_view id);
  kit::Result<CustomerFindTask> Latest(const kit::Context& ctx);
  kit::Result<std::vector<CustomerFindTask>> ListTasks(const kit::Context& ctx, int64_t limit, int64_t offset);
  kit::Result<int64_t> CountTasks(const kit::Context& ctx);
  kit::Result<std::vector<CustomerFindLead>> List(const kit::Context& ctx, const CustomerFindFilter& filter);
  kit::Result<int64_t> CountLeads(const kit::Context& ctx, const CustomerFindFilter& filter);

  // Whether a run is going (tests and shutdown).
  bool Running();
  // Cancels the run, waits for it and refuses further starts. Safe to call
  // more than once; never from inside a run.
  void Shutdown();

 private:
  kit::Time nowUTC() const { return clock_->Now().UTC(); }
  Service() = default;
  void recoverInterrupted();

  kit::Result<CustomerFindTask> newTask(const kit::Context& ctx, const StartInput& in);
  kit::Result<CustomerFindTask> resumeLocked(const kit::Context& ctx, CustomerFindTask task) REQUIRES(mu_);
  kit::Status launchLocked(const std::string& id) REQUIRES(mu_);
  void run(const kit::Context& ctx, const std::string& id);

  // The collection runner.
  kit::Status execute(const kit::Context& ctx, const std::string& id);
  kit::Result<std::vector<std::string>> planKeywords(const kit::Context& ctx, const CustomerFindTask& task);
  kit::Status prepareLinks(const kit::Context& ctx, CustomerFindTask& task);
  kit::Status collect(const kit::Context& ctx, const std::string& id, const std::string& platform);
  void stopOthers();
  kit::Result<SideCursor> step(const kit::Context& ctx, const CustomerFindTask& task, const std::string& platform,
                               const std::string& phrase, SideCursor side);
  kit::Status insertComments(const kit::Context& ctx, const CustomerFindTask& task, const std::string& platform,
                             const std::vector<Comment>& comments, const Work& work);
  kit::Status saveSide(const kit::Context& ctx, const std::string& id, const std::string& platform,
                       const SideCursor& side);
  bool wantPause();
  kit::Result<std::string> insightHintForTask(const kit::Context& ctx, const CustomerFindTask& task);
  void forgetInsightHint(const std::string& id);

  std::shared_ptr<CustomerFindRepository> repo_;
  std::shared_ptr<Gateway> api_;
  std::shared_ptr<KeywordPlanner> planner_;
  std::shared_ptr<CommentInsight> insight_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the tasks and leads

  // Serialises the control operations and the run's task-record writes.
  kit::Mutex mu_;
  kit::CancelFunc cancel_ GUARDED_BY(mu_);  // the run's, empty when idle
  bool pause_ GUARDED_BY(mu_) = false;
  std::string run_id_ GUARDED_BY(mu_);     // empty when idle
  bool stopping_ GUARDED_BY(mu_) = false;  // set once by Shutdown

  kit::Mutex hint_mu_;
  std::map<std::string, std::string> hint_cache_ GUARDED_BY(hint_mu_);  // task id → hint

  // Owns the run threads; declared last so that it is joined first.
  kit::Executor runs_;
};

}  // namespace app::customerfind
