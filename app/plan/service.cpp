// Plan items: the rules of an item's content, the time window of a list, the
// search hits, and the references.
#include "app/plan/service.h"

#include <array>

#include "app/store/search.h"
#include "kit/id.h"
#include "kit/text.h"
#include "kit/version.h"

namespace app::plan {

namespace {

// Trims and checks plan item input, hands it to the repository and tells the live subscribers.
// Create and Update share buildItem for the content and add the id, stamps and references
// themselves. A change is published only after the repository accepted the write, so a refused
// operation announces nothing. Lookups and reference operations mostly check their arguments and
// pass through; adding or deleting a reference ends with a fresh read of the item.
constexpr size_t kPlanTitleMax = 80;
constexpr size_t kPlanNotesMax = 2000;
constexpr std::array<std::string_view, 4> kPlanStatuses = {"open", "doing", "done", "cancelled"};
constexpr std::array<std::string_view, 3> kPlanRefKinds = {"lead_board", "archive_entry", "notebook_page"};

// Compares exactly, case included, so "Done" is not a status although "done" is.
template <size_t N>
bool planOneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

// Returns the first broken rule as an error, in the order title, notes, status, times. The item it
// builds has no stamps or references; the caller must fill them in.
kit::Result<PlanItem> buildItem(std::string_view id, const ItemInput& in) {
  std::string_view title = kit::TrimSpace(in.Title);
  if (title.empty()) return kit::Fail(kit::Error::Invalid("title is required"));
  // Counts characters, not bytes: 80 Chinese characters take 240 bytes in UTF-8 and still fit. The
  // count follows the trim, so surrounding blanks cost nothing.
  if (kit::RuneCount(title) > kPlanTitleMax) {
    return kit::Failf(kit::ErrorKind::kInvalid, "title must be at most {} characters", kPlanTitleMax);
  }
  std::string_view notes = kit::TrimSpace(in.Notes);
  if (kit::RuneCount(notes) > kPlanNotesMax) {
    return kit::Failf(kit::ErrorKind::kInvalid, "notes must be at most {} characters", kPlanNotesMax);
  }
  std::string_view status = kit::TrimSpace(in.Status);
  if (status.empty()) status = "open";
  if (!planOneOf(kPlanStatuses, status)) {
    // Quotes the status as it was sent, so blanks that the trim removed show up in the message.
    return kit::Failf(kit::ErrorKind::kInvalid, "unsupported status {}", kit::Quote(in.Status));
  }
  // An unset time stays the zero value, which the checks below read as "not given".
  kit::Time start = in.Start.IsZero() ? kit::Time{} : in.Start.UTC();
  kit::Time end = in.End.IsZero() ? kit::Time{} : in.End.UTC();
  if (!end.IsZero() && start.IsZero()) return kit::Fail(kit::Error::Invalid("start_at is required when end_at is set"));
  // An end equal to the start passes; one second earlier is refused.
  if (!end.IsZero() && !start.IsZero() && end < start) {
    return kit::Fail(kit::Error::Invalid("end_at must be on or after start_at"));
  }
  PlanItem item;
  item.ID = std::string(id);
  item.Title = std::string(title);
  item.Notes = std::string(notes);
  item.StartAt = start;
  item.EndAt = end;
  item.AllDay = in.AllDay;
  item.Status = std::string(status);
  return item;
}

}  // namespace

kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<store::PlanRepository> plans,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  if (!plans) return kit::Fail("plan repository is required");
  // make_shared needs the public constructor, which also replaces a null clock with the real one.
  return std::make_shared<Service>(std::move(plans), std::move(clock));
}

kit::Result<std::vector<PlanItem>> Service::List(const kit::Context& ctx, const PlanListFilter& filter) {
  bool from = !filter.From.IsZero();
  bool to = !filter.To.IsZero();
  // One bound alone is refused, and so is an empty window where both are equal. Without bounds the
  // call goes through only if unscheduled items are asked for.
  if (from || to) {
    if (!from || !to) return kit::Fail(kit::Error::Invalid("from and to are both required"));
    if (!(filter.From < filter.To)) return kit::Fail(kit::Error::Invalid("to must be after from"));
  } else if (!filter.IncludeUnscheduled) {
    return kit::Fail(kit::Error::Invalid("from and to are required"));
  }
  return plans_->List(ctx, filter);
}

kit::Result<std::vector<SearchHit>> Service::Search(const kit::Context& ctx, std::string_view query, int64_t limit) {
  std::string_view q = kit::TrimSpace(query);
  if (q.empty()) return kit::Fail(kit::Error::Invalid("search query is required"));
  // Zero or a negative limit means 80; a larger limit is passed on uncapped.
  if (limit <= 0) limit = 80;
  auto items = plans_->Search(ctx, q, limit);
  if (!items) return kit::Fail(items.error());
  std::vector<SearchHit> hits;
  hits.reserve(items->size());
  for (auto& it : *items) {
    SearchHit h;
    // Snippet and fields must be worked out before the item is moved into the hit. Its notes are
    // then cleared, so the caller sees of them only what the snippet shows.
    h.Snippet = store::BestSnippet(q, {it.Title, it.Notes});
    h.Fields = store::HitFields(q, {{"title", it.Title}, {"notes", it.Notes}});
    h.Item = std::move(it);
    h.Item.Notes.clear();
    hits.push_back(std::move(h));
  }
  return hits;
}

kit::Result<PlanItem> Service::Get(const kit::Context& ctx, std::string_view id) {
  std::string_view t = kit::TrimSpace(id);
  if (t.empty()) return kit::Fail(kit::Error::Invalid("plan item id is required"));
  return plans_->Get(ctx, t);
}

kit::Result<PlanItem> Service::Create(const kit::Context& ctx, const ItemInput& in) {
  auto item = buildItem("", in);
  if (!item) return kit::Fail(item.error());
  // The id is made only once the content has passed, which is why buildItem gets an empty one
  // above.
  item->ID = kit::NewID();
  kit::Time now = clock_->Now().UTC();
  item->CreatedAt = now;
  item->UpdatedAt = now;
  item->Refs = {};
  if (auto st = plans_->Create(ctx, *item); !st) return kit::Fail(st.error());
  live_->Publish("created", item->ID);
  return item;
}

kit::Result<PlanItem> Service::Update(const kit::Context& ctx, std::string_view id, const ItemInput& in) {
  std::string_view t = kit::TrimSpace(id);
  if (t.empty()) return kit::Fail(kit::Error::Invalid("plan item id is required"));
  // Held from the read to the publish. Were it taken later, two updates could both read the same
  // stamp and both pass the version check.
  kit::MutexLock lock(updateMu_);
  auto current = plans_->Get(ctx, t);
  if (!current) return kit::Fail(current.error());
  // Runs before the content check, so a failed version check is reported even if the new title is
  // also empty.
  if (auto st = kit::CheckVersion(in.Version, current->UpdatedAt); !st) return kit::Fail(st.error());
  auto item = buildItem(t, in);
  if (!item) return kit::Fail(item.error());
  item->CreatedAt = current->CreatedAt;
  // Takes the previous stamp as well as the clock, because UpdatedAt is what the next update's
  // version is checked against.
  item->UpdatedAt = kit::NextStamp(current->UpdatedAt, clock_->Now().UTC());
  if (auto st = plans_->Update(ctx, *item); !st) return kit::Fail(st.error());
  // buildItem left the references empty, so those read under the lock are put back for the caller.
  item->Refs = std::move(current->Refs);
  live_->Publish("updated", t);
  return item;
}

kit::Status Service::Delete(const kit::Context& ctx, std::string_view id) {
  std::string_view t = kit::TrimSpace(id);
  if (t.empty()) return kit::Fail(kit::Error::Invalid("plan item id is required"));
  if (auto st = plans_->Delete(ctx, t); !st) return st;
  live_->Publish("deleted", t);
  return {};
}

kit::Result<PlanItem> Service::AddRef(const kit::Context& ctx, std::string_view item_id, const RefInput& in) {
  std::string_view item = kit::TrimSpace(item_id);
  if (item.empty()) return kit::Fail(kit::Error::Invalid("plan item id is required"));
  std::string_view kind = kit::TrimSpace(in.Kind);
  if (!planOneOf(kPlanRefKinds, kind)) {
    return kit::Failf(kit::ErrorKind::kInvalid, "unsupported ref_kind {}", kit::Quote(in.Kind));
  }
  std::string_view ref_id = kit::TrimSpace(in.ID);
  if (ref_id.empty()) return kit::Fail(kit::Error::Invalid("ref_id is required"));
  PlanItemRef ref;
  // The reference's own id, which DeleteRef takes; RefID names the object it points to.
  ref.ID = kit::NewID();
  ref.PlanItemID = std::string(item);
  ref.RefKind = std::string(kind);
  ref.RefID = std::string(ref_id);
  ref.RefAux = std::string(kit::TrimSpace(in.Aux));
  ref.CreatedAt = clock_->Now().UTC();
  if (auto st = plans_->AddRef(ctx, ref); !st) return kit::Fail(st.error());
  // Reads the item again so that the answer includes the new reference. If this read fails, the
  // caller gets an error although the reference is stored.
  return plans_->Get(ctx, item);
}

kit::Result<PlanItem> Service::DeleteRef(const kit::Context& ctx, std::string_view item_id, std::string_view ref_id) {
  std::string_view item = kit::TrimSpace(item_id);
  std::string_view ref = kit::TrimSpace(ref_id);
  if (item.empty()) return kit::Fail(kit::Error::Invalid("plan item id is required"));
  if (ref.empty()) return kit::Fail(kit::Error::Invalid("ref id is required"));
  if (auto st = plans_->DeleteRef(ctx, item, ref); !st) return kit::Fail(st.error());
  return plans_->Get(ctx, item);
}

kit::Result<std::vector<PlanItemRef>> Service::ListAllRefs(const kit::Context& ctx) { return plans_->ListAllRefs(ctx); }

// Compares and passes its arguments as given, without trimming. An unchanged aux succeeds without
// touching the repository, but the id is checked first, so an empty id fails even then.
kit::Status Service::RetargetRefs(const kit::Context& ctx, std::string_view kind, std::string_view id,
                                  std::string_view old_aux, std::string_view new_aux) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("ref id is required"));
  if (old_aux == new_aux) return {};
  return plans_->RetargetRefs(ctx, kind, id, old_aux, new_aux);
}

}  // namespace app::plan
