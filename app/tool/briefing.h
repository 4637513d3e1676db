// The briefing tools: GetBriefing, ListBriefingDays, SaveBriefing and
// DeleteBriefing keep the daily briefings through port::Briefings. A day
// is always YYYY-MM-DD and always named by the model. Safe from any thread
// as far as the Briefings behind them is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/briefing.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

// The four tools in the order above over api (null: "briefing service is
// not configured"), registered as app tools of kBriefingGroup.
std::vector<std::shared_ptr<harness::core::Tool>> BriefingTools(std::shared_ptr<port::Briefings> api);
inline constexpr char kBriefingGroup[] = "briefing";

}  // namespace app::tool
