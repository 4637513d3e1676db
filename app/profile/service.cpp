// The user profile service.
#include "app/profile/service.h"

#include <algorithm>

#include "kit/id.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace app::profile {

namespace {

// The four limits count characters as kit::RuneCount does, not bytes, and are inclusive: a name of
// 40 characters passes, one of 41 fails.
constexpr size_t kDisplayNameLimit = 40;
constexpr size_t kSummaryLimit = 400;
constexpr size_t kItemTitleLimit = 80;
constexpr size_t kItemContentLimit = 400;

bool profileSetHas(const std::vector<std::string>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The trimmed text, or "<label> must be <= <limit> characters".
kit::Result<std::string> clipRunes(std::string_view label, std::string_view text, size_t limit) {
  // Trimming comes before counting, so blanks at the ends do not use up the limit. Blank text
  // succeeds as an empty string; callers that require a value must test for that themselves.
  std::string_view t = kit::TrimSpace(text);
  if (kit::RuneCount(t) > limit) {
    return kit::Failf(kit::ErrorKind::kInvalid, "{} must be <= {} characters", label, limit);
  }
  return std::string(t);
}

// Checks kind, title, content and source in that order and returns the first failure, so the
// caller sees one error per save.
kit::Result<UserProfileItem> buildItem(const ItemInput& in, size_t position, const kit::Time& now) {
  std::string_view kind = kit::TrimSpace(in.Kind);
  // The match is exact and case-sensitive on the trimmed value: " work " passes, " Work " does
  // not. The message quotes the input untrimmed, so stray blanks show.
  if (!profileSetHas(AllowedKinds(), kind)) {
    return kit::Failf(kit::ErrorKind::kInvalid, "unknown profile kind {}", kit::Quote(in.Kind));
  }
  auto title = clipRunes("title", in.Title, kItemTitleLimit);
  if (!title) return kit::Fail(title.error());
  if (title->empty()) return kit::Fail(kit::Error::Invalid("item title is required"));
  auto content = clipRunes("content", in.Content, kItemContentLimit);
  if (!content) return kit::Fail(content.error());
  if (content->empty()) return kit::Fail(kit::Error::Invalid("item content is required"));
  std::string_view source = kit::TrimSpace(in.Source);
  // The default goes in before the check, so "agent" must stay in AllowedSources or every item
  // without a source would be refused.
  if (source.empty()) source = "agent";
  if (!profileSetHas(AllowedSources(), source)) {
    return kit::Failf(kit::ErrorKind::kInvalid, "unknown profile source {}", kit::Quote(in.Source));
  }
  UserProfileItem item;
  // Ids are not carried over from the stored items: saving the same item again gives it a new one.
  item.ID = kit::NewID();
  item.Kind = std::string(kind);
  item.Title = std::move(*title);
  item.Content = std::move(*content);
  item.Source = std::string(source);
  item.SourceRef = std::string(kit::TrimSpace(in.SourceRef));
  item.Enabled = true;
  item.SortOrder = static_cast<int64_t>(position);
  item.CreatedAt = now;
  item.UpdatedAt = now;
  return item;
}

}  // namespace

const std::vector<std::string>& AllowedKinds() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialisation thread-safe.
  static const std::vector<std::string> kinds = {"persona", "work", "interest", "focus"};
  return kinds;
}

const std::vector<std::string>& AllowedSources() {
  static const std::vector<std::string> sources = {"user", "agent", "archive", "note", "lead", "onboarding"};
  return sources;
}

bool IsEmpty(const UserProfile& p) {
  return kit::TrimSpace(p.DisplayName).empty() && kit::TrimSpace(p.Summary).empty() && p.Items.empty();
}

kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<ProfileRepository> repo,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("profile repository is required");
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<Service> s(new Service());
  s->repo_ = std::move(repo);
  // A null clock passed explicitly also falls back to the real one.
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  return s;
}

kit::Result<UserProfile> Service::Get(const kit::Context& ctx) { return repo_->Get(ctx); }

kit::Result<bool> Service::Empty(const kit::Context& ctx) {
  auto p = repo_->Get(ctx);
  if (!p) return kit::Fail(p.error());
  return IsEmpty(*p);
}

kit::Result<UserProfile> Service::Save(const kit::Context& ctx, const SaveInput& in) {
  // Read first so that a missing profile fails before anything is checked or written, and so that
  // fields the input lacks can be kept.
  auto current = repo_->Get(ctx);
  if (!current) return kit::Fail(current.error());
  auto name = clipRunes("display_name", in.DisplayName, kDisplayNameLimit);
  if (!name) return kit::Fail(name.error());
  auto summary = clipRunes("summary", in.Summary, kSummaryLimit);
  if (!summary) return kit::Fail(summary.error());
  if (summary->empty()) return kit::Fail(kit::Error::Invalid("summary is required"));
  if (in.Items.empty()) return kit::Fail(kit::Error::Invalid("at least one profile item is required"));
  kit::Time now = clock_->Now().UTC();
  // All items are built before the first write: if the fourth is bad, the stored profile stays
  // untouched.
  std::vector<UserProfileItem> items;
  items.reserve(in.Items.size());
  for (size_t i = 0; i < in.Items.size(); ++i) {
    auto item = buildItem(in.Items[i], i, now);
    if (!item) return kit::Fail(item.error());
    items.push_back(std::move(*item));
  }
  // Starting from the stored profile keeps what is not overwritten below, such as CreatedAt.
  UserProfile updated = std::move(*current);
  updated.DisplayName = std::move(*name);
  updated.Summary = std::move(*summary);
  updated.UpdatedAt = now;
  if (auto st = repo_->Update(ctx, updated); !st) return kit::Fail(st.error());
  if (auto st = repo_->ReplaceItems(ctx, items); !st) return kit::Fail(st.error());
  return repo_->Get(ctx);
}

kit::Result<UserProfile> Service::Clear(const kit::Context& ctx) {
  if (auto st = repo_->Clear(ctx); !st) return kit::Fail(st.error());
  return repo_->Get(ctx);
}

}  // namespace app::profile
