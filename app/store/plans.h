// The storage of plan items and their references to other workspace objects
// in app.db. The store checks nothing about a record's content (titles,
// statuses, kinds, time order); the plan service does. It gives the lookups,
// the time window, the text search, the references and the cascade on delete.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

extern const kit::Error ErrPlanItemNotFound;     // "plan item not found"
extern const kit::Error ErrPlanItemRefNotFound;  // "plan item ref not found"
extern const kit::Error ErrPlanItemRefExists;    // "plan item ref already exists"

struct PlanItemRef {
  std::string ID;
  std::string PlanItemID;
  std::string RefKind;
  std::string RefID;
  std::string RefAux;  // "" when the kind needs none
  kit::Time CreatedAt;
};

struct PlanItem {
  std::string ID;
  std::string Title;
  std::string Notes;
  kit::Time StartAt;  // zero: unscheduled
  kit::Time EndAt;    // zero: no end
  bool AllDay = false;
  std::string Status;
  std::vector<PlanItemRef> Refs;  // oldest first; always a list on reading, ignored on writing
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

// A window from From (included) to To (excluded), compared as stored texts.
struct PlanListFilter {
  kit::Time From;
  kit::Time To;
  bool IncludeUnscheduled = false;
};

class PlanRepository {
 public:
  virtual ~PlanRepository() = default;

  // Checks that the item exists and inserts, in one transaction.
  virtual kit::Status AddRef(const kit::Context& ctx, const PlanItemRef& ref) = 0;
  virtual kit::Status Create(const kit::Context& ctx, const PlanItem& item) = 0;
  // The item with its references, in one transaction.
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status DeleteRef(const kit::Context& ctx, std::string_view item_id, std::string_view ref_id) = 0;
  virtual kit::Result<PlanItem> Get(const kit::Context& ctx, std::string_view id) = 0;
  // Scheduled items of the window by start then id, then (when asked) the
  // unscheduled ones by id.
  virtual kit::Result<std::vector<PlanItem>> List(const kit::Context& ctx, const PlanListFilter& filter) = 0;
  virtual kit::Result<std::vector<PlanItemRef>> ListAllRefs(const kit::Context& ctx) = 0;
  virtual kit::Result<std::vector<PlanItem>> Search(const kit::Context& ctx, std::string_view query,
                                                    int64_t limit) = 0;
  virtual kit::Status Update(const kit::Context& ctx, const PlanItem& item) = 0;
  // Every reference (kind, id, old aux) rewritten to (kind, id, new aux), in
  // one transaction; a reference whose item already holds the new triple is
  // dropped instead. Nothing else of a reference changes.
  virtual kit::Status RetargetRefs(const kit::Context& ctx, std::string_view kind, std::string_view id,
                                   std::string_view old_aux, std::string_view new_aux) = 0;
};

std::shared_ptr<PlanRepository> NewSQLitePlans(std::shared_ptr<internal::sqlite::Conn> db);

}  // namespace app::store
