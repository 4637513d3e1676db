// The profile tools: GetUserProfile reads who the user is, SaveUserProfile
// writes what an agent has learned, every fact marked with the source
// "onboarding". Both are builtin tools over Profile; safe from any thread
// as far as the Profile behind them is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/store/profile.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

struct ProfileItemInput {
  std::string Kind;
  std::string Title;
  std::string Content;
  std::string Source;
  std::string SourceRef;
};
struct ProfileSaveInput {
  std::string DisplayName;
  std::string Summary;
  std::vector<ProfileItemInput> Items;
};

// What the tools need of the profile service.
class Profile {
 public:
  virtual ~Profile() = default;
  virtual kit::Result<store::UserProfile> Get(const kit::Context& ctx) = 0;
  // Replaces the display name, the summary and every item; the profile as
  // stored afterwards.
  virtual kit::Result<store::UserProfile> Save(const kit::Context& ctx, const ProfileSaveInput& in) = 0;
};

// GetUserProfile and SaveUserProfile over api (null: "profile service is not
// configured"), in that order, each registered with the source "builtin".
std::vector<std::shared_ptr<harness::core::Tool>> ProfileTools(std::shared_ptr<Profile> api);

}  // namespace app::tool
