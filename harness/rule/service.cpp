/*
 * Validates, stamps and stores rules, and joins the enabled ones into prompt text. Create and
 * Update share one builder that trims the input, then check the name's uniqueness on the trimmed
 * text before they write. Update also holds a mutex from its read to its write and carries over
 * the fields a caller may not change. Rules are read from the repository on each call, so nothing
 * here can go stale.
 */
#include "harness/rule/service.h"

#include <fmt/format.h>

#include <utility>

#include "harness/persist/values.h"
#include "kit/id.h"
#include "kit/text.h"
#include "kit/timefmt.h"
#include "kit/version.h"

namespace harness::rule {

namespace {

kit::Result<persist::Rule> buildRule(std::string_view id, std::string_view name, std::string_view content,
                                     bool enabled) {
  persist::Rule r;
  r.id = std::string(id);
  r.name = std::string(kit::TrimSpace(name));
  r.content = std::string(kit::TrimSpace(content));
  // Tested after trimming, so a name or content of blanks alone is refused too.
  if (r.name.empty()) return kit::Fail("rule name is required");
  if (r.content.empty()) return kit::Fail("rule content is required");
  r.enabled = enabled;
  return r;
}

}  // namespace

kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::RuleRepository> repo,
                                          std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("rule repository is required");
  // The constructor is private and New is a friend, so std::make_shared could not be used here.
  std::shared_ptr<Service> s(new Service(std::move(repo)));
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  return s;
}

kit::Result<std::vector<persist::Rule>> Service::List(const kit::Context& ctx) { return repo_->List(ctx); }

kit::Result<persist::Rule> Service::Get(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("rule id is required");
  return repo_->Get(ctx, id);
}

// Compares names byte for byte, so "Tone" and "tone" can both exist. except_id lets an updated
// rule keep its own name.
kit::Status Service::requireUniqueName(const kit::Context& ctx, std::string_view name, std::string_view except_id) {
  auto all = repo_->List(ctx);
  if (!all) return kit::Fail(all.error());
  for (const auto& r : *all) {
    if (r.name == name && r.id != except_id) {
      return kit::Failf("rule name {} already exists (id {})", kit::Quote(name), r.id);
    }
  }
  return {};
}

kit::Result<persist::Rule> Service::Create(const kit::Context& ctx, std::string_view name, std::string_view content,
                                           bool enabled) {
  auto r = buildRule("", name, content, enabled);
  if (!r) return r;
  if (auto st = requireUniqueName(ctx, r->name, ""); !st) return kit::Fail(st.error());
  r->id = kit::NewID();
  r->source = persist::NormalizeSource("");
  r->created_at = clock_->Now().UTC();
  r->updated_at = r->created_at;
  if (auto st = repo_->Create(ctx, *r); !st) return kit::Fail(st.error());
  return r;
}

kit::Result<persist::Rule> Service::Update(const kit::Context& ctx, std::string_view id, std::string_view name,
                                           std::string_view content, bool enabled,
                                           const std::optional<kit::Time>& version) {
  if (id.empty()) return kit::Fail("rule id is required");
  kit::MutexLock lock(updateMu_);
  // Read before the new values are validated, so an unknown id is reported as such even when the
  // name is blank too.
  auto stored = repo_->Get(ctx, id);
  if (!stored) return stored;
  if (auto st = kit::CheckVersion(version, stored->updated_at); !st) return kit::Fail(st.error());
  auto r = buildRule(id, name, content, enabled);
  if (!r) return r;
  if (auto st = requireUniqueName(ctx, r->name, id); !st) return kit::Fail(st.error());
  // The builder leaves source and created_at unset; without these copies the write would lose
  // them.
  r->source = stored->source;
  r->created_at = stored->created_at;
  // updated_at is also the version that callers hand back, so the new stamp takes the stored one
  // into account besides the clock.
  r->updated_at = kit::NextStamp(stored->updated_at, clock_->Now().UTC());
  if (auto st = repo_->Update(ctx, *r); !st) return kit::Fail(st.error());
  return r;
}

kit::Status Service::Delete(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("rule id is required");
  return repo_->Delete(ctx, id);
}

kit::Result<std::string> Service::Prompt(const kit::Context& ctx) {
  auto all = repo_->List(ctx);
  if (!all) return kit::Fail(all.error());
  std::string text;
  for (const auto& r : *all) {
    if (!r.enabled) continue;
    // Added with the first enabled rule, so that no enabled rules means no heading either.
    if (text.empty()) text = "以下规则必须遵守：\n";
    text += fmt::format("### {}\n{}\n", r.name, r.content);
  }
  return std::string(kit::TrimSpace(text));
}

}  // namespace harness::rule
