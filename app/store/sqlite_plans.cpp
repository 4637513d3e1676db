// sqlitePlans: plan items and their references. A list costs two statements
// whatever its length: the items, then the references of all of them through
// IN lists bound in batches.
#include <fmt/format.h>

#include "app/store/content_support.h"
#include "app/store/plans.h"
#include "kit/snippet.h"

namespace app::store {

// Stores plan items and the references attached to them, and reports missing or repeated rows
// through three errors. List, Search and Get read items first and then pass them through withRefs,
// which loads the references in bulk and hands each item its own group. References are written
// apart from items, by AddRef, DeleteRef and RetargetRefs, and a unique index keeps an item from
// holding the same one twice. migratePlans must have created the tables before these methods run.
const kit::Error ErrPlanItemNotFound(kit::ErrorKind::kNotFound, "plan item not found");
const kit::Error ErrPlanItemRefNotFound(kit::ErrorKind::kNotFound, "plan item ref not found");
const kit::Error ErrPlanItemRefExists(kit::ErrorKind::kConflict, "plan item ref already exists");

namespace {

// The unique index spans kind, id and aux within one item. ref_aux is NOT NULL with default '' for
// its sake: SQLite treats NULLs in a unique index as distinct, so references with a NULL aux would
// not collide.
constexpr const char* kPlansSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS plan_items (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  notes TEXT NOT NULL,
  start_at TEXT NOT NULL DEFAULT '',
  end_at TEXT NOT NULL DEFAULT '',
  all_day INTEGER NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS plan_item_refs (
  id TEXT PRIMARY KEY,
  plan_item_id TEXT NOT NULL,
  ref_kind TEXT NOT NULL,
  ref_id TEXT NOT NULL,
  ref_aux TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS plan_items_start ON plan_items (start_at, id)",
    "CREATE INDEX IF NOT EXISTS plan_item_refs_item ON plan_item_refs (plan_item_id, created_at, id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS plan_item_refs_unique ON plan_item_refs (plan_item_id, ref_kind, ref_id, "
    "ref_aux)",
};

// Serves both the SELECTs and the INSERT in Create, so a change of order here must be carried into
// scanPlanItem and the values Create binds.
constexpr const char* kPlanItemColumns =
    "id, title, notes, start_at, end_at, all_day, status, created_at, updated_at";
constexpr const char* kPlanRefColumns = "id, plan_item_id, ref_kind, ref_id, ref_aux, created_at";

kit::Result<PlanItem> scanPlanItem(const Row& row) {
  PlanItem it;
  it.ID = row.Text(0);
  it.Title = row.Text(1);
  it.Notes = row.Text(2);
  // start_at and end_at may be '', which stands for an unscheduled item or one without an end;
  // created_at and updated_at must parse.
  auto s = parseOptionalContentTime(row.Text(3), "start_at");
  if (!s) return kit::Fail(s.error());
  auto e = parseOptionalContentTime(row.Text(4), "end_at");
  if (!e) return kit::Fail(e.error());
  it.StartAt = *s;
  it.EndAt = *e;
  it.AllDay = row.Int64(5) != 0;
  it.Status = row.Text(6);
  auto c = parseContentTime(row.Text(7), "plan created_at");
  if (!c) return kit::Fail(c.error());
  auto u = parseContentTime(row.Text(8), "plan updated_at");
  if (!u) return kit::Fail(u.error());
  it.CreatedAt = *c;
  it.UpdatedAt = *u;
  return it;
}

// Positions follow kPlanRefColumns, which AddRef also uses for its insert.
kit::Result<PlanItemRef> scanPlanRef(const Row& row) {
  PlanItemRef r;
  r.ID = row.Text(0);
  r.PlanItemID = row.Text(1);
  r.RefKind = row.Text(2);
  r.RefID = row.Text(3);
  r.RefAux = row.Text(4);
  auto c = parseContentTime(row.Text(5), "plan ref created_at");
  if (!c) return kit::Fail(c.error());
  r.CreatedAt = *c;
  return r;
}

class sqlitePlans final : public PlanRepository {
 public:
  explicit sqlitePlans(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<std::vector<PlanItem>> List(const kit::Context& ctx, const PlanListFilter& filter) override {
    // Picks items that overlap the window from ?1 up to but not including ?2. For 09:00 to 17:00,
    // an item from 08:00 to 10:00 is in, one from 07:00 to 09:00 is out, and one starting at 17:00
    // is out. An item without an end needs a start of 09:00 or later. If either bound is '', the
    // first branch matches nothing. Unscheduled items come through ?3 alone, and the CASE puts
    // them last, since '' would otherwise sort first.
    auto rows = db_->Query(
        ctx,
        fmt::format("SELECT {} FROM plan_items WHERE (?1 != '' AND ?2 != '' AND start_at != '' AND start_at < ?2 "
                    "AND ((end_at = '' AND start_at >= ?1) OR (end_at != '' AND end_at > ?1))) "
                    "OR (?3 = 1 AND start_at = '') "
                    "ORDER BY CASE WHEN start_at = '' THEN 1 ELSE 0 END, start_at, id",
                    kPlanItemColumns),
        {formatTime(filter.From), formatTime(filter.To), filter.IncludeUnscheduled ? 1 : 0});
    if (!rows) return kit::Fail(Logged(rows.error(), "list plan items"));
    // The item rows are fully collected before withRefs starts its own query. A failed collection
    // goes in as an error and comes back out unchanged.
    return withRefs(ctx, collectContentRows<PlanItem>(std::move(*rows), scanPlanItem, "iterate plan items"));
  }

  kit::Result<std::vector<PlanItem>> Search(const kit::Context& ctx, std::string_view query, int64_t limit) override {
    std::string_view q = kit::TrimSpace(query);
    // A blank query yields an empty list, not all items.
    if (q.empty()) return std::vector<PlanItem>{};
    std::string like = kit::LikeContains(q);
    // References are not searched: the pattern is tried on title and notes.
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {} FROM plan_items WHERE title LIKE ? ESCAPE '\\' OR notes LIKE ? "
                                       "ESCAPE '\\' ORDER BY updated_at DESC, id DESC LIMIT ?",
                                       kPlanItemColumns),
                           {like, like, contentSearchLimit(limit)});
    if (!rows) return kit::Fail(Logged(rows.error(), "search plan items"));
    return withRefs(ctx, collectContentRows<PlanItem>(std::move(*rows), scanPlanItem, "iterate search plan items"));
  }

  kit::Result<PlanItem> Get(const kit::Context& ctx, std::string_view id) override {
    bool scan_failed = false;
    auto it = queryContentRow<PlanItem>(*db_, ctx, fmt::format("SELECT {} FROM plan_items WHERE id = ?",
                                                               kPlanItemColumns),
                                        {id}, scanPlanItem, &scan_failed);
    // A missing row becomes the not-found error. A scan failure is returned as it came; other
    // failures get the "scan plan item" message.
    if (!it) {
      if (it.error() == ErrNoRows) return kit::Fail(ErrPlanItemNotFound);
      if (scan_failed) return kit::Fail(it.error());
      return kit::Fail(Logged(it.error(), "scan plan item"));
    }
    // Wraps the item in a list of one to reuse withRefs. It neither adds nor drops items, so
    // front() exists once it has succeeded.
    std::vector<PlanItem> one;
    one.push_back(std::move(*it));
    auto out = withRefs(ctx, std::move(one));
    if (!out) return kit::Fail(out.error());
    return std::move(out->front());
  }

  // Covers the references of all items, oldest first, without looking at plan_items.
  kit::Result<std::vector<PlanItemRef>> ListAllRefs(const kit::Context& ctx) override {
    auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM plan_item_refs ORDER BY created_at ASC, id ASC",
                                            kPlanRefColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list all plan item refs"));
    return collectContentRows<PlanItemRef>(std::move(*rows), scanPlanRef, "iterate all plan item refs");
  }

  kit::Status Create(const kit::Context& ctx, const PlanItem& it) override {
    // it.Refs is not stored here; references are added one by one through AddRef.
    auto res = db_->Exec(ctx,
                         fmt::format("INSERT INTO plan_items ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", kPlanItemColumns),
                         {it.ID, it.Title, it.Notes, formatTime(it.StartAt), formatTime(it.EndAt), it.AllDay ? 1 : 0,
                          it.Status, contentTime(it.CreatedAt), contentTime(it.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "create plan item"));
    return {};
  }

  kit::Status Update(const kit::Context& ctx, const PlanItem& it) override {
    // created_at and the references stay as they are, whatever the given item holds in those
    // fields.
    auto res = db_->Exec(ctx,
                         "UPDATE plan_items SET title = ?, notes = ?, start_at = ?, end_at = ?, all_day = ?, "
                         "status = ?, updated_at = ? WHERE id = ?",
                         {it.Title, it.Notes, formatTime(it.StartAt), formatTime(it.EndAt), it.AllDay ? 1 : 0,
                          it.Status, contentTime(it.UpdatedAt), it.ID});
    if (!res) return kit::Fail(Logged(res.error(), "update plan item {}", it.ID));
    if (res->changes == 0) return kit::Fail(ErrPlanItemNotFound);
    return {};
  }

  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin delete plan item {}", id));
    // Rolls back before returning the error, so a failure in any later step leaves both the item
    // and its references in place.
    auto fail = [&](kit::Error err) -> kit::Status {
      RollbackLogged(*tx, "rollback delete plan item {}", id);
      return kit::Fail(std::move(err));
    };
    auto refs = tx->Exec(ctx, "DELETE FROM plan_item_refs WHERE plan_item_id = ?", {id});
    if (!refs) return fail(Logged(refs.error(), "delete plan item refs {}", id));
    auto item = tx->Exec(ctx, "DELETE FROM plan_items WHERE id = ?", {id});
    if (!item) return fail(Logged(item.error(), "delete plan item {}", id));
    // No item had this id, so the transaction is undone, including any references the first delete
    // removed.
    if (item->changes == 0) return fail(ErrPlanItemNotFound);
    if (auto st = tx->Commit(); !st) return fail(Logged(st.error(), "commit delete plan item {}", id));
    return {};
  }

  kit::Status DeleteRef(const kit::Context& ctx, std::string_view item_id, std::string_view ref_id) override {
    // Both ids must match: a reference that belongs to another item counts as not found and is
    // kept.
    auto res = db_->Exec(ctx, "DELETE FROM plan_item_refs WHERE plan_item_id = ? AND id = ?", {item_id, ref_id});
    if (!res) return kit::Fail(Logged(res.error(), "delete plan item ref {}/{}", item_id, ref_id));
    if (res->changes == 0) return kit::Fail(ErrPlanItemRefNotFound);
    return {};
  }

  // The lookup and the insert share one transaction, so that an item deleted
  // between them cannot leave a reference behind.
  kit::Status AddRef(const kit::Context& ctx, const PlanItemRef& ref) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "lookup plan item {} for ref", ref.PlanItemID));
    // The row's content does not matter, so the callback ignores it. What counts is whether a row
    // exists, which ErrNoRows answers.
    auto found = tx->QueryRow(ctx, "SELECT id FROM plan_items WHERE id = ?", {ref.PlanItemID},
                              [](const Row&) -> kit::Status { return {}; });
    if (!found) {
      (void)tx->Rollback();
      if (found.error() == ErrNoRows) return kit::Fail(ErrPlanItemNotFound);
      return kit::Fail(Logged(found.error(), "lookup plan item {} for ref", ref.PlanItemID));
    }
    auto res = tx->Exec(ctx, fmt::format("INSERT INTO plan_item_refs ({}) VALUES (?, ?, ?, ?, ?, ?)", kPlanRefColumns),
                        {ref.ID, ref.PlanItemID, ref.RefKind, ref.RefID, ref.RefAux, contentTime(ref.CreatedAt)});
    if (!res) {
      (void)tx->Rollback();
      // Repeated references are caught by plan_item_refs_unique during the insert, so no separate
      // lookup is needed to detect them.
      if (isUniqueViolation(res.error())) return kit::Fail(ErrPlanItemRefExists);
      return kit::Fail(Logged(res.error(), "create plan item ref"));
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "create plan item ref"));
    return {};
  }

  kit::Status RetargetRefs(const kit::Context& ctx, std::string_view kind, std::string_view id,
                           std::string_view old_aux, std::string_view new_aux) override {
    // More than a shortcut: with equal values the EXISTS test below would find the very row being
    // deleted, and every matching reference would be lost.
    if (old_aux == new_aux) return {};
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin retarget plan item refs {}:{}", kind, id));
    // A reference that would repeat one its item already holds goes.
    auto dropped = tx->Exec(ctx,
                            "DELETE FROM plan_item_refs WHERE ref_kind = ? AND ref_id = ? AND ref_aux = ? AND EXISTS "
                            "(SELECT 1 FROM plan_item_refs o WHERE o.plan_item_id = plan_item_refs.plan_item_id "
                            "AND o.ref_kind = ? AND o.ref_id = ? AND o.ref_aux = ?)",
                            {kind, id, old_aux, kind, id, new_aux});
    if (!dropped) {
      (void)tx->Rollback();
      return kit::Fail(Logged(dropped.error(), "drop repeated plan item refs {}:{}", kind, id));
    }
    // The change count is not checked, so having no reference to retarget is a success.
    auto res = tx->Exec(ctx, "UPDATE plan_item_refs SET ref_aux = ? WHERE ref_kind = ? AND ref_id = ? AND ref_aux = ?",
                        {new_aux, kind, id, old_aux});
    if (!res) {
      (void)tx->Rollback();
      return kit::Fail(Logged(res.error(), "retarget plan item refs {}:{}", kind, id));
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit retarget plan item refs {}:{}", kind, id));
    return {};
  }

 private:
  // Attaches to each item its references (an empty list when it has none).
  kit::Result<std::vector<PlanItem>> withRefs(const kit::Context& ctx, kit::Result<std::vector<PlanItem>> items) {
    // Lets callers pass the result of collecting rows straight in, without testing it first.
    if (!items) return items;
    std::vector<std::string> ids;
    ids.reserve(items->size());
    for (const auto& it : *items) ids.push_back(it.ID);
    auto refs = refsByItemIDs(ctx, ids);
    if (!refs) return kit::Fail(refs.error());
    for (auto& it : *items) {
      auto found = refs->find(it.ID);
      // Moving the group out is fine because item ids are a primary key: no two items in the list
      // look up the same entry.
      if (found != refs->end()) it.Refs = std::move(found->second);
    }
    return items;
  }

  // Every reference of the given items, grouped by item, oldest first. The
  // ids are bound in batches; an item's references all come from its batch.
  kit::Result<std::map<std::string, std::vector<PlanItemRef>>> refsByItemIDs(const kit::Context& ctx,
                                                                             const std::vector<std::string>& ids) {
    std::map<std::string, std::vector<PlanItemRef>> out;
    // fmt turns the doubled braces into a plain {}, which stays in the text as the slot where
    // QueryByIDBatches puts the placeholders of a batch.
    auto st = QueryByIDBatches(ctx, *db_, ids,
                               fmt::format("SELECT {} FROM plan_item_refs WHERE plan_item_id IN ({{}}) "
                                           "ORDER BY created_at ASC, id ASC",
                                           kPlanRefColumns),
                               "plan item refs", [&](const Row& row) -> kit::Status {
                                 auto r = scanPlanRef(row);
                                 if (!r) return kit::Fail(r.error());
                                 // Grouping keeps the row order, so each list stays oldest first.
                                 // std::move is just a cast here: the map key is read before
                                 // push_back moves the reference.
                                 out[r->PlanItemID].push_back(std::move(*r));
                                 return {};
                               });
    if (!st) return kit::Fail(st.error());
    return out;
  }

  std::shared_ptr<Conn> db_;
};

}  // namespace

kit::Status migratePlans(const std::shared_ptr<Conn>& db) {
  return runContentSchema(db, kPlansSchema, "migrate plans");
}

// The schema is not touched here. The repository shares ownership of the connection it is given.
std::shared_ptr<PlanRepository> NewSQLitePlans(std::shared_ptr<Conn> db) {
  return std::make_shared<sqlitePlans>(std::move(db));
}

}  // namespace app::store
