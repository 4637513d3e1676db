// The discover feeds in app.db: followed accounts, and per day the hot list
// of each platform, the news and the posts of followed accounts. Days are
// calendar dates written YYYY-MM-DD; the store normalises every day it is
// given and refuses any other text. Twenty built-in follows are seeded at
// every start without touching the user's edits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

extern const kit::Error ErrDiscoverFollowNotFound;      // "discover follow not found"
extern const kit::Error ErrDiscoverFollowExists;        // "discover follow already exists"
extern const kit::Error ErrDiscoverHotNotFound;         // "discover hot not found"
extern const kit::Error ErrDiscoverNewsNotFound;        // "discover news not found"
extern const kit::Error ErrDiscoverFollowPostNotFound;  // "discover follow post not found"

struct DiscoverFollow {
  std::string ID;
  std::string Platform;
  std::string Handle;  // unique with the platform, compared exactly
  std::string DisplayName;
  std::string Avatar;
  std::string URL;
  std::string ExternalID;
  kit::Time LastPostAt;  // zero when unknown
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct DiscoverHot {
  std::string ID;
  std::string Day;
  std::string Platform;
  int64_t Rank = 0;
  std::string Title;
  std::string Heat;
  std::string Summary;
  std::string URL;
  std::string SourceRef;
  kit::Time FetchedAt;  // zero when unknown
  kit::Time CreatedAt;
};

struct DiscoverNews {
  std::string ID;
  std::string Day;
  std::string Source;
  std::string Region;
  std::string Title;
  std::string Summary;
  std::string URL;
  std::string Cover;
  kit::Time PublishedAt;  // zero when unknown
  std::string SourceRef;
  kit::Time FetchedAt;
  kit::Time CreatedAt;
};

struct DiscoverFollowPost {
  std::string ID;
  std::string Day;
  std::string FollowID;
  std::string Text;
  std::string MediaHint;
  std::string URL;
  std::string Likes;  // the like count as text
  kit::Time PublishedAt;
  std::string SourceRef;
  kit::Time FetchedAt;
  kit::Time CreatedAt;
};

// Day is required; an empty field restricts nothing, others compare exactly.
struct DiscoverHotFilter {
  std::string Day;
  std::string Platform;
};
struct DiscoverNewsFilter {
  std::string Day;
  std::string Region;
};
struct DiscoverFollowPostFilter {
  std::string Day;
  std::string FollowID;
  std::string Platform;
};

class DiscoverRepository {
 public:
  virtual ~DiscoverRepository() = default;

  virtual kit::Status CreateFollow(const kit::Context& ctx, const DiscoverFollow& f) = 0;
  // The follow with its posts of every day, in one transaction.
  virtual kit::Status DeleteFollow(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<DiscoverFollow> GetFollow(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<DiscoverFollow> GetFollowByPlatformHandle(const kit::Context& ctx, std::string_view platform,
                                                                std::string_view handle) = 0;
  virtual kit::Result<DiscoverFollowPost> GetFollowPost(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<DiscoverHot> GetHot(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<DiscoverNews> GetNews(const kit::Context& ctx, std::string_view id) = 0;
  // The distinct days of "hot", "news" or "follow" entries, newest first.
  virtual kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx, std::string_view kind) = 0;
  virtual kit::Result<std::vector<DiscoverFollowPost>> ListFollowPosts(const kit::Context& ctx,
                                                                       const DiscoverFollowPostFilter& filter) = 0;
  virtual kit::Result<std::vector<DiscoverFollow>> ListFollows(const kit::Context& ctx) = 0;
  virtual kit::Result<std::vector<DiscoverHot>> ListHots(const kit::Context& ctx, const DiscoverHotFilter& filter) = 0;
  virtual kit::Result<std::vector<DiscoverNews>> ListNews(const kit::Context& ctx, const DiscoverNewsFilter& filter) = 0;
  // Each replaces one day's set (of a follow, of a platform) whole.
  virtual kit::Status ReplaceFollowPosts(const kit::Context& ctx, std::string_view day, std::string_view follow_id,
                                         const std::vector<DiscoverFollowPost>& posts) = 0;
  virtual kit::Status ReplaceHots(const kit::Context& ctx, std::string_view day, std::string_view platform,
                                  const std::vector<DiscoverHot>& hots) = 0;
  virtual kit::Status ReplaceNews(const kit::Context& ctx, std::string_view day,
                                  const std::vector<DiscoverNews>& news) = 0;
  virtual kit::Status UpdateFollow(const kit::Context& ctx, const DiscoverFollow& f) = 0;
};

std::shared_ptr<DiscoverRepository> NewSQLiteDiscover(std::shared_ptr<internal::sqlite::Conn> db);

// The trimmed day when it is a real date written YYYY-MM-DD: "discover day is
// required" for a blank text, "parse discover day <quoted>: <cause>" (logged)
// otherwise.
kit::Result<std::string> normalizeDiscoverDay(std::string_view day);

// One built-in follow: its fixed id, platform, handle, name, monogram and
// profile address.
struct DiscoverSeedFollow {
  const char* id;
  const char* platform;
  const char* handle;
  const char* display_name;
  const char* avatar;
  const char* url;
};
// The twenty built-in follows, in seeding order.
const std::vector<DiscoverSeedFollow>& DiscoverSeedFollows();

}  // namespace app::store
