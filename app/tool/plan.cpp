/*
 * Lets a model read and change calendar plan items and their links to other objects through
 * port::Plans. Each Def pairs the texts and schema shown to the model with a Run that decodes
 * arguments, checks ids, converts time strings and hands the service's answer to a view. Times
 * travel as text in the Args structs and are parsed in Run or planInputFromTool, so a malformed
 * one stops the call before the service writes. UpdatePlanItem reads the stored item first and
 * merges into it, because the service takes a complete item. PlanTools gathers the Defs into one
 * tool family.
 */
#include "app/tool/plan.h"

#include <optional>
#include <utility>

#include "app/tool/util.h"
#include "app/view/view.h"

namespace app::tool {

namespace core = harness::core;

namespace {

// Supplies the family's message for an absent Plans service to FamilyTools, through the type and
// not an argument.
struct PlanFamily {
  static constexpr char kMissing[] = "plan service is not configured";
};

// Offered in the schema of create and update. Neither Run compares the status with it; the string
// goes to the service as given.
const std::vector<std::string> kPlanStatusEnum = {"open", "doing", "done", "cancelled"};

Param planIDParam() { return {"plan_item_id", "string", "计划 id"}; }

// from and to stay text here and are parsed in Run. Nothing is required, so a call with {} leaves
// both empty and unscheduled false.
struct ListPlanArgs {
  std::string from, to;
  bool unscheduled = false;
  void Fields(ArgFields& f) {
    f("from", from);
    f("to", to);
    f("unscheduled", unscheduled);
  }
};

struct PlanSearchArgs {
  std::string q;
  // 0 means not given, and the 64-bit width lets Run check the range before narrowing.
  int64_t limit = 0;
  void Fields(ArgFields& f) {
    f("q", q);
    f("limit", limit);
  }
};

struct PlanIDArgs {
  std::string plan_item_id;
  void Fields(ArgFields& f) { f("plan_item_id", plan_item_id); }
};

// Omitted times arrive as empty strings, which by the tool's description mean an unscheduled item.
struct CreatePlanArgs {
  std::string title, notes, start_at, end_at, status;
  bool all_day = false;
  void Fields(ArgFields& f) {
    f("title", title);
    f("notes", notes);
    f("start_at", start_at);
    f("end_at", end_at);
    f("all_day", all_day);
    f("status", status);
  }
};

// Here an omitted time and an empty one differ: nullopt keeps the stored time, while an empty
// start_at makes the item unscheduled. That is why the times are optional strings and not plain
// ones.
struct UpdatePlanArgs {
  std::string plan_item_id;
  std::optional<std::string> title, notes, start_at, end_at, status;
  std::optional<bool> all_day;
  void Fields(ArgFields& f) {
    f("plan_item_id", plan_item_id);
    f("title", title);
    f("notes", notes);
    f("start_at", start_at);
    f("end_at", end_at);
    f("all_day", all_day);
    f("status", status);
  }
};

// ref_id names the object being linked, such as a page, and ref_aux may carry further data such as
// its notebook's id.
struct AddRefArgs {
  std::string plan_item_id, ref_kind, ref_id, ref_aux;
  void Fields(ArgFields& f) {
    f("plan_item_id", plan_item_id);
    f("ref_kind", ref_kind);
    f("ref_id", ref_id);
    f("ref_aux", ref_aux);
  }
};

// ref_id here is the id of the link record, not of the linked object as in AddRefArgs; the two are
// not interchangeable.
struct DeleteRefArgs {
  std::string plan_item_id, ref_id;
  void Fields(ArgFields& f) {
    f("plan_item_id", plan_item_id);
    f("ref_id", ref_id);
  }
};

// A hit carries a snippet in place of the full notes, so the model has to call GetPlanItem to see
// the item itself. Both times go through formatTime to become text.
kit::OrderedJSON planHitView(const port::PlanHit& h) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = h.Item.ID;
  v["title"] = h.Item.Title;
  v["status"] = h.Item.Status;
  v["start_at"] = formatTime(h.Item.StartAt);
  v["end_at"] = formatTime(h.Item.EndAt);
  v["all_day"] = h.Item.AllDay;
  v["snippet"] = h.Snippet;
  v["hit_fields"] = stringList(h.Fields);
  return v;
}

struct ListPlanItemsDef {
  static constexpr char kName[] = "ListPlanItems";
  static constexpr char kDescription[] =
      "按时间窗列出用户日历计划（标题、时段、状态、关联 id）。from/to 为 UTC RFC3339。"
      "要包含未排期条目时设 unscheduled=true。不返回加密思维笔记正文。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema({
        {"from", "string", "时间窗起点 UTC RFC3339"},
        {"to", "string", "时间窗终点 UTC RFC3339，须晚于 from"},
        {"unscheduled", "boolean", "是否包含未排期条目"},
    });
  }
  static kit::Result<core::ToolResult> Run(port::Plans& api, const kit::Context& ctx, std::string_view raw) {
    ListPlanArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // The times are parsed one after the other, so if both are malformed only the error for from
    // is returned. The service is not asked in either case.
    auto from = parseToolTime(a.from, "from");
    if (!from) return kit::Fail(from.error());
    auto to = parseToolTime(a.to, "to");
    if (!to) return kit::Fail(to.error());
    // Filled by position: start, end, then the unscheduled flag. The parsed values are passed on
    // without being compared here.
    return itemsResult(kName, api.List(ctx, store::PlanListFilter{*from, *to, a.unscheduled}), view::PlanItem);
  }
};

struct SearchPlanContentDef {
  static constexpr char kName[] = "SearchPlanContent";
  static constexpr char kDescription[] =
      "按关键词检索计划标题和备注。直接查业务库，不经过全文索引。返回计划摘要和一行摘录，"
      "不含备注全文。打开某一条请再用 GetPlanItem。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema(
        {
            {"q", "string", "关键词，匹配计划标题或备注"},
            {"limit", "integer", "最多返回条数，默认 40，最大 40"},
        },
        {"q"});
  }
  static kit::Result<core::ToolResult> Run(port::Plans& api, const kit::Context& ctx, std::string_view raw) {
    PlanSearchArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // Values from 1 to 40 are kept and all others become 40: 12 gives 12, while 0, -1 and 41 give
    // 40. Testing before the cast keeps a huge number from wrapping into the range.
    int limit = a.limit >= 1 && a.limit <= 40 ? static_cast<int>(a.limit) : 40;
    return itemsResult(kName, api.Search(ctx, a.q, limit), planHitView);
  }
};

struct GetPlanItemDef {
  static constexpr char kName[] = "GetPlanItem";
  static constexpr char kDescription[] =
      "读取一条计划的标题、时段、状态和关联 id。不返回加密对象正文。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({planIDParam()}, {"plan_item_id"}); }
  static kit::Result<core::ToolResult> Run(port::Plans& api, const kit::Context& ctx, std::string_view raw) {
    PlanIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"plan_item_id", a.plan_item_id}}); !st) return kit::Fail(st.error());
    return viewResult(kName, api.Get(ctx, a.plan_item_id), view::PlanItem);
  }
};

// planInputFromTool: the input of a new item, the times read first.
kit::Result<port::PlanItemInput> planInputFromTool(const CreatePlanArgs& a) {
  // Parsed before end_at, so with two malformed times the caller hears of start_at first.
  auto start = parseToolTime(a.start_at, "start_at");
  if (!start) return kit::Fail(start.error());
  auto end = parseToolTime(a.end_at, "end_at");
  if (!end) return kit::Fail(end.error());
  // The order follows port::PlanItemInput, where all_day comes before status; title, notes and
  // status are all strings, so a mix-up among them would compile.
  return port::PlanItemInput{a.title, a.notes, *start, *end, a.all_day, a.status};
}

struct CreatePlanItemDef {
  static constexpr char kName[] = "CreatePlanItem";
  static constexpr char kDescription[] =
      "新建一条用户日历计划。title 必填。start_at/end_at 为 UTC RFC3339；"
      "都省略则为未排期。status 可选 open/doing/done/cancelled。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            {"title", "string", "标题"},
            {"notes", "string", "备注"},
            {"start_at", "string", "开始时间 UTC RFC3339；省略为未排期"},
            {"end_at", "string", "结束时间 UTC RFC3339"},
            {"all_day", "boolean", "是否全天"},
            {"status", "string", "open / doing / done / cancelled", kPlanStatusEnum},
        },
        {"title"});
  }
  static kit::Result<core::ToolResult> Run(port::Plans& api, const kit::Context& ctx, std::string_view raw) {
    CreatePlanArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    auto in = planInputFromTool(a);
    // A time error returns here, before anything is created.
    if (!in) return kit::Fail(in.error());
    return viewResult(kName, api.Create(ctx, *in), view::PlanItem);
  }
};

struct UpdatePlanItemDef {
  static constexpr char kName[] = "UpdatePlanItem";
  static constexpr char kDescription[] =
      "修改计划的标题、备注、时段或状态。未传的字段保持原值。传空字符串的 start_at 可改为未排期。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            planIDParam(),
            {"title", "string", "标题；省略则不变"},
            {"notes", "string", "备注；省略则不变"},
            {"start_at", "string", "开始时间 UTC RFC3339；空字符串表示未排期"},
            {"end_at", "string", "结束时间 UTC RFC3339"},
            {"all_day", "boolean", "是否全天；省略则不变"},
            {"status", "string", "open / doing / done / cancelled", kPlanStatusEnum},
        },
        {"plan_item_id"});
  }
  static kit::Result<core::ToolResult> Run(port::Plans& api, const kit::Context& ctx, std::string_view raw) {
    UpdatePlanArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"plan_item_id", a.plan_item_id}}); !st) return kit::Fail(st.error());
    // Tests presence only, so "all_day":false or an empty notes string is a valid change. A call
    // with just the id is refused before the item is read.
    if (!anyGiven(a.title, a.notes, a.start_at, a.end_at, a.all_day, a.status)) {
      return kit::Fail("at least one field is required to update");
    }
    // Supplies every value the call leaves out, so it must come before the merge; it also reports
    // an unknown id.
    auto cur = api.Get(ctx, a.plan_item_id);
    if (!cur) return kit::Fail(cur.error());
    port::PlanItemInput in{cur->Title, cur->Notes, cur->StartAt, cur->EndAt, cur->AllDay, cur->Status};
    overlay(in.Title, a.title);
    overlay(in.Notes, a.notes);
    // overlay does not fit here, since the argument is text and the target a parsed time. The if
    // tells whether the field was sent; the parse then decides what it holds, so an empty string
    // replaces the stored start while an omitted one leaves it alone.
    if (a.start_at) {
      auto t = parseToolTime(*a.start_at, "start_at");
      if (!t) return kit::Fail(t.error());
      in.Start = *t;
    }
    // Merged apart from start_at: sending only one of the two keeps the stored value of the other.
    if (a.end_at) {
      auto t = parseToolTime(*a.end_at, "end_at");
      if (!t) return kit::Fail(t.error());
      in.End = *t;
    }
    overlay(in.AllDay, a.all_day);
    overlay(in.Status, a.status);
    // Reached only when both time fields were absent or parsed, so a malformed time never leads to
    // a partial update.
    return viewResult(kName, api.Update(ctx, a.plan_item_id, in), view::PlanItem);
  }
};

struct DeletePlanItemDef {
  static constexpr char kName[] = "DeletePlanItem";
  static constexpr char kDescription[] =
      "删除一条用户日历计划及其全部关联。不可恢复。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({planIDParam()}, {"plan_item_id"}); }
  static kit::Result<core::ToolResult> Run(port::Plans& api, const kit::Context& ctx, std::string_view raw) {
    PlanIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"plan_item_id", a.plan_item_id}}); !st) return kit::Fail(st.error());
    if (auto st = api.Delete(ctx, a.plan_item_id); !st) return kit::Fail(st.error());
    // The deleted item cannot be shown, so the answer is the id with the success mark added by
    // okResult.
    return okResult(kName, {{"plan_item_id", a.plan_item_id}});
  }
};

struct AddPlanItemRefDef {
  static constexpr char kName[] = "AddPlanItemRef";
  static constexpr char kDescription[] =
      "给计划添加一条关联。ref_kind 只能是 notebook_page、"
      "archive_entry。ref_id 必须来自对应工具（GetNotebookPage / 工作空间条目）"
      "，不要编造。同一计划对同一对象只能关联一次。不返回加密正文。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            planIDParam(),
            {"ref_kind", "string", "notebook_page / archive_entry", {"notebook_page", "archive_entry"}},
            {"ref_id", "string", "被关联对象 id"},
            {"ref_aux", "string", "附加信息，如思维笔记 id；可省略"},
        },
        {"plan_item_id", "ref_kind", "ref_id"});
  }
  static kit::Result<core::ToolResult> Run(port::Plans& api, const kit::Context& ctx, std::string_view raw) {
    AddRefArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // ref_kind is checked for presence along with the ids, not against the two names in the
    // schema. ref_aux is left out because it may be omitted and then passes on as an empty string.
    if (auto st = requireIDs({{"plan_item_id", a.plan_item_id}, {"ref_kind", a.ref_kind}, {"ref_id", a.ref_id}}); !st) {
      return kit::Fail(st.error());
    }
    port::PlanRefInput ref{a.ref_kind, a.ref_id, a.ref_aux};
    // Answers with the whole item and not just the new link, in the same view as GetPlanItem,
    // whose refs hold the record id that DeletePlanItemRef asks for.
    return viewResult(kName, api.AddRef(ctx, a.plan_item_id, ref), view::PlanItem);
  }
};

struct DeletePlanItemRefDef {
  static constexpr char kName[] = "DeletePlanItemRef";
  static constexpr char kDescription[] =
      "移除计划上的一条关联，不删除计划本身，也不删除被关联的思维笔记/工作空间。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema({planIDParam(), {"ref_id", "string", "关联记录 id，来自 GetPlanItem 的 refs[].id"}},
                        {"plan_item_id", "ref_id"});
  }
  static kit::Result<core::ToolResult> Run(port::Plans& api, const kit::Context& ctx, std::string_view raw) {
    DeleteRefArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = requireIDs({{"plan_item_id", a.plan_item_id}, {"ref_id", a.ref_id}}); !st) {
      return kit::Fail(st.error());
    }
    // The plan outlives the removal of a link, so unlike DeletePlanItem this returns the item the
    // service hands back.
    return viewResult(kName, api.DeleteRef(ctx, a.plan_item_id, a.ref_id), view::PlanItem);
  }
};

}  // namespace

// Every Def above has to be named here to become a tool; defining the struct alone registers
// nothing.
std::vector<std::shared_ptr<core::Tool>> PlanTools(std::shared_ptr<port::Plans> api) {
  return FamilyTools<port::Plans, PlanFamily, ListPlanItemsDef, SearchPlanContentDef, GetPlanItemDef, CreatePlanItemDef,
                     UpdatePlanItemDef, DeletePlanItemDef, AddPlanItemRefDef, DeletePlanItemRefDef>(api);
}

}  // namespace app::tool
