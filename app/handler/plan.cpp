// Plan items: calendar entries with notes, an optional start and end, an
// all-day flag, a status and references to other workspace objects.
#include <vector>

#include "app/handler/handler.h"
#include "app/plan/service.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

kit::Result<kit::Time> parsePlanTime(std::string_view value, std::string_view name) {
  std::string_view text = kit::TrimSpace(value);
  if (text.empty()) return kit::Time{};
  auto t = kit::ParseRFC3339(text);
  if (!t) return kit::Fail(kit::Wrap(t.error(), "invalid {}", name));
  return t->UTC();
}

std::string formatPlanTime(const kit::Time& t) { return formatOptionalTime(t); }

namespace {

kit::OrderedJSON planRefJSON(const store::PlanItemRef& r) {
  kit::OrderedJSON j;
  j["id"] = r.ID;
  j["plan_item_id"] = r.PlanItemID;
  j["ref_kind"] = r.RefKind;
  j["ref_id"] = r.RefID;
  j["ref_aux"] = r.RefAux;
  j["created_at"] = formatPlanTime(r.CreatedAt);
  return j;
}

kit::OrderedJSON planItemJSON(const store::PlanItem& it) {
  kit::OrderedJSON refs = kit::OrderedJSON::array();
  for (const auto& r : it.Refs) refs.push_back(planRefJSON(r));
  kit::OrderedJSON j;
  j["id"] = it.ID;
  j["title"] = it.Title;
  j["notes"] = it.Notes;
  j["start_at"] = formatPlanTime(it.StartAt);
  j["end_at"] = formatPlanTime(it.EndAt);
  j["all_day"] = it.AllDay;
  j["status"] = it.Status;
  j["refs"] = std::move(refs);
  j["created_at"] = formatPlanTime(it.CreatedAt);
  j["updated_at"] = formatPlanTime(it.UpdatedAt);
  return j;
}

kit::Result<kit::JSON> decodePlanItemBody(const internal::httpx::Request& req) {
  return decodeJSON(req, {
    {"title", Field::kString},  {"notes", Field::kString},  {"start_at", Field::kString},
    {"end_at", Field::kString}, {"all_day", Field::kBool},  {"status", Field::kString},
});
}

kit::Result<plan::ItemInput> planInputFromBody(const kit::JSON& body) {
  auto start = parsePlanTime(Str(body, "start_at"), "start_at");
  if (!start) return kit::Fail(start.error());
  auto end = parsePlanTime(Str(body, "end_at"), "end_at");
  if (!end) return kit::Fail(end.error());
  plan::ItemInput in;
  in.Title = Str(body, "title");
  in.Notes = Str(body, "notes");
  in.Start = *start;
  in.End = *end;
  in.AllDay = internal::httpapi::Flag(body, "all_day");
  in.Status = Str(body, "status");
  return in;
}

}  // namespace

void Handler::ListPlanItems(Exchange& ex) {
  auto from = parsePlanTime(ex.req.Query("from").value_or(""), "from");
  if (!from) {
    fail(ex, 400, from.error());
    return;
  }
  auto to = parsePlanTime(ex.req.Query("to").value_or(""), "to");
  if (!to) {
    fail(ex, 400, to.error());
    return;
  }
  std::string unscheduled = ex.req.Query("unscheduled").value_or("");
  store::PlanListFilter filter{*from, *to, unscheduled == "1" || kit::AsciiLower(unscheduled) == "true"};
  auto items = deps_.plans->List(ex.req.ctx, filter);
  if (!items) {
    fail(ex, statusForApp(items.error()), items.error());
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& it : *items) out.push_back(planItemJSON(it));
  reply(ex, out);
}

void Handler::SearchPlanItems(Exchange& ex) {
  auto limit = queryLimit(ex.req, 80);
  if (!limit) {
    fail(ex, 400, limit.error());
    return;
  }
  auto hits = deps_.plans->Search(ex.req.ctx, ex.req.Query("q").value_or(""), *limit);
  if (!hits) {
    fail(ex, statusForApp(hits.error()), hits.error());
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& h : *hits) {
    kit::OrderedJSON j = planItemJSON(h.Item);
    j["snippet"] = h.Snippet;
    j["hit_fields"] = h.Fields;
    out.push_back(std::move(j));
  }
  reply(ex, out);
}

void Handler::CreatePlanItem(Exchange& ex) {
  auto body = decodePlanItemBody(ex.req);
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto in = planInputFromBody(*body);
  if (!in) {
    fail(ex, 400, in.error());
    return;
  }
  auto it = deps_.plans->Create(ex.req.ctx, *in);
  if (!it) {
    fail(ex, statusForApp(it.error()), it.error());
    return;
  }
  reply(ex, planItemJSON(*it));
}

void Handler::GetPlanItem(Exchange& ex) {
  auto it = deps_.plans->Get(ex.req.ctx, ex.req.Param("id"));
  if (!it) {
    fail(ex, statusForApp(it.error()), it.error());
    return;
  }
  reply(ex, planItemJSON(*it));
}

void Handler::UpdatePlanItem(Exchange& ex) {
  auto body = decodePlanItemBody(ex.req);
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto in = planInputFromBody(*body);
  if (!in) {
    fail(ex, 400, in.error());
    return;
  }
  auto it = deps_.plans->Update(ex.req.ctx, ex.req.Param("id"), *in);
  if (!it) {
    fail(ex, statusForApp(it.error()), it.error());
    return;
  }
  reply(ex, planItemJSON(*it));
}

void Handler::DeletePlanItem(Exchange& ex) {
  if (auto st = deps_.plans->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, statusForApp(st.error()), st.error());
    return;
  }
  ok(ex);
}

void Handler::AddPlanItemRef(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"ref_kind", Field::kString}, {"ref_id", Field::kString}, {"ref_aux", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  plan::RefInput in{Str(*body, "ref_kind"), Str(*body, "ref_id"), Str(*body, "ref_aux")};
  auto it = deps_.plans->AddRef(ex.req.ctx, ex.req.Param("id"), in);
  if (!it) {
    fail(ex, statusForApp(it.error()), it.error());
    return;
  }
  reply(ex, planItemJSON(*it));
}

void Handler::DeletePlanItemRef(Exchange& ex) {
  auto it = deps_.plans->DeleteRef(ex.req.ctx, ex.req.Param("id"), ex.req.Param("refId"));
  if (!it) {
    fail(ex, statusForApp(it.error()), it.error());
    return;
  }
  reply(ex, planItemJSON(*it));
}

}  // namespace app::handler
