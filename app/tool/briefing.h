// The briefing tools: GetBriefing, ListBriefingDays, SaveBriefing and
// DeleteBriefing keep the daily briefings through Briefings. A day is
// always YYYY-MM-DD and always named by the model. Safe from any thread as
// far as the Briefings behind them is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/briefing.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

struct BriefingSaveInput {
  std::string Day;
  std::vector<std::string> Bodies;  // one per item, in order
};

// What the tools need of the briefing service.
class Briefings {
 public:
  virtual ~Briefings() = default;
  virtual kit::Status DeleteByDay(const kit::Context& ctx, std::string_view day) = 0;
  // The day's briefing, or the latest one when the day is blank.
  virtual kit::Result<store::Briefing> Get(const kit::Context& ctx, std::string_view day) = 0;
  // Newest day first.
  virtual kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx) = 0;
  virtual kit::Result<store::Briefing> Save(const kit::Context& ctx, const BriefingSaveInput& in) = 0;
};

// The four tools in the order above over api (null: "briefing service is
// not configured"), registered as app tools of kBriefingGroup.
std::vector<std::shared_ptr<harness::core::Tool>> BriefingTools(std::shared_ptr<Briefings> api);
inline constexpr char kBriefingGroup[] = "briefing";

}  // namespace app::tool
