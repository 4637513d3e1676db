// Plan items: calendar entries with notes, an optional start and end, an
// all-day flag, a status and references to other workspace objects.
#include <vector>

#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/plan/service.h"
#include "app/view/view.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

// Blank or missing text succeeds with a zero kit::Time, so callers can't tell an absent value from
// an empty one. Other text must be RFC 3339 and comes back in UTC: 2025-03-01T18:30:00+08:00
// becomes 10:30:00Z on the same day. The name goes into the error, so the client reads which value
// was wrong.
kit::Result<kit::Time> parsePlanTime(std::string_view value, std::string_view name) {
  std::string_view text = kit::TrimSpace(value);
  if (text.empty()) return kit::Time{};
  auto t = kit::ParseRFC3339(text);
  if (!t) return kit::Fail(kit::Wrap(t.error(), "invalid {}", name));
  return t->UTC();
}

namespace {

// Create and update share this field list, so both accept the same body. The times and the version
// arrive as strings and are parsed later, in planInputFromBody.
kit::Result<kit::JSON> decodePlanItemBody(const internal::httpx::Request& req) {
  return decodeJSON(req, {
    {"title", Field::kString},  {"notes", Field::kString},  {"start_at", Field::kString},
    {"end_at", Field::kString}, {"all_day", Field::kBool},  {"status", Field::kString},
    {"version", Field::kString},
});
}

// Builds the whole input from the body, without marking which fields were left out: a missing
// start_at becomes a zero time, missing notes an empty string. That is what makes an update
// replace the item instead of merging into it. The first bad value ends the work, in the order
// start, end, version. The order of start and end is not compared here.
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
  auto version = internal::httpapi::Version(body);
  if (!version) return kit::Fail(version.error());
  in.Version = *version;
  return in;
}

// Holds no state of its own between requests, only the shared service. Each method answers the
// exchange once and returns straight after a failure.
class PlanHandler {
 public:
  explicit PlanHandler(std::shared_ptr<plan::Service> plans) : plans_(std::move(plans)) {}

  void ListPlanItems(Exchange& ex);      // GET /plan/items
  void SearchPlanItems(Exchange& ex);    // GET /plan/items/search
  void CreatePlanItem(Exchange& ex);     // POST /plan/items
  void GetPlanItem(Exchange& ex);        // GET /plan/items/:id
  void UpdatePlanItem(Exchange& ex);     // PATCH /plan/items/:id
  void DeletePlanItem(Exchange& ex);     // DELETE /plan/items/:id
  void AddPlanItemRef(Exchange& ex);     // POST /plan/items/:id/refs
  void DeletePlanItemRef(Exchange& ex);  // DELETE /plan/items/:id/refs/:refId

 private:
  std::shared_ptr<plan::Service> plans_;
};

}  // namespace

void PlanHandler::ListPlanItems(Exchange& ex) {
  // Both bounds are parsed before the service is asked, from first, so with from=bad and to=x the
  // error names from.
  auto from = parsePlanTime(ex.req.Query("from").value_or(""), "from");
  if (!from) {
    fail(ex, from.error(), kRefused);
    return;
  }
  auto to = parsePlanTime(ex.req.Query("to").value_or(""), "to");
  if (!to) {
    fail(ex, to.error(), kRefused);
    return;
  }
  std::string unscheduled = ex.req.Query("unscheduled").value_or("");
  // Accepts 1, or true in any letter case; TRUE counts, while yes or a missing value means false.
  // Zero bounds are passed on as they are, and the service decides whether a window is required.
  store::PlanListFilter filter{*from, *to, unscheduled == "1" || kit::AsciiLower(unscheduled) == "true"};
  auto items = plans_->List(ex.req.ctx, filter);
  if (!items) {
    fail(ex, items.error(), kAppStatuses);
    return;
  }
  // Starts as an array so that an empty result is answered as [] and not as null.
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& it : *items) out.push_back(view::PlanItem(it));
  reply(ex, out);
}

void PlanHandler::SearchPlanItems(Exchange& ex) {
  auto limit = queryLimit(ex.req, 80);
  if (!limit) {
    fail(ex, limit.error(), kRefused);
    return;
  }
  // A missing q reaches the service as an empty string.
  auto hits = plans_->Search(ex.req.ctx, ex.req.Query("q").value_or(""), *limit);
  if (!hits) {
    fail(ex, hits.error(), kAppStatuses);
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& h : *hits) out.push_back(view::PlanHit(h));
  reply(ex, out);
}

void PlanHandler::CreatePlanItem(Exchange& ex) {
  auto body = decodePlanItemBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto in = planInputFromBody(*body);
  if (!in) {
    fail(ex, in.error(), kRefused);
    return;
  }
  auto it = plans_->Create(ex.req.ctx, *in);
  if (!it) {
    fail(ex, it.error(), kAppStatuses);
    return;
  }
  reply(ex, view::PlanItem(*it));
}

void PlanHandler::GetPlanItem(Exchange& ex) {
  auto it = plans_->Get(ex.req.ctx, ex.req.Param("id"));
  if (!it) {
    fail(ex, it.error(), kAppStatuses);
    return;
  }
  reply(ex, view::PlanItem(*it));
}

// The item is replaced as a whole, so a client has to send back the fields it wants to keep.
void PlanHandler::UpdatePlanItem(Exchange& ex) {
  auto body = decodePlanItemBody(ex.req);
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto in = planInputFromBody(*body);
  if (!in) {
    fail(ex, in.error(), kRefused);
    return;
  }
  auto it = plans_->Update(ex.req.ctx, ex.req.Param("id"), *in);
  if (!it) {
    // The callback gives failSave the item as it is stored now, in the same form as a successful
    // answer, or the error of that second read. It captures ex by reference, so it must not be
    // kept beyond this call.
    failSave(ex, it.error(), kAppStatuses, [&]() -> kit::Result<kit::OrderedJSON> {
      auto now = plans_->Get(ex.req.ctx, ex.req.Param("id"));
      if (!now) return kit::Fail(now.error());
      return view::PlanItem(*now);
    });
    return;
  }
  reply(ex, view::PlanItem(*it));
}

void PlanHandler::DeletePlanItem(Exchange& ex) {
  if (auto st = plans_->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

void PlanHandler::AddPlanItemRef(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"ref_kind", Field::kString}, {"ref_id", Field::kString}, {"ref_aux", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // Filled by position with three strings: swapping two of them would still compile and store the
  // wrong reference.
  plan::RefInput in{Str(*body, "ref_kind"), Str(*body, "ref_id"), Str(*body, "ref_aux")};
  auto it = plans_->AddRef(ex.req.ctx, ex.req.Param("id"), in);
  if (!it) {
    fail(ex, it.error(), kAppStatuses);
    return;
  }
  reply(ex, view::PlanItem(*it));
}

void PlanHandler::DeletePlanItemRef(Exchange& ex) {
  // The service returns the item after the removal, so the client gets the references that are
  // left without another request.
  auto it = plans_->DeleteRef(ex.req.ctx, ex.req.Param("id"), ex.req.Param("refId"));
  if (!it) {
    fail(ex, it.error(), kAppStatuses);
    return;
  }
  reply(ex, view::PlanItem(*it));
}

internal::httpx::Routes PlanRoutes(std::shared_ptr<plan::Service> plans) {
  using internal::httpx::Bind;
  // The handler gets a copy of the pointer because PlanLive needs the same service below; moving
  // it here would hand PlanLive a null one.
  auto h = std::make_shared<PlanHandler>(plans);
  return {
      {"GET", "/plan/live", PlanLive(plans)},
      {"GET", "/plan/items", Bind(h, &PlanHandler::ListPlanItems)},
      {"GET", "/plan/items/search", Bind(h, &PlanHandler::SearchPlanItems)},
      {"POST", "/plan/items", Bind(h, &PlanHandler::CreatePlanItem)},
      {"GET", "/plan/items/:id", Bind(h, &PlanHandler::GetPlanItem)},
      {"PATCH", "/plan/items/:id", Bind(h, &PlanHandler::UpdatePlanItem)},
      {"DELETE", "/plan/items/:id", Bind(h, &PlanHandler::DeletePlanItem)},
      {"POST", "/plan/items/:id/refs", Bind(h, &PlanHandler::AddPlanItemRef)},
      {"DELETE", "/plan/items/:id/refs/:refId", Bind(h, &PlanHandler::DeletePlanItemRef)},
  };
}

}  // namespace app::handler
