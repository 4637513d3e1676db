// The plan service: the one way to read and change plan items and their
// references. It checks and normalises input (titles, notes, statuses, the
// time order), gives new items and references their ids and times, and
// announces every change of an item on its hub after the storage step
// succeeded; references publish nothing. Safe from any thread: updates run one
// at a time under the service's update lock, everything else takes none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/graph.h"
#include "app/port/plan.h"
#include "app/store/plans.h"
#include "kit/changehub.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace app::plan {

using store::PlanItem;
using store::PlanItemRef;
using store::PlanListFilter;

using ItemInput = port::PlanItemInput;
using RefInput = port::PlanRefInput;
using SearchHit = port::PlanHit;

// Also the relation graph's plan references and the agent tools' plans.
class Service : public port::PlanRefs, public port::Plans {
 public:
  // "plan repository is required" without a repository.
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<store::PlanRepository> plans,
                                                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  kit::Result<std::vector<PlanItem>> List(const kit::Context& ctx, const PlanListFilter& filter) override;
  kit::Result<std::vector<SearchHit>> Search(const kit::Context& ctx, std::string_view query, int64_t limit) override;
  kit::Result<PlanItem> Get(const kit::Context& ctx, std::string_view id) override;
  kit::Result<PlanItem> Create(const kit::Context& ctx, const ItemInput& in) override;
  // The input replaces the whole content; the references read before the
  // write come back with the item.
  kit::Result<PlanItem> Update(const kit::Context& ctx, std::string_view id, const ItemInput& in) override;
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override;
  kit::Result<PlanItem> AddRef(const kit::Context& ctx, std::string_view item_id, const RefInput& in) override;
  kit::Result<PlanItem> DeleteRef(const kit::Context& ctx, std::string_view item_id, std::string_view ref_id) override;
  // Every reference of every item, oldest first.
  kit::Result<std::vector<PlanItemRef>> ListAllRefs(const kit::Context& ctx) override;
  // The references naming (kind, id, old aux) made to name new aux, for an
  // object that moved (a page into another notebook). Publishes nothing.
  kit::Status RetargetRefs(const kit::Context& ctx, std::string_view kind, std::string_view id,
                           std::string_view old_aux, std::string_view new_aux) override;

  std::pair<std::shared_ptr<kit::ChangeQueue>, kit::ChangeHub::Cancel> Subscribe() { return live_->Subscribe(); }

  explicit Service(std::shared_ptr<store::PlanRepository> plans,
                   std::shared_ptr<const kit::WallClock> clock = kit::RealClock())
      : plans_(std::move(plans)),
        clock_(clock ? std::move(clock) : kit::RealClock()),
        live_(std::make_shared<kit::ChangeHub>("plan", std::vector<std::string_view>{"item_id"})) {}

 private:
  std::shared_ptr<store::PlanRepository> plans_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the items
  std::shared_ptr<kit::ChangeHub> live_;
  // Serialises the updates, so that an update's version check and its
  // write are one step.
  kit::Mutex updateMu_;
};

}  // namespace app::plan
