// The port of the discover feeds as the agent tools use them: the followed
// accounts and the day lists of hots, news and follow posts, with the
// inputs that write them. The discover service implements it. Thread
// safety: implementations must be safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/discover.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::port {

// The content of a follow, taken by both CreateFollow and UpdateFollow. No field is optional, so a
// blank string cannot be told from one left out: to change one field, fill the others from
// GetFollow first.
struct DiscoverFollowInput {
  std::string Platform;
  std::string Handle;
  std::string DisplayName;
  std::string Avatar;
  std::string URL;
  std::string ExternalID;
  kit::Time LastPostAt;
};

// One row of a hot list. It names neither day nor platform, because ReplaceHots takes both once
// for the whole batch.
struct DiscoverHotInput {
  // Stands apart from the row's position in the batch; a caller that leaves it unset sends 0.
  int64_t Rank = 0;
  std::string Title;
  // Text, not a number: compared as it stands, "9" sorts after "10".
  std::string Heat;
  std::string Summary;
  std::string URL;
  std::string SourceRef;
  kit::Time FetchedAt;
};

// One news row. Source and Region sit on each row, so a single batch can mix them; only the day is
// given beside the list.
struct DiscoverNewsInput {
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

// One post of a followed account. The account is not named here: the follow_id passed to
// ReplaceFollowPosts covers every post in the batch.
struct DiscoverPostInput {
  std::string Text;
  std::string MediaHint;
  std::string URL;
  // Text like a hot's Heat, so it needs parsing before any arithmetic.
  std::string Likes;
  kit::Time PublishedAt;
  std::string SourceRef;
  kit::Time FetchedAt;
};

// Follows are created, updated and deleted one at a time, while hots, news and posts have no
// single-row write and go in as a list for a day.
class Discover {
 public:
  // Virtual, so an implementation can be destroyed through a pointer to this port.
  virtual ~Discover();
  virtual kit::Result<std::vector<store::DiscoverFollow>> ListFollows(const kit::Context& ctx) = 0;
  virtual kit::Result<store::DiscoverFollow> GetFollow(const kit::Context& ctx, std::string_view id) = 0;
  // Finds a follow by the pair of platform and handle, for a caller that does not hold its id.
  virtual kit::Result<store::DiscoverFollow> GetFollowByPlatformHandle(const kit::Context& ctx,
                                                                       std::string_view platform,
                                                                       std::string_view handle) = 0;
  virtual kit::Result<store::DiscoverFollow> CreateFollow(const kit::Context& ctx, const DiscoverFollowInput& in) = 0;
  // The input is the follow's whole new state.
  virtual kit::Result<store::DiscoverFollow> UpdateFollow(const kit::Context& ctx, std::string_view id,
                                                          const DiscoverFollowInput& in) = 0;
  virtual kit::Status DeleteFollow(const kit::Context& ctx, std::string_view id) = 0;
  // kind: "hot", "news" or "follow".
  virtual kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx, std::string_view kind) = 0;
  virtual kit::Result<std::vector<store::DiscoverHot>> ListHots(const kit::Context& ctx,
                                                                const store::DiscoverHotFilter& filter) = 0;
  virtual kit::Result<store::DiscoverHot> GetHot(const kit::Context& ctx, std::string_view id) = 0;
  // Keyed by day and platform: a day with two platforms takes two calls, each with its own list.
  virtual kit::Result<std::vector<store::DiscoverHot>> ReplaceHots(const kit::Context& ctx, std::string_view day,
                                                                   std::string_view platform,
                                                                   const std::vector<DiscoverHotInput>& items) = 0;
  virtual kit::Result<std::vector<store::DiscoverNews>> ListNews(const kit::Context& ctx,
                                                                 const store::DiscoverNewsFilter& filter) = 0;
  virtual kit::Result<store::DiscoverNews> GetNews(const kit::Context& ctx, std::string_view id) = 0;
  // The day is the only key, so rows from different sources belong in the same list.
  virtual kit::Result<std::vector<store::DiscoverNews>> ReplaceNews(const kit::Context& ctx, std::string_view day,
                                                                    const std::vector<DiscoverNewsInput>& items) = 0;
  virtual kit::Result<std::vector<store::DiscoverFollowPost>> ListFollowPosts(
      const kit::Context& ctx, const store::DiscoverFollowPostFilter& filter) = 0;
  virtual kit::Result<store::DiscoverFollowPost> GetFollowPost(const kit::Context& ctx, std::string_view id) = 0;
  // Keyed by day and follow: posts of two accounts on one day take two calls.
  virtual kit::Result<std::vector<store::DiscoverFollowPost>> ReplaceFollowPosts(
      const kit::Context& ctx, std::string_view day, std::string_view follow_id,
      const std::vector<DiscoverPostInput>& items) = 0;
};

}  // namespace app::port
