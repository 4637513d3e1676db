// The port of the user profile as the agent tools use it, with the input
// that replaces it whole. The profile service implements it. Thread safety:
// implementations must be safe to call from many threads at once.
#pragma once

#include <string>
#include <vector>

#include "app/store/profile.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::port {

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

class Profile {
 public:
  virtual ~Profile();
  virtual kit::Result<store::UserProfile> Get(const kit::Context& ctx) = 0;
  // Replaces the display name, the summary and every item; the profile as
  // stored afterwards.
  virtual kit::Result<store::UserProfile> Save(const kit::Context& ctx, const ProfileSaveInput& in) = 0;
};

}  // namespace app::port
