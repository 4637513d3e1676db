// The discover service: the followed accounts and, per calendar day, the hot
// list of each platform, the news and the posts of each followed account.
// Agents write the day lists through the discover tools and the routes read
// them; the server fetches nothing. The service checks and normalises input
// by one field table, assigns ids, ranks and times, and hands each list to
// the repository as one whole replacement; reads pass through. No state, no
// lock: safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/discover.h"
#include "app/store/discover.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::discover {

using store::DiscoverFollow;
using store::DiscoverFollowPost;
using store::DiscoverFollowPostFilter;
using store::DiscoverHot;
using store::DiscoverHotFilter;
using store::DiscoverNews;
using store::DiscoverNewsFilter;
using store::DiscoverRepository;

using store::ErrDiscoverFollowExists;        // "discover follow already exists"
using store::ErrDiscoverFollowNotFound;      // "discover follow not found"
using store::ErrDiscoverFollowPostNotFound;  // "discover follow post not found"
using store::ErrDiscoverHotNotFound;         // "discover hot not found"
using store::ErrDiscoverNewsNotFound;        // "discover news not found"

using FollowInput = port::DiscoverFollowInput;
using HotInput = port::DiscoverHotInput;
using NewsInput = port::DiscoverNewsInput;
using PostInput = port::DiscoverPostInput;

// One row of the field table: a text field's name as messages print it,
// whether it is required and its limit in characters.
struct FieldRule {
  const char* Record;  // "follow", "hot", "news" or "post"
  const char* Field;
  bool Required;
  size_t Limit;
};
// Every text field of the four records, in checking order.
const std::vector<FieldRule>& FieldRules();

// Also the agent tools' discover feeds.
class Service : public port::Discover {
 public:
  // "discover repository is required" without a repository.
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<DiscoverRepository> repo,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  kit::Result<std::vector<DiscoverFollow>> ListFollows(const kit::Context& ctx) override;
  kit::Result<DiscoverFollow> GetFollow(const kit::Context& ctx, std::string_view id) override;
  kit::Result<DiscoverFollow> GetFollowByPlatformHandle(const kit::Context& ctx, std::string_view platform,
                                                        std::string_view handle) override;
  kit::Result<DiscoverFollow> CreateFollow(const kit::Context& ctx, const FollowInput& in) override;
  // The input is the follow's whole new state.
  kit::Result<DiscoverFollow> UpdateFollow(const kit::Context& ctx, std::string_view id,
                                           const FollowInput& in) override;
  kit::Status DeleteFollow(const kit::Context& ctx, std::string_view id) override;

  // kind: "hot", "news" or "follow".
  kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx, std::string_view kind) override;

  kit::Result<std::vector<DiscoverHot>> ListHots(const kit::Context& ctx, const DiscoverHotFilter& filter) override;
  kit::Result<DiscoverHot> GetHot(const kit::Context& ctx, std::string_view id) override;
  kit::Result<std::vector<DiscoverHot>> ReplaceHots(const kit::Context& ctx, std::string_view day,
                                                    std::string_view platform,
                                                    const std::vector<HotInput>& items) override;

  kit::Result<std::vector<DiscoverNews>> ListNews(const kit::Context& ctx, const DiscoverNewsFilter& filter) override;
  kit::Result<DiscoverNews> GetNews(const kit::Context& ctx, std::string_view id) override;
  kit::Result<std::vector<DiscoverNews>> ReplaceNews(const kit::Context& ctx, std::string_view day,
                                                     const std::vector<NewsInput>& items) override;

  kit::Result<std::vector<DiscoverFollowPost>> ListFollowPosts(const kit::Context& ctx,
                                                               const DiscoverFollowPostFilter& filter) override;
  kit::Result<DiscoverFollowPost> GetFollowPost(const kit::Context& ctx, std::string_view id) override;
  kit::Result<std::vector<DiscoverFollowPost>> ReplaceFollowPosts(const kit::Context& ctx, std::string_view day,
                                                                  std::string_view follow_id,
                                                                  const std::vector<PostInput>& items) override;

 private:
  Service() = default;
  std::shared_ptr<DiscoverRepository> repo_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the rows
};

}  // namespace app::discover
