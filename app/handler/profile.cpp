// The user profile, written only by agents: read it, clear it, and start
// the onboarding conversation in which an agent gets to know the user.
#include <mutex>

#include "app/handler/handler.h"
#include "app/profile/service.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

kit::OrderedJSON profileItemJSON(const store::UserProfileItem& it) {
  kit::OrderedJSON j;
  j["id"] = it.ID;
  j["kind"] = it.Kind;
  j["title"] = it.Title;
  j["content"] = it.Content;
  j["source"] = it.Source;
  j["source_ref"] = it.SourceRef;
  j["enabled"] = it.Enabled;
  j["sort_order"] = it.SortOrder;
  j["created_at"] = formatTime(it.CreatedAt);
  j["updated_at"] = formatTime(it.UpdatedAt);
  return j;
}

kit::OrderedJSON profileJSON(const store::UserProfile& p) {
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& it : p.Items) items.push_back(profileItemJSON(it));
  kit::OrderedJSON j;
  j["display_name"] = p.DisplayName;
  j["summary"] = p.Summary;
  j["empty"] = profile::IsEmpty(p);
  j["items"] = std::move(items);
  j["created_at"] = formatTime(p.CreatedAt);
  j["updated_at"] = formatTime(p.UpdatedAt);
  return j;
}

constexpr std::string_view kOnboardingTitle = "先认识一下";
constexpr std::string_view kOnboardingKickoff = "请开始了解我。";

}  // namespace

void Handler::GetProfile(Exchange& ex) {
  auto p = deps_.profiles->Get(ex.req.ctx);
  if (!p) {
    fail(ex, statusForApp(p.error()), p.error());
    return;
  }
  reply(ex, profileJSON(*p));
}

void Handler::ClearProfile(Exchange& ex) {
  auto p = deps_.profiles->Clear(ex.req.ctx);
  if (!p) {
    fail(ex, statusForApp(p.error()), p.error());
    return;
  }
  reply(ex, profileJSON(*p));
}

void Handler::StartProfileOnboarding(Exchange& ex) {
  auto empty = deps_.profiles->Empty(ex.req.ctx);
  if (!empty) {
    fail(ex, statusForApp(empty.error()), empty.error());
    return;
  }
  if (!*empty) {
    fail(ex, 409, store::ErrUserProfileHasData);
    return;
  }
  // One lock over the look for a running onboarding and the start, so that
  // two requests at once start one instance and both answer it.
  std::lock_guard lock(onboarding_mu_);
  if (auto [running, found] = deps_.onboarding->ActiveOnboarding(); found) {
    reply(ex, running);
    return;
  }
  auto body = decodeJSON(ex.req, {{"model_id", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  std::string model(kit::TrimSpace(Str(*body, "model_id")));
  if (model.empty()) {
    fail(ex, 400, kit::Error("model_id is required"));
    return;
  }
  auto started = deps_.onboarding->StartOnboarding("", model, kOnboardingTitle, kOnboardingKickoff);
  if (!started) {
    fail(ex, 400, started.error());
    return;
  }
  reply(ex, *started);
}

}  // namespace app::handler
