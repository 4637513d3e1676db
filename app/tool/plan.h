// The plan tools: ListPlanItems, SearchPlanContent, GetPlanItem,
// CreatePlanItem, UpdatePlanItem, DeletePlanItem, AddPlanItemRef and
// DeletePlanItemRef, over Plans. Times come in and go out as RFC 3339 in
// UTC. Safe from any thread as far as the Plans behind them is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/plans.h"
#include "app/tool/global_search.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::tool {

struct PlanItemInput {
  std::string Title;
  std::string Notes;
  kit::Time Start;  // zero: unscheduled
  kit::Time End;    // zero: not set
  bool AllDay = false;
  std::string Status;
};
struct PlanRefInput {
  std::string Kind;
  std::string ID;
  std::string Aux;
};

// What the tools need of the plan service.
class Plans {
 public:
  virtual ~Plans() = default;
  virtual kit::Result<store::PlanItem> AddRef(const kit::Context& ctx, std::string_view item_id,
                                              const PlanRefInput& in) = 0;
  virtual kit::Result<store::PlanItem> Create(const kit::Context& ctx, const PlanItemInput& in) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<store::PlanItem> DeleteRef(const kit::Context& ctx, std::string_view item_id,
                                                 std::string_view ref_id) = 0;
  virtual kit::Result<store::PlanItem> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<std::vector<store::PlanItem>> List(const kit::Context& ctx,
                                                         const store::PlanListFilter& filter) = 0;
  virtual kit::Result<std::vector<GlobalPlanHit>> Search(const kit::Context& ctx, std::string_view query,
                                                         int limit) = 0;
  virtual kit::Result<store::PlanItem> Update(const kit::Context& ctx, std::string_view id,
                                              const PlanItemInput& in) = 0;
};

// The eight tools in the order above over api (null: "plan service is not
// configured"), registered as app tools of kPlanGroup.
std::vector<std::shared_ptr<harness::core::Tool>> PlanTools(std::shared_ptr<Plans> api);
inline constexpr char kPlanGroup[] = "plan";

}  // namespace app::tool
