// Re-planning the search phrases from a keyword: a preview without a task,
// or new phrases for a keyword task whose collection then starts over.
#include "app/customerfind/service.h"
#include "kit/json.h"
#include "kit/mutex.h"
#include "kit/text.h"

namespace app::customerfind {

kit::Result<Replan> Service::ReplanKeywords(const kit::Context& ctx, std::string_view task_id_arg,
                                            std::string_view keyword, int64_t target_count,
                                            std::string_view target_region, bool /*keyword_expand*/) {
  std::string seed = KeywordSeed("", keyword);
  if (seed.empty()) return kit::Fail(kit::Error::Invalid("请先输入客户需求"));
  std::string task_id(kit::TrimSpace(task_id_arg));
  std::string region(kit::TrimSpace(target_region));
  auto runningOrAsked = [&]() {
    kit::MutexLock lock(mu_);
    return !run_id_.empty() && (task_id.empty() || task_id == run_id_);
  };
  if (runningOrAsked()) return kit::Fail(kit::Error::Conflict("任务进行中，无法重新生成"));

  CustomerFindTask plan;
  plan.Mode = "keyword";
  plan.KeywordExpand = true;
  plan.CustomerDemand = seed;
  plan.TargetCount = target_count;
  plan.TargetRegion = region;
  auto phrases = planKeywords(ctx, plan);
  if (!phrases) return kit::Fail(phrases.error());
  Replan out;
  out.Keywords = *phrases;
  if (task_id.empty()) return out;

  auto task = repo_->GetTask(ctx, task_id);
  if (!task) return kit::Fail(task.error());
  if (task->Mode != "keyword") return kit::Fail(kit::Error::Invalid("仅关键词任务可重新生成检索词"));
  std::string text;
  try {
    kit::JSON j = kit::JSON::array();
    for (const auto& p : *phrases) j.push_back(p);
    text = kit::Dump(j);
  } catch (const std::exception& e) {
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "encode keywords"));
  }
  {
    // The model took its time without the lock: the task may have been
    // started since, and a running task keeps its phrases.
    kit::MutexLock lock(mu_);
    if (task_id == run_id_) return kit::Fail(kit::Error::Conflict("任务进行中，无法重新生成"));
    auto fresh = repo_->GetTask(ctx, task_id);
    if (!fresh) return kit::Fail(fresh.error());
    *task = std::move(*fresh);
    task->Keywords = text;
    task->CursorJSON = std::string(kEmptyCursor);
    task->UpdatedAt = clock_->Now().UTC();
    if (auto st = repo_->SaveTask(ctx, *task); !st) return kit::Fail(st.error());
  }
  // The answer shows the plan's own inputs beside the stored run state.
  task->Keyword.clear();
  task->CustomerDemand = seed;
  task->TargetCount = target_count;
  task->TargetRegion = region;
  task->KeywordExpand = true;
  out.Task = std::move(*task);
  return out;
}

}  // namespace app::customerfind
