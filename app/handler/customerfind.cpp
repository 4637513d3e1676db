// Customer finding: start, pause, reset and delete tasks, re-plan their
// search phrases, read tasks and leads with filters and paging, and the
// leads workbook. Every error answer carries only the user's message of
// the failure; the log keeps the technical text.
#include <limits>
#include <optional>

#include "app/customerfind/messages.h"
#include "app/customerfind/service.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/view/customerfind.h"
#include "kit/strconv.h"
#include "kit/text.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

// Turns requests on the customer-find routes into calls on one shared customerfind::Service, and
// its results into JSON, an empty 204 or a workbook download. A handler first asks service() for
// the pointer and stops on null, since the answer has then been written; next it reads body or
// query, calls the service and writes one answer. Failures go through failCustomerFind, and the
// handler must return right after it or it would answer twice. The paged lists share pagingValue,
// pageOffset and replyList, while the leads list and the export share customerFindFilter and so
// accept the same filters.
const kit::Error ErrCustomerFindNotConfigured = kit::Error::Unavailable("customer find is not configured");

// Logs the technical text and answers the user's message, with the status
// that the family's map gives the error: kRefused for every route but the
// two of one task (kRecord: 404 for the store's missing task).
void failCustomerFind(Exchange& ex, const kit::Error& err, const internal::httpapi::StatusMap& statuses = kRefused) {
  // PublicMessage is what keeps the technical text out of the answer, so handlers here call
  // failCustomerFind and not fail directly.
  fail(ex, err, statuses, customerfind::PublicMessage);
}

// A paging value of the query: absent or blank is the fallback; else a
// decimal integer within [lo, hi], or the refusal.
kit::Result<int64_t> pagingValue(const internal::httpx::Request& req, std::string_view name, int64_t fallback,
                                 int64_t lo, int64_t hi, std::string_view refusal) {
  // Keeps the text alive in a named string, because v below only refers to it.
  std::string raw = req.Query(name).value_or("");
  std::string_view v = kit::TrimSpace(raw);
  // A blank value such as "page=%20" counts as absent. The fallback is returned without a range
  // check, so callers must pass one that lies within [lo, hi].
  if (v.empty()) return fallback;
  auto n = kit::ParseInt(v);
  // Text that is no integer and a number out of range get the same refusal: with hi at 500, both
  // "abc" and "501" end here.
  if (!n || *n < lo || *n > hi) return kit::Fail(kit::Error::Invalid(std::string(refusal)));
  return *n;
}

// The offset of a page, refused when it does not fit.
kit::Result<int64_t> pageOffset(int64_t page, int64_t size) {
  // Dividing the maximum tests the bound without computing a product that could overflow. With
  // size 100 the quotient is 92233720368547758, so page 92233720368547759 still passes with offset
  // 9223372036854775800, and the next page is refused. It relies on size and page being at least
  // 1, which the callers ensure through pagingValue's lower bound.
  if (page - 1 > std::numeric_limits<int64_t>::max() / size) return kit::Fail(kit::Error::Invalid("page 无效"));
  // Pages count from 1: page 3 of size 20 starts at offset 40.
  return size * (page - 1);
}

// Builds the store filter from the query and stops at the first bad value, in the order platform,
// comment_sort, page, pageSize. With paging false the two paging values are not even read, so a
// malformed page causes no refusal, and Limit and Offset keep the filter's defaults.
kit::Result<store::CustomerFindFilter> customerFindFilter(const internal::httpx::Request& req, bool paging) {
  store::CustomerFindFilter f;
  f.TaskID = req.Query("task_id").value_or("");
  f.Region = req.Query("region").value_or("");
  f.Platform = req.Query("platform").value_or("");
  f.Comment = req.Query("comment").value_or("");
  f.Work = req.Query("work").value_or("");
  // The trimmed copy serves only this check; f.Platform keeps the text as it was sent, blanks
  // included. An empty platform is accepted, and the comparison is case-sensitive, so "Douyin" is
  // refused.
  std::string_view platform = kit::TrimSpace(f.Platform);
  if (!platform.empty() && platform != "douyin" && platform != "xiaohongshu") return kit::Fail(kit::Error::Invalid("platform 无效"));
  // Unlike platform, the normalised form is what goes into the filter: " ASC " is stored as "asc",
  // and a blank or absent value becomes "desc".
  std::string sort(kit::TrimSpace(kit::ToLower(req.Query("comment_sort").value_or(""))));
  if (sort.empty()) sort = "desc";
  if (sort != "asc" && sort != "desc") return kit::Fail(kit::Error::Invalid("comment_sort 无效"));
  f.CommentSort = sort;
  // page=3&pageSize=50 gives Limit 50 and Offset 100; with neither given, the filter asks for the
  // first 100 rows.
  if (paging) {
    auto page = pagingValue(req, "page", 1, 1, std::numeric_limits<int64_t>::max(), "page 无效");
    if (!page) return kit::Fail(page.error());
    auto size = pagingValue(req, "pageSize", 100, 1, 500, "pageSize 无效");
    if (!size) return kit::Fail(size.error());
    auto offset = pageOffset(*page, *size);
    if (!offset) return kit::Fail(offset.error());
    f.Limit = *size;
    f.Offset = *offset;
  }
  return f;
}

// {"list": [...], "total": n}.
template <typename T, typename ToJSON>
void replyList(Exchange& ex, const std::vector<T>& items, int64_t total, ToJSON&& to_json) {
  kit::JSON out = kit::JSON::object();
  // The array is created before the loop so that an empty result still answers "list": [] and
  // clients can iterate it without a null check.
  out["list"] = kit::JSON::array();
  for (const auto& item : items) out["list"].push_back(to_json(item));
  // The total comes from the caller because items holds one page only; items.size() would be wrong
  // as soon as there is a second page.
  out["total"] = total;
  reply(ex, out);
}

// Holds nothing but the service, with no state of a request in its members, so one instance can
// stand behind all the routes.
class CustomerFindHandler {
 public:
  explicit CustomerFindHandler(std::shared_ptr<customerfind::Service> svc) : svc_(std::move(svc)) {}

  void StartCustomerFind(Exchange& ex);           // POST /customer-find/start
  void PauseCustomerFind(Exchange& ex);           // POST /customer-find/pause
  void ResetCustomerFind(Exchange& ex);           // POST /customer-find/reset
  void ReplanCustomerFindKeywords(Exchange& ex);  // POST /customer-find/replan-keywords
  void ListCustomerFindTasks(Exchange& ex);       // GET /customer-find/tasks
  void DeleteCustomerFindTask(Exchange& ex);      // DELETE /customer-find/tasks/:id
  void GetCustomerFindTask(Exchange& ex);         // GET /customer-find/task
  void ListCustomerFindLeads(Exchange& ex);       // GET /customer-find/leads
  void ExportCustomerFind(Exchange& ex);          // GET /customer-find/export

 private:
  // The service, or the 503 answer and null.
  customerfind::Service* service(Exchange& ex) {
    // Replaces the default kRefused map with kStatuses, so that the Unavailable error is answered
    // as 503.
    if (!svc_) failCustomerFind(ex, ErrCustomerFindNotConfigured, internal::httpapi::kStatuses);
    // The pointer does not own the service; svc_ keeps it alive, so use it within the handler and
    // do not store it.
    return svc_.get();
  }

  // May be null. The routes are registered all the same, and service() then answers each request
  // with the error.
  std::shared_ptr<customerfind::Service> svc_;
};

// Decodes the body, copies it into a StartInput and answers the task that the service returns. The
// handler sets no limits on the counts and does not check the texts, so any refusal of their
// values comes from Start.
void CustomerFindHandler::StartCustomerFind(Exchange& ex) {
  auto* svc = service(ex);
  if (!svc) return;
  auto body = decodeJSON(ex.req, {{"task_id", Field::kString},
                                  {"platforms", Field::kStrings},
                                  {"keyword", Field::kString},
                                  {"customer_demand", Field::kString},
                                  {"links", Field::kString},
                                  {"target_count", Field::kInt},
                                  {"target_region", Field::kString},
                                  {"demand_insight", Field::kBool},
                                  {"keyword_expand", Field::kBool},
                                  {"max_works_per_keyword", Field::kInt},
                                  {"max_comments_per_work", Field::kInt},
                                  {"min_work_comment_count", Field::kInt}});
  if (!body) {
    failCustomerFind(ex, body.error());
    return;
  }
  customerfind::StartInput in;
  in.TaskID = Str(*body, "task_id");
  in.Platforms = Strs(*body, "platforms");
  in.Keyword = Str(*body, "keyword");
  in.CustomerDemand = Str(*body, "customer_demand");
  // The body carries the links as one string, which goes on whole; nothing here splits it.
  in.Links = {Str(*body, "links")};
  in.TargetCount = internal::httpapi::Int(*body, "target_count");
  in.TargetRegion = Str(*body, "target_region");
  in.DemandInsight = internal::httpapi::Flag(*body, "demand_insight");
  // Expansion is on for every start, whatever the body says; the replan route is the one that
  // passes on the caller's flag.
  in.KeywordExpand = true;
  in.MaxWorksPerKeyword = internal::httpapi::Int(*body, "max_works_per_keyword");
  in.MaxCommentsPerWork = internal::httpapi::Int(*body, "max_comments_per_work");
  in.MinWorkCommentCount = internal::httpapi::Int(*body, "min_work_comment_count");
  auto task = svc->Start(ex.req.ctx, in);
  if (!task) {
    failCustomerFind(ex, task.error());
    return;
  }
  reply(ex, view::CustomerFindTask(*task));
}

// Reads neither a body nor an id: the choice of the task to pause is left to the service. With
// kRecord, a missing task is answered as 404.
void CustomerFindHandler::PauseCustomerFind(Exchange& ex) {
  auto* svc = service(ex);
  if (!svc) return;
  auto task = svc->Pause(ex.req.ctx);
  if (!task) {
    failCustomerFind(ex, task.error(), kRecord);
    return;
  }
  reply(ex, view::CustomerFindTask(*task));
}

void CustomerFindHandler::ResetCustomerFind(Exchange& ex) {
  auto* svc = service(ex);
  if (!svc) return;
  auto body = decodeJSON(ex.req, {{"task_id", Field::kString}});
  if (!body) {
    failCustomerFind(ex, body.error());
    return;
  }
  if (auto st = svc->Reset(ex.req.ctx, Str(*body, "task_id")); !st) {
    failCustomerFind(ex, st.error());
    return;
  }
  // A 204 answer carries no content in HTTP, so the text written after the status is empty.
  ex.SetStatus(Code::kNoContent);
  ex.Write("");
}

// Passes the task id and the search settings to the service and answers the new phrases. Here,
// unlike in StartCustomerFind, keyword_expand comes from the body.
void CustomerFindHandler::ReplanCustomerFindKeywords(Exchange& ex) {
  auto* svc = service(ex);
  if (!svc) return;
  auto body = decodeJSON(ex.req, {{"task_id", Field::kString},
                                  {"keyword", Field::kString},
                                  {"target_count", Field::kInt},
                                  {"target_region", Field::kString},
                                  {"keyword_expand", Field::kBool}});
  if (!body) {
    failCustomerFind(ex, body.error());
    return;
  }
  auto plan = svc->ReplanKeywords(ex.req.ctx, Str(*body, "task_id"), Str(*body, "keyword"),
                                  internal::httpapi::Int(*body, "target_count"), Str(*body, "target_region"),
                                  internal::httpapi::Flag(*body, "keyword_expand"));
  if (!plan) {
    failCustomerFind(ex, plan.error());
    return;
  }
  kit::JSON out = kit::JSON::object();
  out["keywords"] = plan->Keywords;
  // The "task" key is left out when the plan has no task, so clients must test for it; "keywords"
  // is present in every successful answer.
  if (plan->Task) out["task"] = view::CustomerFindTask(*plan->Task);
  reply(ex, out);
}

// Checks both paging values and the offset before it calls the service, so a bad page costs no
// count. The limits are tighter than for leads: 20 by default and 100 at most.
void CustomerFindHandler::ListCustomerFindTasks(Exchange& ex) {
  auto* svc = service(ex);
  if (!svc) return;
  auto page = pagingValue(ex.req, "page", 1, 1, std::numeric_limits<int64_t>::max(), "page 无效");
  if (!page) {
    failCustomerFind(ex, page.error());
    return;
  }
  auto size = pagingValue(ex.req, "pageSize", 20, 1, 100, "pageSize 无效");
  if (!size) {
    failCustomerFind(ex, size.error());
    return;
  }
  auto offset = pageOffset(*page, *size);
  if (!offset) {
    failCustomerFind(ex, offset.error());
    return;
  }
  // The count takes no limit or offset: 45 tasks at pageSize 20 answer total 45 beside the 5 items
  // of page 3.
  auto total = svc->CountTasks(ex.req.ctx);
  if (!total) {
    failCustomerFind(ex, total.error());
    return;
  }
  auto tasks = svc->ListTasks(ex.req.ctx, *size, *offset);
  if (!tasks) {
    failCustomerFind(ex, tasks.error());
    return;
  }
  replyList(ex, *tasks, *total, view::CustomerFindTask);
}

void CustomerFindHandler::DeleteCustomerFindTask(Exchange& ex) {
  auto* svc = service(ex);
  if (!svc) return;
  std::string id(kit::TrimSpace(ex.req.Param("id")));
  // Stops a blank id here, so that DeleteTask is not called with an empty one.
  if (id.empty()) {
    failCustomerFind(ex, kit::Error::Invalid("任务 id 无效"));
    return;
  }
  if (auto st = svc->DeleteTask(ex.req.ctx, id); !st) {
    failCustomerFind(ex, st.error(), kRecord);
    return;
  }
  ex.SetStatus(Code::kNoContent);
  ex.Write("");
}

void CustomerFindHandler::GetCustomerFindTask(Exchange& ex) {
  auto* svc = service(ex);
  if (!svc) return;
  std::string id(kit::TrimSpace(ex.req.Query("id").value_or("")));
  // A blank or absent id asks for the latest task instead of being refused.
  auto task = id.empty() ? svc->Latest(ex.req.ctx) : svc->GetTask(ex.req.ctx, id);
  kit::JSON out = kit::JSON::object();
  if (!task) {
    // A missing task is a normal answer on this route, {"task": null}, both for an unknown id and
    // when there is no latest task. Only other errors are reported as failures, which is why
    // kRecord is not needed here.
    if (!task.error().Is(store::ErrCustomerFindTaskNotFound)) {
      failCustomerFind(ex, task.error());
      return;
    }
    out["task"] = nullptr;
  } else {
    out["task"] = view::CustomerFindTask(*task);
  }
  reply(ex, out);
}

void CustomerFindHandler::ListCustomerFindLeads(Exchange& ex) {
  auto* svc = service(ex);
  if (!svc) return;
  auto filter = customerFindFilter(ex.req, true);
  if (!filter) {
    failCustomerFind(ex, filter.error());
    return;
  }
  // The count uses a copy with the same criteria but the paging cleared, so total covers the
  // matching leads of all pages. The original filter must keep its Limit and Offset for List
  // below.
  store::CustomerFindFilter all = *filter;
  all.Limit = 0;
  all.Offset = 0;
  auto total = svc->CountLeads(ex.req.ctx, all);
  if (!total) {
    failCustomerFind(ex, total.error());
    return;
  }
  auto leads = svc->List(ex.req.ctx, *filter);
  if (!leads) {
    failCustomerFind(ex, leads.error());
    return;
  }
  replyList(ex, *leads, *total, view::CustomerFindLead);
}

void CustomerFindHandler::ExportCustomerFind(Exchange& ex) {
  auto* svc = service(ex);
  if (!svc) return;
  // With false, page and pageSize in the query have no effect, so the workbook is not cut to the
  // page a client happens to show.
  auto filter = customerFindFilter(ex.req, false);
  if (!filter) {
    failCustomerFind(ex, filter.error());
    return;
  }
  auto bytes = svc->Export(ex.req.ctx, *filter);
  if (!bytes) {
    failCustomerFind(ex, bytes.error());
    return;
  }
  // The download header is set only once the export has succeeded; set earlier, it would also go
  // out with an error answer. The file name is the same for every filter.
  ex.SetHeader("Content-Disposition", "attachment; filename=\"customer-find.xlsx\"");
  ex.Data(Code::kOk, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", *bytes);
}

}  // namespace

// Accepts a null service, in which case the routes exist but answer 503. A new handler method is
// reachable only after it gets a row in this table.
internal::httpx::Routes CustomerFindRoutes(std::shared_ptr<customerfind::Service> customer_find) {
  using internal::httpx::Bind;
  // The handler is shared because each row of the table binds the same h.
  auto h = std::make_shared<CustomerFindHandler>(std::move(customer_find));
  return {
      {"POST", "/customer-find/start", Bind(h, &CustomerFindHandler::StartCustomerFind)},
      {"POST", "/customer-find/pause", Bind(h, &CustomerFindHandler::PauseCustomerFind)},
      {"POST", "/customer-find/reset", Bind(h, &CustomerFindHandler::ResetCustomerFind)},
      {"POST", "/customer-find/replan-keywords", Bind(h, &CustomerFindHandler::ReplanCustomerFindKeywords)},
      {"GET", "/customer-find/tasks", Bind(h, &CustomerFindHandler::ListCustomerFindTasks)},
      {"DELETE", "/customer-find/tasks/:id", Bind(h, &CustomerFindHandler::DeleteCustomerFindTask)},
      {"GET", "/customer-find/task", Bind(h, &CustomerFindHandler::GetCustomerFindTask)},
      {"GET", "/customer-find/leads", Bind(h, &CustomerFindHandler::ListCustomerFindLeads)},
      {"GET", "/customer-find/export", Bind(h, &CustomerFindHandler::ExportCustomerFind)},
  };
}

}  // namespace app::handler
