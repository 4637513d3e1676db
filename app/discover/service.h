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

#include "app/store/discover.h"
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

struct FollowInput {
  std::string Platform;
  std::string Handle;
  std::string DisplayName;
  std::string Avatar;
  std::string URL;
  std::string ExternalID;
  kit::Time LastPostAt;
};

struct HotInput {
  int64_t Rank = 0;
  std::string Title;
  std::string Heat;
  std::string Summary;
  std::string URL;
  std::string SourceRef;
  kit::Time FetchedAt;
};

struct NewsInput {
  std::string Source;
  std::string Region;
  std::string Title;
  std::string Summary;
  std::string URL;
  std::string Cover;
  kit::Time PublishedAt;
  std::string SourceRef;
  kit::Time FetchedAt;
};

struct PostInput {
  std::string Text;
  std::string MediaHint;
  std::string URL;
  std::string Likes;
  kit::Time PublishedAt;
  std::string SourceRef;
  kit::Time FetchedAt;
};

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

class Service {
 public:
  // "discover repository is required" without a repository.
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<DiscoverRepository> repo);

  kit::Result<std::vector<DiscoverFollow>> ListFollows(const kit::Context& ctx);
  kit::Result<DiscoverFollow> GetFollow(const kit::Context& ctx, std::string_view id);
  kit::Result<DiscoverFollow> GetFollowByPlatformHandle(const kit::Context& ctx, std::string_view platform,
                                                        std::string_view handle);
  kit::Result<DiscoverFollow> CreateFollow(const kit::Context& ctx, const FollowInput& in);
  // The input is the follow's whole new state.
  kit::Result<DiscoverFollow> UpdateFollow(const kit::Context& ctx, std::string_view id, const FollowInput& in);
  kit::Status DeleteFollow(const kit::Context& ctx, std::string_view id);

  // kind: "hot", "news" or "follow".
  kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx, std::string_view kind);

  kit::Result<std::vector<DiscoverHot>> ListHots(const kit::Context& ctx, const DiscoverHotFilter& filter);
  kit::Result<DiscoverHot> GetHot(const kit::Context& ctx, std::string_view id);
  kit::Result<std::vector<DiscoverHot>> ReplaceHots(const kit::Context& ctx, std::string_view day,
                                                    std::string_view platform, const std::vector<HotInput>& items);

  kit::Result<std::vector<DiscoverNews>> ListNews(const kit::Context& ctx, const DiscoverNewsFilter& filter);
  kit::Result<DiscoverNews> GetNews(const kit::Context& ctx, std::string_view id);
  kit::Result<std::vector<DiscoverNews>> ReplaceNews(const kit::Context& ctx, std::string_view day,
                                                     const std::vector<NewsInput>& items);

  kit::Result<std::vector<DiscoverFollowPost>> ListFollowPosts(const kit::Context& ctx,
                                                               const DiscoverFollowPostFilter& filter);
  kit::Result<DiscoverFollowPost> GetFollowPost(const kit::Context& ctx, std::string_view id);
  kit::Result<std::vector<DiscoverFollowPost>> ReplaceFollowPosts(const kit::Context& ctx, std::string_view day,
                                                                  std::string_view follow_id,
                                                                  const std::vector<PostInput>& items);

 private:
  Service() = default;
  std::shared_ptr<DiscoverRepository> repo_;
};

}  // namespace app::discover
