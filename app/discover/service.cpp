// The discover service.
#include "app/discover/service.h"

#include <string_view>

#include "kit/id.h"
#include "kit/text.h"

namespace app::discover {

// Checks and trims incoming records, completes them with ids and times, and passes them to the
// repository. One rule table drives the text checks: each build function lists its input fields
// with their destinations, and applyDiscoverRules pairs them by position with that record's rows.
// The public write methods then add what the input can't supply, such as day, owner, id and
// creation time. A list is built in full before the repository is called, so one bad entry stops
// the write and leaves the stored list alone.
const std::vector<FieldRule>& FieldRules() {
  // Row order within a record matters twice: it must match the arrays in the build functions, and
  // it decides which fault is reported first. A new row needs a new array entry at the same place.
  static const std::vector<FieldRule> rules = {
      {"follow", "platform", true, 40},   {"follow", "handle", true, 80},
      {"follow", "display_name", false, 80}, {"follow", "avatar", false, 40},
      {"follow", "url", false, 2000},     {"follow", "external_id", false, 120},
      {"hot", "title", true, 200},        {"hot", "heat", false, 40},
      {"hot", "summary", false, 4000},    {"hot", "url", false, 2000},
      {"hot", "source_ref", false, 200},  {"news", "source", true, 80},
      {"news", "title", true, 200},       {"news", "region", false, 40},
      {"news", "summary", false, 4000},   {"news", "url", false, 2000},
      {"news", "cover", false, 2000},     {"news", "source_ref", false, 200},
      {"post", "text", true, 8000},       {"post", "media_hint", false, 200},
      {"post", "url", false, 2000},       {"post", "likes", false, 40},
      {"post", "source_ref", false, 200},
  };
  return rules;
}

namespace {

// One text field of an input and where its checked value goes.
struct DiscoverField {
  // Both pointers are borrowed from the caller's input and record, so they must stay alive for the
  // whole check.
  const std::string* in;
  std::string* out;
};

// Applies the rules of record, in table order, to fields given in that same
// order: each value trimmed, required ones not empty, none over its limit.
template <size_t N>
kit::Status applyDiscoverRules(std::string_view record, const DiscoverField (&fields)[N]) {
  // Counts only the rows of this record, so the array must hold one entry for each of them. For
  // "hot", next goes from 0 to 4 while the follow, news and post rows are skipped.
  size_t next = 0;
  for (const FieldRule& rule : FieldRules()) {
    if (rule.Record != record) continue;
    const DiscoverField& f = fields[next++];
    // Trimming comes first, so surrounding blanks neither satisfy a required field nor count
    // towards its limit. The view points into the input; the text is copied only once it has
    // passed.
    std::string_view v = kit::TrimSpace(*f.in);
    if (rule.Required && v.empty()) return kit::Failf(kit::ErrorKind::kInvalid, "{} is required", rule.Field);
    // The limit is inclusive and counts characters, not bytes: 40 three-byte characters take 120
    // bytes and still pass a limit of 40, while 41 fail.
    if (kit::RuneCount(v) > rule.Limit) {
      return kit::Failf(kit::ErrorKind::kInvalid, "{} must be at most {} characters", rule.Field, rule.Limit);
    }
    *f.out = std::string(v);
  }
  return {};
}

// Shared by create and update, so it leaves the id, CreatedAt and UpdatedAt for the caller to set.
kit::Result<DiscoverFollow> buildFollow(const FollowInput& in) {
  DiscoverFollow f;
  const DiscoverField fields[] = {{&in.Platform, &f.Platform},       {&in.Handle, &f.Handle},
                                  {&in.DisplayName, &f.DisplayName}, {&in.Avatar, &f.Avatar},
                                  {&in.URL, &f.URL},                 {&in.ExternalID, &f.ExternalID}};
  if (auto st = applyDiscoverRules("follow", fields); !st) return kit::Fail(st.error());
  // Runs after the rules, so a display name of blanks has already become empty and the handle is
  // already trimmed. Both fields have a limit of 80, so the copied handle fits.
  if (f.DisplayName.empty()) f.DisplayName = f.Handle;
  f.LastPostAt = in.LastPostAt.UTC();
  return f;
}

// Callers pass now in UTC, so the result is in UTC whichever branch is taken.
kit::Time discoverFetched(const kit::Time& given, const kit::Time& now) { return given.IsZero() ? now : given.UTC(); }

// Leaves the day, platform, id and CreatedAt to ReplaceHots, which knows the list the entry
// belongs to.
kit::Result<DiscoverHot> buildHot(const HotInput& in, const kit::Time& now) {
  DiscoverHot h;
  const DiscoverField fields[] = {{&in.Title, &h.Title}, {&in.Heat, &h.Heat},           {&in.Summary, &h.Summary},
                                  {&in.URL, &h.URL},     {&in.SourceRef, &h.SourceRef}};
  if (auto st = applyDiscoverRules("hot", fields); !st) return kit::Fail(st.error());
  // Copied unchecked, because the fallback rank depends on the entry's position, which is known
  // only in ReplaceHots.
  h.Rank = in.Rank;
  h.FetchedAt = discoverFetched(in.FetchedAt, now);
  return h;
}

kit::Result<DiscoverNews> buildNews(const NewsInput& in, const kit::Time& now) {
  DiscoverNews n;
  const DiscoverField fields[] = {{&in.Source, &n.Source},   {&in.Title, &n.Title}, {&in.Region, &n.Region},
                                  {&in.Summary, &n.Summary}, {&in.URL, &n.URL},     {&in.Cover, &n.Cover},
                                  {&in.SourceRef, &n.SourceRef}};
  if (auto st = applyDiscoverRules("news", fields); !st) return kit::Fail(st.error());
  // Unlike the fetch time, a missing publication time isn't replaced by now.
  n.PublishedAt = in.PublishedAt.UTC();
  n.FetchedAt = discoverFetched(in.FetchedAt, now);
  return n;
}

// The follow id isn't part of the input; ReplaceFollowPosts sets it along with the day, id and
// CreatedAt.
kit::Result<DiscoverFollowPost> buildPost(const PostInput& in, const kit::Time& now) {
  DiscoverFollowPost p;
  const DiscoverField fields[] = {{&in.Text, &p.Text},
                                  {&in.MediaHint, &p.MediaHint},
                                  {&in.URL, &p.URL},
                                  {&in.Likes, &p.Likes},
                                  {&in.SourceRef, &p.SourceRef}};
  if (auto st = applyDiscoverRules("post", fields); !st) return kit::Fail(st.error());
  p.PublishedAt = in.PublishedAt.UTC();
  p.FetchedAt = discoverFetched(in.FetchedAt, now);
  return p;
}

// Returns its own trimmed copy, so the result doesn't depend on the caller's buffer. The message
// names the kind of id that is missing.
kit::Result<std::string> discoverRequiredID(std::string_view id, const char* message) {
  std::string_view t = kit::TrimSpace(id);
  if (t.empty()) return kit::Fail(message);
  return std::string(t);
}

}  // namespace

kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<DiscoverRepository> repo,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("discover repository is required");
  // The constructor is private, so std::make_shared couldn't call it.
  std::shared_ptr<Service> s(new Service());
  s->repo_ = std::move(repo);
  // The default argument covers only an omitted clock; this also covers a null one passed
  // explicitly.
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  return s;
}

kit::Result<std::vector<DiscoverFollow>> Service::ListFollows(const kit::Context& ctx) {
  return repo_->ListFollows(ctx);
}

kit::Result<DiscoverFollow> Service::GetFollow(const kit::Context& ctx, std::string_view id) {
  auto t = discoverRequiredID(id, "follow id is required");
  if (!t) return kit::Fail(t.error());
  return repo_->GetFollow(ctx, *t);
}

// Platform is checked before handle, so two blank arguments report the platform. The trimmed views
// point into the caller's text and are used only during this call.
kit::Result<DiscoverFollow> Service::GetFollowByPlatformHandle(const kit::Context& ctx, std::string_view platform,
                                                               std::string_view handle) {
  std::string_view p = kit::TrimSpace(platform);
  if (p.empty()) return kit::Fail(kit::Error::Invalid("platform is required"));
  std::string_view h = kit::TrimSpace(handle);
  if (h.empty()) return kit::Fail(kit::Error::Invalid("handle is required"));
  return repo_->GetFollowByPlatformHandle(ctx, p, h);
}

kit::Result<DiscoverFollow> Service::CreateFollow(const kit::Context& ctx, const FollowInput& in) {
  auto f = buildFollow(in);
  if (!f) return kit::Fail(f.error());
  f->ID = kit::NewID();
  f->CreatedAt = clock_->Now().UTC();
  // Copies the first reading instead of asking the clock again, so a new follow has exactly equal
  // times.
  f->UpdatedAt = f->CreatedAt;
  // Uniqueness isn't checked here; a clash comes back as the repository's error.
  if (auto st = repo_->CreateFollow(ctx, *f); !st) return kit::Fail(st.error());
  return f;
}

// Faults are found in a fixed order: blank id, unknown follow, then bad fields. An unknown id is
// therefore reported even when the input is invalid too.
kit::Result<DiscoverFollow> Service::UpdateFollow(const kit::Context& ctx, std::string_view id,
                                                  const FollowInput& in) {
  auto t = discoverRequiredID(id, "follow id is required");
  if (!t) return kit::Fail(t.error());
  auto stored = repo_->GetFollow(ctx, *t);
  if (!stored) return kit::Fail(stored.error());
  auto f = buildFollow(in);
  if (!f) return kit::Fail(f.error());
  // Only the id and creation time survive from the stored row. The rest comes from the input, so a
  // field left out of it is cleared.
  f->ID = stored->ID;
  f->CreatedAt = stored->CreatedAt;
  f->UpdatedAt = clock_->Now().UTC();
  if (auto st = repo_->UpdateFollow(ctx, *f); !st) return kit::Fail(st.error());
  return f;
}

kit::Status Service::DeleteFollow(const kit::Context& ctx, std::string_view id) {
  auto t = discoverRequiredID(id, "follow id is required");
  if (!t) return kit::Fail(t.error());
  return repo_->DeleteFollow(ctx, *t);
}

// Refuses only a blank kind; whether the kind is a known one is left to the repository.
kit::Result<std::vector<std::string>> Service::ListDays(const kit::Context& ctx, std::string_view kind) {
  std::string_view k = kit::TrimSpace(kind);
  if (k.empty()) return kit::Fail(kit::Error::Invalid("kind is required"));
  return repo_->ListDays(ctx, k);
}

kit::Result<std::vector<DiscoverHot>> Service::ListHots(const kit::Context& ctx, const DiscoverHotFilter& filter) {
  return repo_->ListHots(ctx, filter);
}

kit::Result<DiscoverHot> Service::GetHot(const kit::Context& ctx, std::string_view id) {
  auto t = discoverRequiredID(id, "hot id is required");
  if (!t) return kit::Fail(t.error());
  return repo_->GetHot(ctx, *t);
}

kit::Result<std::vector<DiscoverHot>> Service::ReplaceHots(const kit::Context& ctx, std::string_view day,
                                                           std::string_view platform,
                                                           const std::vector<HotInput>& items) {
  std::string_view p = kit::TrimSpace(platform);
  if (p.empty()) return kit::Fail(kit::Error::Invalid("platform is required"));
  // One reading serves the whole list, so its entries share CreatedAt and any fetch time filled in
  // by default.
  kit::Time now = clock_->Now().UTC();
  // The rows carry the trimmed day, but its format isn't checked here. A bad entry is therefore
  // reported before a bad day.
  std::string d(kit::TrimSpace(day));
  std::vector<DiscoverHot> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto h = buildHot(items[i], now);
    // Positions count from 0, so a blank title in the second entry gives "hot 1: title is
    // required".
    if (!h) return kit::Fail(kit::Wrap(h.error(), "hot {}", i));
    h->Day = d;
    h->Platform = std::string(p);
    // A rank below 1 becomes the entry's place in the list, counted from 1; a given rank is kept
    // even if it repeats. Ranks 5, 0, 5 become 5, 2, 5, and the entries aren't reordered.
    if (h->Rank < 1) h->Rank = static_cast<int64_t>(i) + 1;
    h->CreatedAt = now;
    h->ID = kit::NewID();
    out.push_back(std::move(*h));
  }
  // Also reached with no items, in which case the empty list replaces whatever was stored for that
  // day and platform.
  if (auto st = repo_->ReplaceHots(ctx, day, p, out); !st) return kit::Fail(st.error());
  return out;
}

kit::Result<std::vector<DiscoverNews>> Service::ListNews(const kit::Context& ctx, const DiscoverNewsFilter& filter) {
  return repo_->ListNews(ctx, filter);
}

kit::Result<DiscoverNews> Service::GetNews(const kit::Context& ctx, std::string_view id) {
  auto t = discoverRequiredID(id, "news id is required");
  if (!t) return kit::Fail(t.error());
  return repo_->GetNews(ctx, *t);
}

// The list is keyed by day alone, so one call covers the news of all sources for that day.
kit::Result<std::vector<DiscoverNews>> Service::ReplaceNews(const kit::Context& ctx, std::string_view day,
                                                            const std::vector<NewsInput>& items) {
  kit::Time now = clock_->Now().UTC();
  std::string d(kit::TrimSpace(day));
  std::vector<DiscoverNews> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto n = buildNews(items[i], now);
    if (!n) return kit::Fail(kit::Wrap(n.error(), "news {}", i));
    n->Day = d;
    n->CreatedAt = now;
    n->ID = kit::NewID();
    out.push_back(std::move(*n));
  }
  if (auto st = repo_->ReplaceNews(ctx, day, out); !st) return kit::Fail(st.error());
  return out;
}

kit::Result<std::vector<DiscoverFollowPost>> Service::ListFollowPosts(const kit::Context& ctx,
                                                                      const DiscoverFollowPostFilter& filter) {
  return repo_->ListFollowPosts(ctx, filter);
}

kit::Result<DiscoverFollowPost> Service::GetFollowPost(const kit::Context& ctx, std::string_view id) {
  auto t = discoverRequiredID(id, "follow post id is required");
  if (!t) return kit::Fail(t.error());
  return repo_->GetFollowPost(ctx, *t);
}

kit::Result<std::vector<DiscoverFollowPost>> Service::ReplaceFollowPosts(const kit::Context& ctx,
                                                                         std::string_view day,
                                                                         std::string_view follow_id,
                                                                         const std::vector<PostInput>& items) {
  auto fid = discoverRequiredID(follow_id, "follow id is required");
  if (!fid) return kit::Fail(fid.error());
  // Looks the follow up only to prove that it exists, before any entry is checked, so posts aren't
  // built for an unknown follow.
  if (auto f = repo_->GetFollow(ctx, *fid); !f) return kit::Fail(f.error());
  kit::Time now = clock_->Now().UTC();
  std::string d(kit::TrimSpace(day));
  std::vector<DiscoverFollowPost> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto p = buildPost(items[i], now);
    if (!p) return kit::Fail(kit::Wrap(p.error(), "post {}", i));
    p->Day = d;
    // Uses the trimmed id, the same value that was looked up above and is passed to the repository
    // below.
    p->FollowID = *fid;
    p->CreatedAt = now;
    p->ID = kit::NewID();
    out.push_back(std::move(*p));
  }
  if (auto st = repo_->ReplaceFollowPosts(ctx, day, *fid, out); !st) return kit::Fail(st.error());
  return out;
}

}  // namespace app::discover
