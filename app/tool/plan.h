// The plan tools: ListPlanItems, SearchPlanContent, GetPlanItem,
// CreatePlanItem, UpdatePlanItem, DeletePlanItem, AddPlanItemRef and
// DeletePlanItemRef, over port::Plans. Times come in and go out as RFC 3339
// in UTC. Safe from any thread as far as the Plans behind them is.
#pragma once

#include <memory>
#include <vector>

#include "app/port/plan.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::tool {

// The eight tools in the order above over api (null: "plan service is not
// configured"), registered as app tools of kPlanGroup.
std::vector<std::shared_ptr<harness::core::Tool>> PlanTools(std::shared_ptr<port::Plans> api);
inline constexpr char kPlanGroup[] = "plan";

}  // namespace app::tool
