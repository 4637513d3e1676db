// The single user profile in app.db: the row "default" of user_profiles and
// its ordered items. Every operation addresses that row and the items whose
// profile_id is "default"; the repository never takes an id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

extern const kit::Error ErrUserProfileNotFound;  // "user profile not found"
// The profile service refuses to overwrite a filled profile with it; no
// store operation returns it.
extern const kit::Error ErrUserProfileHasData;  // "user profile already has data"

struct UserProfileItem {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Content;
  std::string Source;
  std::string SourceRef;
  bool Enabled = false;
  int64_t SortOrder = 0;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct UserProfile {
  std::string ID;
  std::string DisplayName;
  std::string Summary;
  std::vector<UserProfileItem> Items;  // in storage order
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

class ProfileRepository {
 public:
  virtual ~ProfileRepository() = default;

  virtual kit::Result<UserProfile> Get(const kit::Context& ctx) = 0;
  // Writes DisplayName, Summary and UpdatedAt; the rest is ignored.
  virtual kit::Status Update(const kit::Context& ctx, const UserProfile& profile) = 0;
  // The whole item list, stored exactly as given, in one transaction.
  virtual kit::Status ReplaceItems(const kit::Context& ctx, const std::vector<UserProfileItem>& items) = 0;
  // Blank name and summary, no items, updated_at now; one transaction.
  virtual kit::Status Clear(const kit::Context& ctx) = 0;
};

std::shared_ptr<ProfileRepository> NewSQLiteProfiles(std::shared_ptr<internal::sqlite::Conn> db,
                                                     std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

}  // namespace app::store
