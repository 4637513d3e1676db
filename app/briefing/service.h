// The briefing service: one digest per calendar day, an ordered list of
// short lines. It checks the day (strict YYYY-MM-DD naming a real date) and
// the bodies, creates the day's briefing or replaces its whole content, and
// reads, lists and deletes briefings by day. No state, no lock: safe from
// any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/briefing.h"
#include "app/store/briefing.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::briefing {

using store::Briefing;
using store::BriefingItem;
using store::BriefingRepository;

using store::ErrBriefingExists;    // "briefing for this day already exists"
using store::ErrBriefingNotFound;  // "briefing not found"

inline constexpr size_t kBodyLimit = 2000;

using ItemInput = port::BriefingItemInput;
using SaveInput = port::BriefingSaveInput;

// Also the agent tools' briefings.
class Service : public port::Briefings {
 public:
  // "briefing repository is required" without a repository.
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<BriefingRepository> repo,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  // Creates or replaces the day's briefing; gives it as read back.
  kit::Result<Briefing> Save(const kit::Context& ctx, const SaveInput& in) override;
  // A blank day gives the newest briefing.
  kit::Result<Briefing> Get(const kit::Context& ctx, std::string_view day) override;
  kit::Result<Briefing> GetByDay(const kit::Context& ctx, std::string_view day);
  kit::Result<Briefing> Latest(const kit::Context& ctx);
  // Newest day first; empty when there is none.
  kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx) override;
  kit::Status DeleteByDay(const kit::Context& ctx, std::string_view day) override;

 private:
  Service() = default;
  std::shared_ptr<BriefingRepository> repo_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the rows
};

// The trimmed day when it is YYYY-MM-DD (four-digit year, two-digit month
// and day) naming a real date: "day is required" when blank, "invalid day
// <quoted>: <cause>" otherwise.
kit::Result<std::string> normalizeDay(std::string_view day);

}  // namespace app::briefing
