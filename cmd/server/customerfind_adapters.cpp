#include "cmd/server/customerfind_adapters.h"

#include <set>

#include "app/customerfind/planning.h"
#include "kit/text.h"

namespace cmd::server {

namespace {

constexpr const char* kInsightHintPrompt =
    "用户会描述「要找什么样的潜在客户」（整段业务需求，不是检索关键词）。\n"
    "请先理解需求，再写一段给「评论筛选模型」用的中文引导说明，帮助下一步从评论里识别目标客户。\n\n"
    "引导说明须写清：\n"
    "1. 目标客户是谁（画像、场景、意向阶段）；\n"
    "2. 评论里应保留的信号（问价、求助、咨询、纠结、比价、留联系方式等与需求直接相关的表达）；\n"
    "3. 应丢弃的评论（灌水、纯表情、无关闲聊、机构硬广、同行引流、与需求无关的吃瓜等）。\n\n"
    "若需求里出现明确地域，引导里须体现地域约束。\n"
    "只输出引导说明正文，不要 JSON，不要代码围栏，不要标题编号，200 字以内为宜。";

constexpr const char* kInsightFilterPrompt =
    "你是评论筛选助手。用户消息里有一段「筛选引导」，说明要找什么样的潜在客户、评论里应保留/丢弃什么。\n"
    "下面是一页评论，每条带有从 0 开始的 index 和 text。\n\n"
    "严格按筛选引导判断：与引导中的目标客户和需求信号不符的评论应丢弃；符合引导的咨询、意向、痛点、留资倾向应保留。\n"
    "通用丢弃：灌水、纯表情、无意义附和、广告刷屏、明显机器人话术。\n\n"
    "只输出 JSON，不要解释，不要代码围栏。格式：{\"drop\":[0,2]}\n"
    "若没有需要丢弃的：{\"drop\":[]}";

// The user text of a call: the text, then the region line when a region
// is given.
std::string withRegionLine(std::string_view text, std::string_view region_arg) {
  std::string out(kit::TrimSpace(text));
  std::string_view region = kit::TrimSpace(region_arg);
  if (!region.empty()) {
    out += "\n目标地域：";
    out += region;
  }
  return out;
}

// Fragments are not wanted: only the final answer counts.
const app::note::DeltaFunc kIgnoreFragments = [](std::string_view) -> kit::Status { return {}; };

}  // namespace

kit::Result<std::vector<std::string>> keywordPlanner::ExpandKeywords(const kit::Context& ctx, std::string_view seed,
                                                                     int64_t target_count, std::string_view region) {
  app::note::Call call;
  call.Task = "customer-find-keywords";
  call.Title = std::string(kKeywordPlanTitle);
  call.Instructions = app::customerfind::KeywordPromptForTarget(target_count, region);
  call.UserText = withRegionLine(seed, region);
  auto answer = ai_->Stream(ctx, call, kIgnoreFragments);
  if (!answer) return kit::Fail(answer.error());
  auto phrases = app::customerfind::ParseKeywordJSON(*answer);
  if (!phrases) return kit::Fail(kit::Wrap(phrases.error(), "keyword plan"));
  return app::customerfind::RefineKeywordPlan(seed, target_count, *phrases);
}

kit::Result<std::string> commentInsight::ResolveInsightHint(const kit::Context& ctx, std::string_view seed,
                                                            std::string_view region) {
  if (kit::TrimSpace(seed).empty()) return kit::Fail("insight hint: customer demand is empty");
  app::note::Call call;
  call.Task = "customer-find-insight-hint";
  call.Title = std::string(kInsightHintTitle);
  call.Instructions = kInsightHintPrompt;
  call.UserText = withRegionLine(seed, region);
  auto answer = ai_->Stream(ctx, call, kIgnoreFragments);
  if (!answer) return kit::Fail(kit::Wrap(answer.error(), "insight hint plan"));
  return app::customerfind::NormalizeInsightHint(*answer);
}

kit::Result<std::vector<app::customerfind::Comment>> commentInsight::FilterSpam(
    const kit::Context& ctx, std::string_view hint, std::string_view region,
    const std::vector<app::customerfind::Comment>& comments) {
  if (comments.empty()) return comments;
  auto user_text = app::customerfind::BuildInsightUserText(hint, region, comments);
  if (!user_text) return kit::Fail(user_text.error());
  app::note::Call call;
  call.Task = "customer-find-insight";
  call.Title = std::string(kInsightFilterTitle);
  call.Instructions = kInsightFilterPrompt;
  call.UserText = std::move(*user_text);
  auto answer = ai_->Stream(ctx, call, kIgnoreFragments);
  if (!answer) return kit::Fail(kit::Wrap(answer.error(), "insight plan"));
  auto drop = app::customerfind::ParseInsightDropJSON(*answer);
  if (!drop) return kit::Fail(drop.error());
  if (auto st = app::customerfind::ValidateInsightDropIndexes(*drop, comments.size()); !st) {
    return kit::Fail(st.error());
  }
  if (drop->empty()) return comments;
  std::set<int64_t> dropped(drop->begin(), drop->end());
  std::vector<app::customerfind::Comment> kept;
  for (size_t i = 0; i < comments.size(); ++i) {
    if (!dropped.count(static_cast<int64_t>(i))) kept.push_back(comments[i]);
  }
  return kept;
}

}  // namespace cmd::server
