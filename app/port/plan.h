// The port of the plan items as the agent tools use them, with the inputs
// that write an item and a reference, and the keyword search of the items
// as the global search asks it. The plan service implements them. Thread
// safety: implementations must be safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/plans.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::port {

// The whole content of an item as a caller gives it.
struct PlanItemInput {
  std::string Title;
  std::string Notes;
  kit::Time Start;  // zero: unscheduled
  kit::Time End;    // zero: none
  bool AllDay = false;
  std::string Status;  // "" is "open"
  // On update, the item's updated_at as the caller read it: an item changed
  // since is not written over (kit/version.h). None: not checked.
  std::optional<kit::Time> Version;
};

struct PlanRefInput {
  std::string Kind;  // "notebook_page", "archive_entry" or "lead_board"
  std::string ID;
  std::string Aux;  // the notebook of a page
};

struct PlanHit {
  store::PlanItem Item;  // with its references, Notes empty
  std::string Snippet;
  std::vector<std::string> Fields;  // "title", "notes"
};

// The items matching a keyword query, at most limit of them.
using PlanSearch =
    std::function<kit::Result<std::vector<PlanHit>>(const kit::Context& ctx, std::string_view query, int64_t limit)>;

class Plans {
 public:
  virtual ~Plans();
  virtual kit::Result<store::PlanItem> AddRef(const kit::Context& ctx, std::string_view item_id,
                                              const PlanRefInput& in) = 0;
  virtual kit::Result<store::PlanItem> Create(const kit::Context& ctx, const PlanItemInput& in) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<store::PlanItem> DeleteRef(const kit::Context& ctx, std::string_view item_id,
                                                 std::string_view ref_id) = 0;
  virtual kit::Result<store::PlanItem> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<std::vector<store::PlanItem>> List(const kit::Context& ctx,
                                                         const store::PlanListFilter& filter) = 0;
  virtual kit::Result<std::vector<PlanHit>> Search(const kit::Context& ctx, std::string_view query,
                                                   int64_t limit) = 0;
  // The input replaces the whole content.
  virtual kit::Result<store::PlanItem> Update(const kit::Context& ctx, std::string_view id,
                                              const PlanItemInput& in) = 0;
};

}  // namespace app::port
