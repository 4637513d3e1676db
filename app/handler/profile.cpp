// The user profile, written only by agents: read it, clear it, and start
// the onboarding conversation in which an agent gets to know the user.
#include <mutex>

#include "app/handler/features.h"
#include "app/handler/handler.h"
#include "app/handler/http.h"
#include "app/profile/service.h"
#include "app/view/view.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

constexpr std::string_view kOnboardingTitle = "先认识一下";
constexpr std::string_view kOnboardingKickoff = "请开始了解我。";

class ProfileHandler {
 public:
  ProfileHandler(std::shared_ptr<profile::Service> profiles, std::shared_ptr<OnboardingSessions> onboarding)
      : profiles_(std::move(profiles)), onboarding_(std::move(onboarding)) {}

  void GetProfile(Exchange& ex);              // GET /profile
  void ClearProfile(Exchange& ex);            // DELETE /profile
  void StartProfileOnboarding(Exchange& ex);  // POST /profile/onboarding

 private:
  std::shared_ptr<profile::Service> profiles_;
  std::shared_ptr<OnboardingSessions> onboarding_;
  // Held across the look for a running onboarding and the start of one.
  std::mutex onboarding_mu_;
};

}  // namespace

void ProfileHandler::GetProfile(Exchange& ex) {
  auto p = profiles_->Get(ex.req.ctx);
  if (!p) {
    fail(ex, p.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::UserProfile>(*p));
}

void ProfileHandler::ClearProfile(Exchange& ex) {
  auto p = profiles_->Clear(ex.req.ctx);
  if (!p) {
    fail(ex, p.error(), kAppStatuses);
    return;
  }
  reply(ex, view::ForRoute<view::UserProfile>(*p));
}

void ProfileHandler::StartProfileOnboarding(Exchange& ex) {
  auto empty = profiles_->Empty(ex.req.ctx);
  if (!empty) {
    fail(ex, empty.error(), kAppStatuses);
    return;
  }
  if (!*empty) {
    fail(ex, store::ErrUserProfileHasData, kAppStatuses);
    return;
  }
  // One lock over the look for a running onboarding and the start, so that
  // two requests at once start one instance and both answer it.
  std::lock_guard lock(onboarding_mu_);
  if (auto [running, found] = onboarding_->ActiveOnboarding(); found) {
    reply(ex, running);
    return;
  }
  auto body = decodeJSON(ex.req, {{"model_id", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  std::string model(kit::TrimSpace(Str(*body, "model_id")));
  if (model.empty()) {
    fail(ex, kit::Error::Invalid("model_id is required"), kAppStatuses);
    return;
  }
  auto started = onboarding_->StartOnboarding("", model, kOnboardingTitle, kOnboardingKickoff);
  if (!started) {
    fail(ex, started.error(), kRefused);
    return;
  }
  reply(ex, *started);
}

internal::httpx::Routes ProfileRoutes(std::shared_ptr<profile::Service> profiles,
                                      std::shared_ptr<OnboardingSessions> onboarding) {
  using internal::httpx::Bind;
  auto h = std::make_shared<ProfileHandler>(profiles, onboarding);
  return {
      {"GET", "/profile", Bind(h, &ProfileHandler::GetProfile)},
      {"DELETE", "/profile", Bind(h, &ProfileHandler::ClearProfile)},
      {"POST", "/profile/onboarding", Bind(h, &ProfileHandler::StartProfileOnboarding)},
  };
}

}  // namespace app::handler
