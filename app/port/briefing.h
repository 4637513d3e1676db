// The port of the daily briefings as the agent tools use them, with the
// input that creates or replaces a day's briefing. The briefing service
// implements it. Thread safety: implementations must be safe to call from
// many threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/store/briefing.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::port {

struct BriefingItemInput {
  std::string Body;
};

struct BriefingSaveInput {
  std::string Day;
  std::vector<BriefingItemInput> Items;  // in order
};

class Briefings {
 public:
  virtual ~Briefings();
  virtual kit::Status DeleteByDay(const kit::Context& ctx, std::string_view day) = 0;
  // The day's briefing, or the latest one when the day is blank.
  virtual kit::Result<store::Briefing> Get(const kit::Context& ctx, std::string_view day) = 0;
  // Newest day first.
  virtual kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx) = 0;
  // Creates or replaces the day's briefing; gives it as read back.
  virtual kit::Result<store::Briefing> Save(const kit::Context& ctx, const BriefingSaveInput& in) = 0;
};

}  // namespace app::port
