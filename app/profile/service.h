// The user profile service: the only way into the single user profile. It
// reads it, replaces it whole after checking every field, clears it, and
// tells whether it holds any data. No state, no lock: safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/port/profile.h"
#include "app/store/profile.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::profile {

using store::ProfileRepository;
using store::UserProfile;
using store::UserProfileItem;

using store::ErrUserProfileHasData;   // "user profile already has data"
using store::ErrUserProfileNotFound;  // "user profile not found"

using ItemInput = port::ProfileItemInput;
using SaveInput = port::ProfileSaveInput;

// Also the agent tools' profile.
class Service : public port::Profile {
 public:
  // "profile repository is required" without a repository.
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<ProfileRepository> repo,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  kit::Result<UserProfile> Get(const kit::Context& ctx) override;
  // IsEmpty of the stored profile.
  kit::Result<bool> Empty(const kit::Context& ctx);
  // Replaces name, summary and every item; gives the profile as stored.
  kit::Result<UserProfile> Save(const kit::Context& ctx, const SaveInput& in) override;
  // Blanks the profile; gives it as stored afterwards.
  kit::Result<UserProfile> Clear(const kit::Context& ctx);

 private:
  Service() = default;
  std::shared_ptr<ProfileRepository> repo_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the rows
};

// True when name and summary are blank after trimming and there is no item
// at all.
bool IsEmpty(const UserProfile& p);

// The kinds and sources an item may have, in their fixed order.
const std::vector<std::string>& AllowedKinds();
const std::vector<std::string>& AllowedSources();

}  // namespace app::profile
