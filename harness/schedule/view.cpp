/*
 * Copies a stored scheduled task into an ordered JSON object key by key, passing the last and next
 * run times through a helper that turns a zero time into null.
 */
#include "harness/schedule/view.h"

#include "kit/timefmt.h"

namespace harness::schedule {

namespace {

kit::OrderedJSON OptionalTime(const kit::Time& t) {
  if (t.IsZero()) return nullptr;
  return kit::FormatStored(t);
}

}  // namespace

kit::OrderedJSON TaskJSON(const persist::ScheduledTask& t, Reader r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = t.id;
  v["title"] = t.title;
  v["goal"] = t.goal;
  v["enabled"] = t.enabled;
  v["schedule_kind"] = t.schedule_kind;
  v["schedule_expr"] = t.schedule_expr;
  // Set at this point because the object keeps insertion order; a route reader gets no timezone
  // key at all, not a null one.
  if (r == Reader::kTool) v["timezone"] = t.timezone;
  v["workspace"] = t.workspace;
  v["last_run_at"] = OptionalTime(t.last_run_at);
  v["last_status"] = t.last_status;
  v["last_error"] = t.last_error;
  v["last_instance_id"] = t.last_instance_id;
  v["next_run_at"] = OptionalTime(t.next_run_at);
  v["created_at"] = kit::FormatStored(t.created_at);
  v["updated_at"] = kit::FormatStored(t.updated_at);
  return v;
}

}  // namespace harness::schedule
