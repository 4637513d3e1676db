/*
 * Turns each question of customer finding into one text AI call and the answer into typed data.
 * Each method fills a call with a task name, title, instructions and user text, waits for the
 * whole answer and hands it to the parsers of app::customerfind. An error from the model or a
 * parser ends the method; nothing is retried here. The hint from ResolveInsightHint is meant to be
 * passed to FilterSpam, but no state links the two calls.
 */
#include "cmd/server/customerfind_adapters.h"

#include <set>

#include "app/customerfind/planning.h"
#include "app/customerfind/prompts.h"
#include "kit/text.h"

namespace cmd::server {

namespace {

// The user text of a call: the text, then the region line when a region
// is given.
std::string withRegionLine(std::string_view text, std::string_view region_arg) {
  // Both parts are trimmed: " 留学 " with " 上海 " gives 留学, a line break and 目标地域：上海. A blank region
  // adds no line.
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
  call.Title = std::string(app::customerfind::kKeywordPlanTitle);
  call.Instructions = app::customerfind::KeywordPromptForTarget(target_count, region);
  // The region goes to the model twice, in the instructions and in the user text.
  call.UserText = withRegionLine(seed, region);
  auto answer = ai_->Stream(ctx, call, kIgnoreFragments);
  if (!answer) return kit::Fail(answer.error());
  auto phrases = app::customerfind::ParseKeywordJSON(*answer);
  // Only a parse error gets the prefix; an error of the call itself is passed on as it came.
  if (!phrases) return kit::Fail(kit::Wrap(phrases.error(), "keyword plan"));
  return app::customerfind::RefineKeywordPlan(seed, target_count, *phrases);
}

kit::Result<std::string> commentInsight::ResolveInsightHint(const kit::Context& ctx, std::string_view seed,
                                                            std::string_view region) {
  // Checked before the call, so a blank demand costs no model request.
  if (kit::TrimSpace(seed).empty()) return kit::Fail("insight hint: customer demand is empty");
  app::note::Call call;
  call.Task = "customer-find-insight-hint";
  call.Title = std::string(app::customerfind::kInsightHintTitle);
  call.Instructions = std::string(app::customerfind::kInsightHintPrompt);
  call.UserText = withRegionLine(seed, region);
  auto answer = ai_->Stream(ctx, call, kIgnoreFragments);
  if (!answer) return kit::Fail(kit::Wrap(answer.error(), "insight hint plan"));
  return app::customerfind::NormalizeInsightHint(*answer);
}

// The model names the positions to drop and never returns comments, so what is kept is copied
// unchanged from the input, in its order.
kit::Result<std::vector<app::customerfind::Comment>> commentInsight::FilterSpam(
    const kit::Context& ctx, std::string_view hint, std::string_view region,
    const std::vector<app::customerfind::Comment>& comments) {
  if (comments.empty()) return comments;
  auto user_text = app::customerfind::BuildInsightUserText(hint, region, comments);
  if (!user_text) return kit::Fail(user_text.error());
  app::note::Call call;
  call.Task = "customer-find-insight";
  call.Title = std::string(app::customerfind::kInsightFilterTitle);
  call.Instructions = std::string(app::customerfind::kInsightFilterPrompt);
  call.UserText = std::move(*user_text);
  auto answer = ai_->Stream(ctx, call, kIgnoreFragments);
  if (!answer) return kit::Fail(kit::Wrap(answer.error(), "insight plan"));
  auto drop = app::customerfind::ParseInsightDropJSON(*answer);
  if (!drop) return kit::Fail(drop.error());
  // One position out of range fails the whole page: with three comments, a 3 is refused and
  // nothing is filtered.
  if (auto st = app::customerfind::ValidateInsightDropIndexes(*drop, comments.size()); !st) {
    return kit::Fail(st.error());
  }
  if (drop->empty()) return comments;
  // A set, so a position named twice does no harm. Positions count from 0: dropping 1 of three
  // comments keeps the first and the third.
  std::set<int64_t> dropped(drop->begin(), drop->end());
  std::vector<app::customerfind::Comment> kept;
  for (size_t i = 0; i < comments.size(); ++i) {
    if (!dropped.count(static_cast<int64_t>(i))) kept.push_back(comments[i]);
  }
  return kept;
}

}  // namespace cmd::server
