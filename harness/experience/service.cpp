/*
 * Checks and stamps experiences on their way to the repository, and renders the enabled ones as a
 * text block for the system prompt. Create and Update share one field check and write only after
 * it passes, so a rejected input leaves the repository untouched. Prompt reads the switch, then
 * the limit, then searches its store; when that store is a Service, the bounds of Search apply to
 * the prompt as well. Each step returns the first error it meets.
 */
#include "harness/experience/service.h"

#include <fmt/format.h>

#include <utility>

#include "kit/id.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::experience {

namespace {

// Trims before it checks, so blank fields count as missing and outer whitespace doesn't use up the
// limit. Length is counted in runes: 100 Chinese characters pass although they take 300 bytes in
// UTF-8. The timestamps are left for the caller to set.
kit::Result<persist::Experience> buildExperience(std::string_view id, std::string_view title,
                                                 std::string_view content, bool enabled) {
  persist::Experience e;
  e.id = std::string(id);
  e.title = std::string(kit::TrimSpace(title));
  e.content = std::string(kit::TrimSpace(content));
  if (e.title.empty()) return kit::Fail("experience title is required");
  if (e.content.empty()) return kit::Fail("experience content is required");
  if (kit::RuneCount(e.content) > kMaxContentRunes) {
    return kit::Failf("experience content must be <= {} characters", kMaxContentRunes);
  }
  e.enabled = enabled;
  return e;
}

}  // namespace

kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::ExperienceRepository> repo,
                                          std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("experience repository is required");
  // The constructor is private and New is its friend, which std::make_shared is not; hence the
  // plain new.
  std::shared_ptr<Service> s(new Service(std::move(repo)));
  // The default argument covers only an omitted clock; this covers a null one passed explicitly,
  // since Create and Update call the clock unchecked.
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  return s;
}

kit::Result<std::vector<persist::Experience>> Service::List(const kit::Context& ctx) { return repo_->List(ctx); }

kit::Result<persist::ExperienceListResult> Service::Search(const kit::Context& ctx, persist::ExperienceListQuery q) {
  // Too small a limit is replaced, too large a one refused: 0 and -3 read 50, 100 passes, 101 is
  // an error and not cut to 100.
  if (q.limit <= 0) q.limit = kDefaultSearchLimit;
  if (q.limit > kMaxSearchLimit) return kit::Failf("limit must be <= {}", kMaxSearchLimit);
  if (q.offset < 0) return kit::Fail("offset must be >= 0");
  return repo_->Query(ctx, q);
}

kit::Result<persist::Experience> Service::Get(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("experience id is required");
  return repo_->Get(ctx, id);
}

kit::Result<persist::Experience> Service::Create(const kit::Context& ctx, std::string_view title,
                                                 std::string_view content, bool enabled) {
  // The id stays empty during the check; a new one is made only for valid input.
  auto e = buildExperience("", title, content, enabled);
  if (!e) return e;
  e->id = kit::NewID();
  e->created_at = clock_->Now().UTC();
  // Copied rather than read from the clock again, so a new experience has two equal times.
  e->updated_at = e->created_at;
  if (auto st = repo_->Create(ctx, *e); !st) return kit::Fail(st.error());
  return e;
}

kit::Result<persist::Experience> Service::Update(const kit::Context& ctx, std::string_view id,
                                                 std::string_view title, std::string_view content, bool enabled) {
  if (id.empty()) return kit::Fail("experience id is required");
  // Read first for two reasons: an unknown id is reported ahead of bad fields, and the record is
  // built anew below, so its creation time must be carried over from the stored one.
  auto stored = repo_->Get(ctx, id);
  if (!stored) return stored;
  auto e = buildExperience(id, title, content, enabled);
  if (!e) return e;
  e->created_at = stored->created_at;
  e->updated_at = clock_->Now().UTC();
  if (auto st = repo_->Update(ctx, *e); !st) return kit::Fail(st.error());
  return e;
}

kit::Status Service::Delete(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("experience id is required");
  return repo_->Delete(ctx, id);
}

kit::Result<std::shared_ptr<PromptSection>> NewPrompt(std::shared_ptr<PromptStore> store,
                                                      std::shared_ptr<PromptConfig> config) {
  if (!store) return kit::Fail("experience store is required");
  if (!config) return kit::Fail("experience config is required");
  return std::make_shared<PromptSection>(std::move(store), std::move(config));
}

// An empty string means there is nothing to add, either because the switch is off or because no
// enabled experience was found; failures come back as errors. The limit isn't read while the
// switch is off, so a bad limit does no harm then.
kit::Result<std::string> PromptSection::Prompt(const kit::Context& ctx) {
  auto on = config_->ExperienceEnabled(ctx);
  if (!on) return kit::Fail(on.error());
  if (!*on) return std::string();
  auto limit = config_->ExperienceReadLimit(ctx);
  if (!limit) return kit::Fail(limit.error());
  persist::ExperienceListQuery q;
  q.enabled_only = true;
  // With a Service as the store, a limit of 0 loads 50 and one of 101 fails the whole prompt.
  q.limit = static_cast<int>(*limit);
  auto res = store_->Search(ctx, q);
  if (!res) return kit::Fail(res.error());
  if (res->items.empty()) return std::string();
  std::string text = "以下是用户长期偏好与纠正说明，回复与操作时必须遵守：\n";
  for (const auto& e : res->items) text += fmt::format("- {}: {}\n", e.title, e.content);
  // The total counts the matches beyond this page too: 25 enabled with a limit of 10 add the note,
  // 10 of 10 don't.
  if (res->total > static_cast<int64_t>(res->items.size())) {
    text += fmt::format("（共 {} 条启用中，本次仅加载最近 {} 条；需要更多可用 SearchExperiences）\n", res->total,
                        res->items.size());
  }
  // Drops the newline that the last entry or the note leaves at the end.
  return std::string(kit::TrimSpace(text));
}

}  // namespace harness::experience
