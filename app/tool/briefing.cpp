/*
 * Exposes the daily briefings as tools that read, list, overwrite and delete them through
 * port::Briefings. Each Def struct pairs a JSON schema with a Run that decodes the raw arguments,
 * calls the api once and marshals the answer under its kName; a failed step returns its error at
 * once. BriefingTools hands the Defs to FamilyTools, which turns them into tool objects. The Defs
 * hold only static members, so nothing is remembered between calls.
 */
#include "app/tool/briefing.h"

#include <utility>

#include "app/tool/util.h"
#include "app/view/view.h"

namespace app::tool {

namespace core = harness::core;

namespace {

struct BriefingFamily {
  static constexpr char kMissing[] = "briefing service is not configured";
};

struct BriefingDayArgs {
  std::string day;
  void Fields(ArgFields& f) { f("day", day); }
};

struct BriefingItemArgs {
  std::string body;
  void Fields(ArgFields& f) { f("body", body); }
};

struct SaveBriefingArgs {
  std::string day;
  std::vector<BriefingItemArgs> items;
  void Fields(ArgFields& f) {
    f("day", day);
    f("items", items);
  }
};

struct GetBriefingDef {
  static constexpr char kName[] = "GetBriefing";
  static constexpr char kDescription[] =
      "读取某一天的简报（条目正文按顺序）。day 为 YYYY-MM-DD；省略则取最近一天。"
      "没有简报时失败，不要编造内容。";
  static constexpr bool kParallel = true;
  // No list of required names is passed here, unlike in SaveBriefing and DeleteBriefing, since a
  // call without a day is valid.
  static kit::JSON Schema() { return objectSchema({{"day", "string", "简报日期 YYYY-MM-DD；省略则取最近一天"}}); }
  static kit::Result<core::ToolResult> Run(port::Briefings& api, const kit::Context& ctx, std::string_view raw) {
    BriefingDayArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // The day goes on without a blank check because an empty one is how a request for the latest
    // briefing reaches Get.
    auto b = api.Get(ctx, a.day);
    if (!b) return kit::Fail(b.error());
    return marshalResult(kName, view::ForTool<view::Briefing>(*b));
  }
};

struct ListBriefingDaysDef {
  static constexpr char kName[] = "ListBriefingDays";
  static constexpr char kDescription[] =
      "列出已有简报的日期（YYYY-MM-DD，新的在前）。读取某一天请再用 GetBriefing。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({}); }
  static kit::Result<core::ToolResult> Run(port::Briefings& api, const kit::Context& ctx, std::string_view raw) {
    NoArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    auto days = api.ListDays(ctx);
    if (!days) return kit::Fail(days.error());
    return marshalResult(kName, wrapObject({{"days", stringList(*days)}}));
  }
};

struct SaveBriefingDef {
  static constexpr char kName[] = "SaveBriefing";
  static constexpr char kDescription[] =
      "写入某一天的简报。day 为 YYYY-MM-DD；items 至少 1 条，"
      "每条 body 是展示给用户的要点。同一天再次写入会整份替换，不会和旧条目合并。";
  // The tools that change data set this to false; the two that only read set it to true.
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    kit::JSON item = objectSchema({{"body", "string", "一条简报正文"}}, {"body"});
    return objectSchema(
        {
            {"day", "string", "简报日期 YYYY-MM-DD"},
            {"items", "array", "简报条目，按展示顺序，至少 1 条", {}, item},
        },
        {"day", "items"});
  }
  static kit::Result<core::ToolResult> Run(port::Briefings& api, const kit::Context& ctx, std::string_view raw) {
    SaveBriefingArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    port::BriefingSaveInput in{a.day, {}};
    // Items are appended in the order given, which is the order they are shown in. An empty list
    // is not refused here; it goes to Save as it is.
    for (const BriefingItemArgs& it : a.items) in.Items.push_back({it.body});
    auto b = api.Save(ctx, in);
    if (!b) return kit::Fail(b.error());
    return marshalResult(kName, view::ForTool<view::Briefing>(*b));
  }
};

struct DeleteBriefingDef {
  static constexpr char kName[] = "DeleteBriefing";
  static constexpr char kDescription[] =
      "删除某一天的简报及其全部条目。day 为 YYYY-MM-DD。不可恢复。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema({{"day", "string", "要删除的简报日期 YYYY-MM-DD"}}, {"day"});
  }
  static kit::Result<core::ToolResult> Run(port::Briefings& api, const kit::Context& ctx, std::string_view raw) {
    BriefingDayArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // Here a day is a must, so a blank one stops before the api is reached. GetBriefing lets the
    // same input through.
    if (blank(a.day)) return kit::Fail("day is required");
    if (auto st = api.DeleteByDay(ctx, a.day); !st) return kit::Fail(st.error());
    // The answer echoes the day without outer spaces, while DeleteByDay received it as typed.
    return marshalResult(kName, wrapObject({{"ok", true}, {"day", trimmed(a.day)}}));
  }
};

}  // namespace

std::vector<std::shared_ptr<core::Tool>> BriefingTools(std::shared_ptr<port::Briefings> api) {
  return FamilyTools<port::Briefings, BriefingFamily, GetBriefingDef, ListBriefingDaysDef, SaveBriefingDef,
                     DeleteBriefingDef>(api);
}

}  // namespace app::tool
