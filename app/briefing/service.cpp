// The briefing service.
#include "app/briefing/service.h"

#include <optional>

#include <fmt/format.h>

#include "kit/id.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace app::briefing {

namespace {

// Century years count only when divisible by 400: 2000 and 2024 are leap years, 1900 is not.
bool briefingLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Nothing when text is YYYY-MM-DD naming a real date, else what is wrong.
std::optional<std::string> briefingDayFault(std::string_view text) {
  // Does no bounds check of its own; callers must know that from + n fits in the text.
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  // The length test has to come first: || stops there, so the fixed positions after it are never
  // read past the end. The length is in bytes, so full-width digits fail here too.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(0, 4) || !digits(5, 2) || !digits(8, 2)) {
    return std::string("want four-digit year, two-digit month and two-digit day as YYYY-MM-DD");
  }
  // Runs only on checked digits, so no sign or junk can enter: "2025" builds up as 2, 20, 202,
  // 2025.
  auto number = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  int year = number(0, 4);
  int month = number(5, 2);
  int day = number(8, 2);
  // Must precede the table lookup, because month 00 would index -1 and month 13 would run past the
  // end.
  if (month < 1 || month > 12) return std::string("month out of range");
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February 2024 gives 28 + 1 = 29, February 1900 stays at 28.
  int last = kDays[month - 1] + (month == 2 && briefingLeapYear(year) ? 1 : 0);
  if (day < 1 || day > last) return std::string("day out of range");
  return std::nullopt;
}

// The trimmed bodies, or the first fault.
kit::Result<std::vector<std::string>> buildBodies(const std::vector<ItemInput>& items) {
  if (items.empty()) return kit::Fail(kit::Error::Invalid("at least one briefing item is required"));
  std::vector<std::string> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // The view points into the caller's item and is copied only when it is stored. Trimming comes
    // before the limit, so surrounding blanks don't count towards it.
    std::string_view body = kit::TrimSpace(items[i].Body);
    // The index in the message is zero-based, while the stored SortOrder starts at 1.
    if (body.empty()) return kit::Failf(kit::ErrorKind::kInvalid, "briefing item {} body is required", i);
    // Counts runes, not bytes: 2000 Chinese characters of three bytes each still pass.
    if (kit::RuneCount(body) > kBodyLimit) {
      return kit::Failf(kit::ErrorKind::kInvalid, "briefing item {} body must be <= {} runes", i, kBodyLimit);
    }
    out.emplace_back(body);
  }
  return out;
}

// Expects bodies that buildBodies has already checked. Every call makes fresh item IDs, so
// replacing a briefing never reuses the old ones.
std::vector<BriefingItem> newItems(const std::string& briefing_id, const std::vector<std::string>& bodies,
                                   const kit::Time& now) {
  std::vector<BriefingItem> out;
  out.reserve(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    BriefingItem item;
    item.ID = kit::NewID();
    item.BriefingID = briefing_id;
    item.Body = bodies[i];
    item.SortOrder = static_cast<int64_t>(i) + 1;
    item.CreatedAt = now;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

kit::Result<std::string> normalizeDay(std::string_view day) {
  std::string_view t = kit::TrimSpace(day);
  if (t.empty()) return kit::Fail(kit::Error::Invalid("day is required"));
  if (auto fault = briefingDayFault(t)) {
    // The fault becomes the cause under a message that quotes the trimmed text, so callers can
    // tell the bad input from the reason.
    kit::Error cause(*fault);
    return kit::Fail(kit::Wrap(cause, "invalid day {}", kit::Quote(t)));
  }
  return std::string(t);
}

kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<BriefingRepository> repo,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("briefing repository is required");
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Service> s(new Service());
  s->repo_ = std::move(repo);
  // A null clock passed explicitly also falls back to the real one, which lets Save use clock_
  // unchecked.
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  return s;
}

// Validates day and items before touching the repository, so refused input leaves the stored
// briefing as it was.
kit::Result<Briefing> Service::Save(const kit::Context& ctx, const SaveInput& in) {
  auto day = normalizeDay(in.Day);
  if (!day) return kit::Fail(day.error());
  auto bodies = buildBodies(in.Items);
  if (!bodies) return kit::Fail(bodies.error());
  // One reading stamps the briefing and its items, so their times agree exactly on a first save.
  kit::Time now = clock_->Now().UTC();
  auto stored = repo_->GetByDay(ctx, *day);
  // Only "not found" may lead on to a create; another read error must not be mistaken for an empty
  // day.
  if (!stored && !stored.error().Is(ErrBriefingNotFound)) return kit::Fail(stored.error());
  Briefing b;
  b.Day = *day;
  b.GeneratedAt = now;
  b.UpdatedAt = now;
  if (!stored) {
    b.ID = kit::NewID();
    b.CreatedAt = now;
    b.Items = newItems(b.ID, *bodies, now);
    if (auto st = repo_->Create(ctx, b); !st) return kit::Fail(st.error());
  } else {
    // ID and CreatedAt carry over, while the generated and updated times move to now.
    b.ID = stored->ID;
    b.CreatedAt = stored->CreatedAt;
    b.Items = newItems(b.ID, *bodies, now);
    if (auto st = repo_->Replace(ctx, b); !st) return kit::Fail(st.error());
  }
  return repo_->GetByDay(ctx, *day);
}

kit::Result<Briefing> Service::Get(const kit::Context& ctx, std::string_view day) {
  // Only blank text means the newest; a malformed day still fails in GetByDay.
  if (kit::TrimSpace(day).empty()) return repo_->Latest(ctx);
  return GetByDay(ctx, day);
}

kit::Result<Briefing> Service::GetByDay(const kit::Context& ctx, std::string_view day) {
  auto d = normalizeDay(day);
  if (!d) return kit::Fail(d.error());
  return repo_->GetByDay(ctx, *d);
}

kit::Result<Briefing> Service::Latest(const kit::Context& ctx) { return repo_->Latest(ctx); }

kit::Result<std::vector<std::string>> Service::ListDays(const kit::Context& ctx) { return repo_->ListDays(ctx); }

// Unlike Get, a blank day is an error here, so it can't delete the newest briefing.
kit::Status Service::DeleteByDay(const kit::Context& ctx, std::string_view day) {
  auto d = normalizeDay(day);
  if (!d) return kit::Fail(d.error());
  return repo_->DeleteByDay(ctx, *d);
}

}  // namespace app::briefing
